"""The Windows zip that cpack makes of this build, unpacked and used.

PZORVIX_ZIP_PACKAGE names a JSON file (written by the configure step) with
cmake, cpack, the build tree, the work directory, the package's name, the
build's DLL, and the arguments of check_msvc_host.cmake (joined by "|") with
its path.

The zip's file list is what a package may carry (never the key file, the
generated key header or an internal header), its DLL is the build's, no
source package is made, and the MSVC-mode host is built against the
unpacked PzOrvix.lib and header and run beside the unpacked DLL.
"""
import functools
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess

with open(os.environ["PZORVIX_ZIP_PACKAGE"], encoding="utf-8") as settings_file:
    CONFIG = json.load(settings_file)
WORK = CONFIG["work"]
PACKAGE = CONFIG["package"]
ROOT = os.path.join(WORK, "unpacked", PACKAGE)

# Every file the zip holds, by path under its top directory, and nothing else.
EXPECTED_FILES = [
    "bin/PzOrvix.dll",
    "include/pzorvix.h",
    "include/pzorvix_version.h",
    "lib/PzOrvix.def",
    "lib/PzOrvix.lib",
    "lib/cmake/PzOrvix/PzOrvixConfig.cmake",
    "lib/cmake/PzOrvix/PzOrvixConfigVersion.cmake",
    "lib/cmake/PzOrvix/PzOrvixTargets-release.cmake",
    "lib/cmake/PzOrvix/PzOrvixTargets.cmake",
    "lib/libPzOrvix.dll.a",
    "lib/pkgconfig/pzorvix.pc",
    "LICENSE",
    "README.md",
    "share/doc/pzorvix/LICENSE",
]
# What no package carries, whatever directory it is in.
FORBIDDEN = r"(^|/)(master\.key|[^/]*\.key|pzorvix_master_key\.inc|[^/]*\.hpp)$"


def attempt(command, cwd=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=cwd, check=False)
    return result.returncode, result.stdout + result.stderr


def sha256(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


@functools.cache
def unpacked():
    """The zip made and unpacked: the paths of its files (symbolic links
    among them, directories not) under the unpacking directory, sorted."""
    shutil.rmtree(WORK, ignore_errors=True)
    # The zip and what it unpacks to hold the build's key when the build is
    # keyed (the DLL with mode 0640): the work directory is its owner's alone.
    os.makedirs(WORK)
    os.chmod(WORK, 0o700)
    os.makedirs(os.path.join(WORK, "unpacked"))
    zip_file = os.path.join(WORK, "out", f"{PACKAGE}.zip")
    status, said = attempt([CONFIG["cpack"], "--config",
                            os.path.join(CONFIG["build_dir"], "CPackConfig.cmake"),
                            "-B", os.path.join(WORK, "out")])
    assert status == 0 and os.path.exists(zip_file), \
        f"cpack failed ({status}) or made no {PACKAGE}.zip:\n{said}"
    status, said = attempt([CONFIG["cmake"], "-E", "tar", "xf", zip_file],
                           cwd=os.path.join(WORK, "unpacked"))
    assert status == 0, f"cmake -E tar xf {zip_file} failed: {said}"
    top = os.path.join(WORK, "unpacked")
    files = []
    for directory, directories, names in os.walk(top):
        files += [os.path.relpath(os.path.join(directory, name), top) for name in names]
        # A link to a directory is listed as what it is, not walked.
        files += [os.path.relpath(os.path.join(directory, name), top)
                  for name in directories if os.path.islink(os.path.join(directory, name))]
    return sorted(files)


def test_no_source_package():
    """It would take the source tree with whatever build trees and key files
    lie in it."""
    unpacked()
    source = os.path.join(WORK, "source")
    status, said = attempt([CONFIG["cpack"], "--config",
                            os.path.join(CONFIG["build_dir"], "CPackSourceConfig.cmake"),
                            "-B", source])
    made = glob.glob(os.path.join(source, "*.zip")) + glob.glob(os.path.join(source, "*.7z"))
    assert status != 0 and not made and re.search("makes no source packages", said), \
        f"cpack of the source package: status {status}, made {made}, said:\n{said}"


def test_carries_nothing_secret_or_internal():
    carried = [path for path in unpacked() if re.search(FORBIDDEN, path)]
    assert not carried, f"carries {carried}"


def test_file_list():
    want = sorted(f"{PACKAGE}/{path}" for path in EXPECTED_FILES)
    files = unpacked()
    extra = [path for path in files if path not in want]
    missing = [path for path in want if path not in files]
    assert not extra and not missing, f"file list differs: extra {extra}, missing {missing}"
    assert files == want


def test_dll_is_the_builds():
    unpacked()
    assert sha256(os.path.join(ROOT, "bin/PzOrvix.dll")) == sha256(CONFIG["dll"])


def test_msvc_host_against_the_package():
    unpacked()
    status, said = attempt([CONFIG["cmake"], *CONFIG["msvc_host_args"].split("|"),
                            f"-DWORK={WORK}/msvc_host", f"-DINCLUDE_DIR={ROOT}/include",
                            f"-DIMPLIB={ROOT}/lib/PzOrvix.lib", f"-DDLL={ROOT}/bin/PzOrvix.dll",
                            "-P", CONFIG["msvc_host_script"]])
    assert status == 0, f"the MSVC-mode host against the unpacked {PACKAGE}.zip:\n{said}"
