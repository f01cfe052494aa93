"""The Java reader's Debian package, libpzorvix-java, as the package test
build made it among the packages to publish: its control fields and files,
what it holds and with which modes, the jar (the very bytes the reader's
suite ran, packed reproducibly: sorted entries dated the build's epoch, the
module's version), lintian with nothing to say, and `cmake --install` of
the build's java component putting the same jar in share/java.

Its settings are those the package tests share, PZORVIX_* environment
variables (tests/package/CMakeLists.txt): the work directory, the version,
the maintainer, the build's epoch, the jar this build made and its suite
tested, the JDK's jar tool, dpkg-deb and lintian.
"""
import gzip
import hashlib
import io
import os
import subprocess
import tarfile
import time
import zipfile
from pathlib import Path

import pytest
from pzorvix_testlib import setting

WORK = Path(setting("WORK"))
VERSION = setting("VERSION")
NAME = "libpzorvix-java"
JAR = f"pzorvix-reader-{VERSION}.jar"


def run(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def deb() -> Path:
    found = sorted((WORK / "packages-public").glob(f"{NAME}_*.deb"))
    assert [p.name for p in found] == [f"{NAME}_{VERSION}_all.deb"]
    return found[0]


@pytest.fixture(scope="module")
def unpacked(deb: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("java-deb")
    run(setting("DPKG_DEB"), "--extract", str(deb), str(root))
    return root


def test_only_the_packages_to_publish_have_it() -> None:
    assert not list((WORK / "packages").glob(f"{NAME}_*"))
    for tgz in (WORK / "packages-public").glob("*.tar.gz"):
        with tarfile.open(tgz) as archive:
            assert not [n for n in archive.getnames() if "/share/java" in n], tgz


@pytest.mark.parametrize("field,value", [
    ("Package", NAME),
    ("Version", VERSION),
    ("Architecture", "all"),
    ("Section", "java"),
    ("Priority", "optional"),
    ("Maintainer", setting("MAINTAINER")),
    ("Depends", ""),
    ("Pre-Depends", ""),
])
def test_control_field(deb: Path, field: str, value: str) -> None:
    assert run(setting("DPKG_DEB"), "--field", str(deb), field).strip() == value


def test_description_has_its_own_synopsis_and_names_the_jar(deb: Path) -> None:
    text = run(setting("DPKG_DEB"), "--field", str(deb), "Description")
    synopsis, _, body = text.partition("\n")
    assert synopsis.startswith("Java reader") and len(synopsis) < 80
    assert "/usr/share/java/pzorvix-reader.jar" in body
    assert "org.pzorvix.reader" in body


def tar_of(*command: str) -> tarfile.TarFile:
    out = subprocess.run(command, check=True, capture_output=True).stdout
    return tarfile.open(fileobj=io.BytesIO(out))


def test_control_files_are_the_control_and_md5sums(deb: Path) -> None:
    with tar_of(setting("DPKG_DEB"), "--ctrl-tarfile", str(deb)) as control:
        assert sorted(m.name for m in control.getmembers() if m.isfile()) == ["./control", "./md5sums"]


EXPECTED = [
    ("./usr/", "drwxr-xr-x", ""),
    ("./usr/share/", "drwxr-xr-x", ""),
    ("./usr/share/doc/", "drwxr-xr-x", ""),
    (f"./usr/share/doc/{NAME}/", "drwxr-xr-x", ""),
    (f"./usr/share/doc/{NAME}/changelog.gz", "-rw-r--r--", ""),
    (f"./usr/share/doc/{NAME}/copyright", "-rw-r--r--", ""),
    ("./usr/share/java/", "drwxr-xr-x", ""),
    (f"./usr/share/java/{JAR}", "-rw-r--r--", ""),
    ("./usr/share/java/pzorvix-reader.jar", "lrwxrwxrwx", JAR),
]


def test_contents_owners_and_modes(deb: Path) -> None:
    got = []
    for line in run(setting("DPKG_DEB"), "--contents", str(deb)).splitlines():
        mode, owner, _size, _day, _time, path, *link = line.split()
        assert owner == "root/root", line
        got.append((path, mode, link[1] if link else ""))
    assert sorted(got) == sorted(EXPECTED)


def test_documentation(unpacked: Path) -> None:
    docs = unpacked / "usr/share/doc" / NAME
    copyright_text = (docs / "copyright").read_text()
    public = sorted((WORK / "packages-public").glob(f"pzorvix_{VERSION}_*.deb"))
    assert len(public) == 1
    with tar_of(setting("DPKG_DEB"), "--fsys-tarfile", str(public[0])) as data:
        member = data.extractfile("./usr/share/doc/pzorvix/copyright")
        assert member is not None and copyright_text == member.read().decode()
    raw = (docs / "changelog.gz").read_bytes()
    # gzip -9 -n: no name, no time stamp, maximum compression.
    assert raw[3] & 0x08 == 0 and raw[4:8] == b"\0\0\0\0" and raw[8] == 2
    changelog = gzip.decompress(raw).decode()
    assert changelog.startswith(f"{NAME} ({VERSION}) ")
    assert "Java reader" in changelog and changelog.rstrip("\n").splitlines()[-1].startswith(" -- ")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_jar_is_the_tested_one_packed_reproducibly(unpacked: Path) -> None:
    jar = unpacked / "usr/share/java" / JAR
    assert sha256(jar) == sha256(Path(setting("READER_JAR")))
    assert os.readlink(unpacked / "usr/share/java/pzorvix-reader.jar") == JAR
    epoch = int(setting("EPOCH"))
    # A zip entry's time has two-second steps.
    when = time.gmtime(epoch - epoch % 2)[:6]
    with zipfile.ZipFile(jar) as archive:
        entries = archive.infolist()
        names = [e.filename for e in entries]
        assert names[:2] == ["META-INF/", "META-INF/MANIFEST.MF"]
        assert names[2:] == sorted(names[2:]) and "module-info.class" in names
        assert all(n.endswith(".class") for n in names[2:])
        assert {e.date_time for e in entries} == {when}
        manifest = archive.read("META-INF/MANIFEST.MF").decode()
    assert f"Implementation-Version: {VERSION}" in manifest.splitlines()


def test_jar_is_the_named_module(unpacked: Path) -> None:
    described = run(setting("JAR_TOOL"), "--describe-module", "--file",
                    str(unpacked / "usr/share/java/pzorvix-reader.jar")).split("\n")
    assert described[0].startswith(f"org.pzorvix.reader@{VERSION} ")
    assert sorted(filter(None, described[1:])) == ["exports org.pzorvix.reader",
                                                   "requires java.base mandated"]


def test_lintian_has_nothing_to_say(deb: Path) -> None:
    result = subprocess.run([setting("LINTIAN"), "--allow-root", "--pedantic", "--display-info",
                             "--fail-on", "error,warning,info,pedantic", str(deb)],
                            capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.strip() == "", result.stdout + result.stderr


def test_cmake_install_puts_the_jar_in_share_java(tmp_path: Path) -> None:
    run(setting("CMAKE"), "--install", str(WORK / "build"), "--prefix", str(tmp_path), "--component", "java")
    java = tmp_path / "share/java"
    assert sorted(p.name for p in java.iterdir()) == [JAR, "pzorvix-reader.jar"]
    assert sha256(java / JAR) == sha256(Path(setting("READER_JAR")))
    assert os.readlink(java / "pzorvix-reader.jar") == JAR
