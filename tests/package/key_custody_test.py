"""The files of a keyed build that hold its key: owner-only from the first byte.

Run by pytest with its settings as PZORVIX_* environment variables
(tests/package/key_custody.cmake): the platform (linux or windows), the
umask to build under, the work directory, the source tree, cmake, cpack,
the generator with its make program, the build type, toolchain file and
compilers, the project's version, and the key kind, module and objects
(joined by "|") of the build running the test.

Under that umask, a build tree of its own is configured with a generated key
(-DPZORVIX_MASTER_KEY_FILE=GENERATE) and built, then configured with that key
as a site's key file and packaged with cpack: -G TGZ and -G DEB on Linux,
-G ZIP for Windows. After each
step every product in BUILD_MODES has its mode, the same under either umask,
and no file in the work directory that group or others could open (the file
readable by them and every directory above it searchable) holds the key: its
16 bytes, its hex text or its bytes as C literals. Inside the packages every
member has the mode of PACKAGE_MODES whatever the umask, and the one member
that holds the key, the module, is readable by nobody but root and root's
group.
"""
import glob
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
import zipfile

import pytest
from pzorvix_testlib import only_where, setting

VERSION = setting("VERSION")
WINDOWS = setting("PLATFORM") == "windows"
MODULE = "bin/PzOrvix.dll" if WINDOWS else f"bin/libPzOrvix.so.{VERSION}"
OBJECTS = "src/CMakeFiles/PzOrvix.dir/token/{}" + (".cpp.obj" if WINDOWS else ".cpp.o")
# The packages cpack makes, by the name the tests know them by.
PACKAGES = {"zip": f"keyed-packages/PzOrvix-{VERSION}-win*.zip"} if WINDOWS else {
    "tgz": f"keyed-packages/PzOrvix-{VERSION}-Linux-*.tar.gz",
    "deb": f"keyed-packages/pzorvix-site_{VERSION}_*.deb",
}
GENERATORS = {"zip": "ZIP", "tgz": "TGZ", "deb": "DEB"}

# Path in the tree (after which step), expected mode. The module is linked
# owner-only (0700), its objects and the key's files are 0600, and so are the
# packages of the keyed module, in an owner-only directory.
BUILD_MODES = [
    ("generate", "master.key", 0o600),
    ("generate", "generated", 0o700),
    ("generate", "generated/pzorvix_master_key.inc", 0o600),
    ("generate", "src/CMakeFiles/PzOrvix.dir", 0o700),
    ("generate", OBJECTS.format("module_key"), 0o600),
    ("generate", OBJECTS.format("entry"), 0o600),
    ("generate", MODULE, 0o700),
    ("package", "generated/pzorvix_master_key.inc", 0o600),
    ("package", MODULE, 0o700),
    ("package", "keyed-packages", 0o700),
] + [("package", pattern, 0o600) for pattern in PACKAGES.values()]
# The files that hold the key after each step: each must be among them.
KEY_HOLDERS = {
    "generate": ["master.key", "generated/pzorvix_master_key.inc", OBJECTS.format("module_key"),
                 MODULE],
}
# The one file of the owner-only directory that holds the key.
GENERATED_KEY_FILES = ["pzorvix_master_key.inc"]

# The members of the packages: (part of a package, member path pattern,
# kind, mode). The first row that matches gives the mode; the keyed module
# keeps its private mode (owner and group root only), everything else the
# usual ones.
MODULE_MEMBER = rf"(^|/)(libPzOrvix\.so\.{re.escape(VERSION)}|PzOrvix\.dll)$"
PACKAGE_MODES = [
    ("*", MODULE_MEMBER, "file", 0o640),
    ("*", r"", "dir", 0o755),
    ("*", r"", "symlink", 0o777),
    ("deb-control", r"(^|/)(postinst|postrm)$", "file", 0o755),
    ("*", r"", "file", 0o644),
]
# dpkg-deb's mode of the Debian package's ar members.
AR_MEMBER_MODE = 0o100644


def run(command, what):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            check=False)
    assert result.returncode == 0, f"{what} failed ({result.returncode}): {command}\n{result.stdout}"


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def key_forms(key_file):
    text = read(key_file).decode("ascii").strip().lower()
    raw = bytes.fromhex(text)
    literals = ", ".join(f"0x{b:02x}" for b in raw)
    return [raw, text.encode(), text.upper().encode(), literals.encode()]


def holds_key(data, forms):
    return any(form in data for form in forms)


def open_to(path, read_bit, search_bit):
    """Whether the class of users with these bits (group or others) can read
    the file: it is readable by them and every directory above is searchable."""
    if not os.stat(path).st_mode & read_bit:
        return False
    directory = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(directory).st_mode & search_bit:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


def scan(root, forms):
    """The regular files under root that hold a form of the key, and those
    of them group or others can read."""
    holders, exposed = [], []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            if not holds_key(read(path), forms):
                continue
            holders.append(path)
            mode = stat.S_IMODE(os.stat(path).st_mode)
            for who, read_bit, search_bit in (("group", stat.S_IRGRP, stat.S_IXGRP),
                                              ("others", stat.S_IROTH, stat.S_IXOTH)):
                if open_to(path, read_bit, search_bit):
                    exposed.append(f"{path} (mode {mode:04o}) holds the key and {who} can read it")
    return holders, exposed


def modes(tree, step):
    """Each BUILD_MODES row of the step with the paths it matched and their modes."""
    found = {}
    for when, pattern, _ in BUILD_MODES:
        if when == step:
            found[pattern] = [(path, stat.S_IMODE(os.stat(path).st_mode))
                              for path in glob.glob(os.path.join(tree, pattern))]
    return found


def ar_members(data):
    """(name, mode, uid, gid, bytes) of each member of an ar archive."""
    assert data[:8] == b"!<arch>\n", "not an ar archive"
    members, offset = [], 8
    while offset < len(data):
        header = data[offset:offset + 60]
        assert header[58:60] == b"`\n", f"no ar header at byte {offset}"
        size = int(header[48:58])
        members.append((header[0:16].decode().strip().rstrip("/"), int(header[40:48], 8),
                        int(header[28:34]), int(header[34:40]),
                        data[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
    return members


def tar_members(data):
    """(path, kind, mode, uid, gid, bytes) of each member of a compressed tar."""
    members = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
        for info in archive:
            kind = "dir" if info.isdir() else "symlink" if info.issym() else \
                   "file" if info.isfile() else "other"
            content = archive.extractfile(info).read() if info.isfile() else b""
            members.append((info.name, kind, info.mode, info.uid, info.gid, content))
    return members


def zip_members(path):
    """(path, kind, mode, uid, gid, bytes) of each member of a zip, uid and
    gid 0 (a zip records none)."""
    members = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            mode = info.external_attr >> 16
            kind = "dir" if stat.S_ISDIR(mode) else "symlink" if stat.S_ISLNK(mode) else \
                   "file" if stat.S_ISREG(mode) else "other"
            content = archive.read(info) if kind == "file" else b""
            members.append((info.filename.rstrip("/"), kind, stat.S_IMODE(mode), 0, 0, content))
    return members


def package_members(kind, path):
    """(part, member path, kind, mode, uid, gid, bytes) of a package: the
    zip's or the tar.gz's members, or the Debian package's data and control
    members."""
    if kind == "zip":
        return [("zip", *member) for member in zip_members(path)]
    data = read(path)
    if kind == "tgz":
        return [("tgz", *member) for member in tar_members(data)]
    members = []
    for name, _, _, _, content in ar_members(data):
        if name.startswith("data.tar"):
            members += [("deb-data", *member) for member in tar_members(content)]
        elif name.startswith("control.tar"):
            members += [("deb-control", *member) for member in tar_members(content)]
    return members


def expected_mode(part, name, kind):
    for where, pattern, row_kind, mode in PACKAGE_MODES:
        if where in ("*", part) and row_kind == kind and re.search(pattern, name):
            return mode
    return None


@pytest.fixture(scope="module")
def builds():
    """The keyed tree built and packaged under the umask: what each step left."""
    old_umask = os.umask(int(setting("UMASK"), 8))
    try:
        work = setting("WORK")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        tree = os.path.join(work, "build")
        options = ["-G", setting("GENERATOR"), f"-DCMAKE_BUILD_TYPE={setting('BUILD_TYPE')}",
                   "-DCMAKE_INSTALL_PREFIX=/usr", "-DPZORVIX_BUILD_TESTS=OFF",
                   "-DPZORVIX_BUILD_EXAMPLES=OFF", "-DPZORVIX_BUILD_BENCH=OFF",
                   "-DPZORVIX_BUILD_TOOLS=OFF"]
        for name, key in (("CMAKE_MAKE_PROGRAM", "MAKE_PROGRAM"), ("CMAKE_TOOLCHAIN_FILE", "TOOLCHAIN"),
                          ("CMAKE_C_COMPILER", "C_COMPILER"), ("CMAKE_CXX_COMPILER", "CXX_COMPILER")):
            if setting(key):
                options.append(f"-D{name}={setting(key)}")
        cmake, source = setting("CMAKE"), setting("SOURCE")
        result = {"tree": tree}

        run([cmake, "-S", source, "-B", tree, *options, "-DPZORVIX_MASTER_KEY_FILE=GENERATE"],
            "configuring with a generated key")
        run([cmake, "--build", tree], "building")
        key_file = os.path.join(tree, "master.key")
        forms = key_forms(key_file)
        result["forms"] = forms
        generated = os.path.join(tree, "generated")
        result["generated"] = sorted(name for name in os.listdir(generated)
                                     if holds_key(read(os.path.join(generated, name)), forms))
        result["generate"] = (modes(tree, "generate"), *scan(work, forms))

        # The same key as a site's key file: cpack packs the module.
        run([cmake, "-S", source, "-B", tree, f"-DPZORVIX_MASTER_KEY_FILE={key_file}"],
            "configuring with the key file")
        run([cmake, "--build", tree], "building with the key file")
        for kind in PACKAGES:
            run([setting("CPACK"), "--config", os.path.join(tree, "CPackConfig.cmake"),
                 "-G", GENERATORS[kind]], f"cpack -G {GENERATORS[kind]}")
        result["package"] = (modes(tree, "package"), *scan(work, forms))
        yield result
    finally:
        os.umask(old_umask)


@pytest.mark.parametrize("step,pattern,want", BUILD_MODES,
                         ids=[f"{step}:{pattern}" for step, pattern, _ in BUILD_MODES])
def test_product_mode(builds, step, pattern, want):
    found = builds[step][0][pattern]
    assert len(found) == 1, f"after {step}: want one {pattern}, found {found}"
    path, got = found[0]
    assert got == want, f"after {step}: {path} has mode {got:04o}, expected {want:04o}"


@pytest.mark.parametrize("step", ["generate", "package"])
def test_no_file_others_can_read_holds_the_key(builds, step):
    _, holders, exposed = builds[step]
    tree = builds["tree"]
    for path in KEY_HOLDERS.get(step, []):
        assert os.path.join(tree, path) in holders, f"{path} holds no form of the key: the search is blind"
    assert exposed == []


@pytest.mark.parametrize("step", ["generate", "package"])
def test_key_holders_owner_only(builds, step):
    """Every file of the tree that holds the key is owner-only by its own
    mode, save the copies cpack stages with the modes of the install rules
    in its owner-only package directory."""
    staged = os.path.join(builds["tree"], "keyed-packages") + os.sep
    loose = [f"{path} has mode {stat.S_IMODE(os.stat(path).st_mode):04o}"
             for path in builds[step][1]
             if os.stat(path).st_mode & 0o077 and not path.startswith(staged)]
    assert loose == []


def test_key_made_without_a_second_copy(builds):
    assert builds["generated"] == GENERATED_KEY_FILES


@pytest.mark.parametrize("kind", sorted(PACKAGES))
def test_package_member_modes(builds, kind):
    found = glob.glob(os.path.join(builds["tree"], PACKAGES[kind]))
    assert len(found) == 1, f"want one {PACKAGES[kind]}, found {found}"
    wrong, key_members = [], []
    for part, name, member_kind, mode, uid, gid, content in package_members(kind, found[0]):
        want = expected_mode(part, name, member_kind)
        if want is None or mode != want:
            wrong.append(f"{part} {name} ({member_kind}) has mode {mode:04o}, expected "
                         f"{'none' if want is None else format(want, '04o')}")
        if uid != 0 or gid != 0:
            wrong.append(f"{part} {name} is owned by {uid}:{gid}, not root")
        if holds_key(content, builds["forms"]):
            key_members.append(name)
            if mode & 0o004:
                wrong.append(f"{part} {name} holds the key and has mode {mode:04o}")
    assert wrong == []
    # The module, and nothing else, holds the key.
    assert len(key_members) == 1 and re.search(MODULE_MEMBER, key_members[0]), key_members


def test_cpack_refuses_an_open_package_directory(builds):
    """A package directory that already holds files and that others may enter
    is refused: cpack makes nothing there, staged copies included."""
    directory = os.path.join(setting("WORK"), "open")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "earlier"), "w", encoding="ascii"):
        pass
    os.chmod(directory, 0o755)
    kind = sorted(PACKAGES)[0]
    result = subprocess.run([setting("CPACK"), "--config",
                             os.path.join(builds["tree"], "CPackConfig.cmake"),
                             "-G", GENERATORS[kind], "-B", directory],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    assert result.returncode != 0, result.stdout
    said = " ".join(result.stdout.split())
    assert "holds files and group or others may enter it" in said, result.stdout
    assert os.listdir(directory) == ["earlier"]


@only_where("deb" in PACKAGES)  # a Debian package is made on Linux only
def test_deb_ar_member_modes(builds):
    (deb,) = glob.glob(os.path.join(builds["tree"], PACKAGES["deb"]))
    members = ar_members(read(deb))
    assert [(name, mode, uid, gid) for name, mode, uid, gid, _ in members] == \
        [(name, AR_MEMBER_MODE, 0, 0) for name, _, _, _, _ in members]
    assert [name for name, *_ in members][0] == "debian-binary"


@only_where(setting("OUTER_KEY_KIND") != "none")  # a keyed build running the test
def test_outer_build_products_owner_only():
    """The build running the test, keyed, made its module and the objects
    that hold the key owner-only under whatever umask it was built with."""
    forms = key_forms(setting("OUTER_KEY_FILE"))
    holders = [path for path in [setting("OUTER_MODULE")] + setting("OUTER_OBJECTS").split("|")
               if holds_key(read(path), forms)]
    assert setting("OUTER_MODULE") in holders and \
        any(re.search(r"module_key\.cpp\.o(bj)?$", path) for path in holders), holders
    loose = [f"{path} has mode {stat.S_IMODE(os.stat(path).st_mode):04o}" for path in holders
             if os.stat(path).st_mode & 0o077]
    assert loose == []
