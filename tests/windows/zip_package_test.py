"""The Windows zip that cpack makes of this build: its file list held to what
a package may carry (never the key file, the generated key header or an
internal header), its DLL the build's, no source package; unpacked, the
MSVC-mode host builds against its PzOrvix.lib and header and runs beside
its DLL (pzorvix_testlib.MSVC_HOST_CHECKS).

Settings: PZORVIX_CPACK, PZORVIX_CMAKE, PZORVIX_BUILD_DIR, PZORVIX_WORK,
PZORVIX_PACKAGE (PzOrvix-<version>-win64 or -win32), PZORVIX_DLL (the
build's PzOrvix.dll), and the PZORVIX_MSVC_* settings of
build_and_run_msvc_host.
"""
import functools
import hashlib
import re
from pathlib import Path
from typing import Callable, List, Optional

import pytest
from pzorvix_testlib import (MSVC_HOST_CHECKS, MsvcHost, build_and_run_msvc_host, fresh_directory, installed_files,
                             run, run_ok, setting)

WORK = Path(setting("WORK"))
PACKAGE = setting("PACKAGE")
ROOT = WORK / "unpacked" / PACKAGE
EXPECTED = sorted(f"{PACKAGE}/{file}" for file in [
    "bin/PzOrvix.dll", "include/pzorvix.h", "include/pzorvix_version.h", "lib/PzOrvix.def", "lib/PzOrvix.lib",
    "lib/cmake/PzOrvix/PzOrvixConfig.cmake", "lib/cmake/PzOrvix/PzOrvixConfigVersion.cmake",
    "lib/cmake/PzOrvix/PzOrvixTargets-release.cmake", "lib/cmake/PzOrvix/PzOrvixTargets.cmake",
    "lib/libPzOrvix.dll.a", "lib/pkgconfig/pzorvix.pc", "LICENSE", "README.md", "share/doc/pzorvix/LICENSE"])
NEVER_CARRIED = r"(^|/)(master\.key|[^/]*\.key|pzorvix_master_key\.inc|[^/]*\.hpp)$"


@pytest.fixture(scope="module")
def unpacked() -> List[str]:
    # The zip and what it unpacks to hold the build's key when the build is
    # keyed (the DLL with mode 0640): the work directory is its owner's alone.
    fresh_directory(WORK, owner_only=True)
    (WORK / "unpacked").mkdir()
    result = run([setting("CPACK"), "--config", Path(setting("BUILD_DIR")) / "CPackConfig.cmake", "-B", WORK / "out"])
    zip_file = WORK / "out" / f"{PACKAGE}.zip"
    assert result.status == 0 and zip_file.exists(), \
        f"cpack failed ({result.status}) or made no {PACKAGE}.zip:\n{result.out}{result.err}"
    run_ok([setting("CMAKE"), "-E", "tar", "xf", zip_file], f"cmake -E tar xf {zip_file}", cwd=WORK / "unpacked")
    return installed_files(WORK / "unpacked")


def test_no_source_package() -> None:
    """A source package would take the source tree with whatever build trees
    and key files lie in it."""
    result = run([setting("CPACK"), "--config", Path(setting("BUILD_DIR")) / "CPackSourceConfig.cmake",
                  "-B", WORK / "source"])
    made = list((WORK / "source").glob("*.zip")) + list((WORK / "source").glob("*.7z"))
    assert result.status != 0 and made == [] and "makes no source packages" in result.out + result.err, \
        f"cpack of the source package: status {result.status}, made {made}, said:\n{result.out}{result.err}"


def test_carries_nothing_secret_or_internal(unpacked: List[str]) -> None:
    assert [file for file in unpacked if re.search(NEVER_CARRIED, file)] == []


def test_file_list(unpacked: List[str]) -> None:
    assert unpacked == EXPECTED


def test_dll_is_the_builds(unpacked: List[str]) -> None:
    def digest(path: Path) -> str:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    assert digest(ROOT / "bin/PzOrvix.dll") == digest(Path(setting("DLL"))), \
        "bin/PzOrvix.dll is not the DLL of the build"


@functools.lru_cache(maxsize=None)
def host() -> MsvcHost:
    return build_and_run_msvc_host(WORK / "msvc_host", [str(ROOT / "include")], str(ROOT / "lib/PzOrvix.lib"),
                                   str(ROOT / "bin/PzOrvix.dll"))


@pytest.mark.parametrize("check", MSVC_HOST_CHECKS, ids=[check.__name__.strip("_") for check in MSVC_HOST_CHECKS])
def test_msvc_host_against_the_zip(unpacked: List[str], check: Callable[[MsvcHost], Optional[str]]) -> None:
    problem = check(host())
    assert problem is None, problem
