"""The package as shipped: its version, its wheel, its import from a path."""

from __future__ import annotations

import inspect
import pathlib
import re
import shutil
import subprocess
import sys
import typing
import zipfile

import pytest

import pzorvix
from conftest import PACKAGE_DIR, REPOSITORY


def cmake_version() -> str:
    text = (REPOSITORY / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*PzOrvix\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    assert match, "no project(PzOrvix VERSION x.y.z) in CMakeLists.txt"
    return match.group(1)


def test_version_is_the_cmake_project_version() -> None:
    assert pzorvix.__version__ == cmake_version()
    pyproject = (PACKAGE_DIR / "pyproject.toml").read_text(encoding="utf-8")
    assert 'version = {attr = "pzorvix.__version__"}' in pyproject
    assert re.search(r'^version\s*=\s*"', pyproject, re.M) is None, "a second, static version"


def test_every_public_name_is_documented_and_typed() -> None:
    for name in pzorvix.__all__:
        item = getattr(pzorvix, name)
        if isinstance(item, type) or inspect.isfunction(item):
            assert item.__doc__, name
            if not isinstance(item, type):
                assert "return" in item.__annotations__, name
    assert (PACKAGE_DIR / "src" / "pzorvix" / "py.typed").is_file()
    # The codes as Literal types: every code a reader gives is in them.
    codes = set(typing.get_args(pzorvix.TokenCode)) | set(typing.get_args(pzorvix.KeyFileCode))
    codes |= set(typing.get_args(pzorvix.SerialCode)) | {"ERR_READER_CLOSED"}
    assert {a for part in typing.get_args(pzorvix.Code) for a in typing.get_args(part)} == codes


def test_import_from_the_source_path(tmp_path: pathlib.Path) -> None:
    # As the README shows: the package's src folder on PYTHONPATH.
    out = subprocess.run(
        [sys.executable, "-c", "import pzorvix; print(pzorvix.__file__, pzorvix.key_id(bytes(range(16))))"],
        cwd=tmp_path, env={"PYTHONPATH": str(PACKAGE_DIR / "src"), "PYTHONDONTWRITEBYTECODE": "1"},
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert pathlib.Path(out[0]).is_relative_to(PACKAGE_DIR / "src") and out[1] == "C6A13B"


def have_pip() -> bool:
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


@pytest.mark.skipif(not have_pip(), reason="pip is missing (Debian: python3-pip)")
def test_wheel_builds_installs_and_imports(tmp_path: pathlib.Path) -> None:
    # Built from a copy so that the source tree gets no build/ or egg-info.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", ".pytest_cache"))
    wheels = tmp_path / "wheels"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
         "--quiet", "--wheel-dir", str(wheels), str(source)],
        check=True, capture_output=True,
    )
    (wheel,) = wheels.glob("pzorvix-*.whl")
    assert wheel.name == f"pzorvix-{cmake_version()}-py3-none-any.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        info = f"pzorvix-{cmake_version()}.dist-info"
        metadata = archive.read(f"{info}/METADATA").decode()
    assert {"pzorvix/__init__.py", "pzorvix/py.typed"} <= names
    assert {n for n in names if not n.startswith(info + "/")} == {"pzorvix/__init__.py", "pzorvix/py.typed"}
    assert f"Version: {cmake_version()}" in metadata
    assert "Requires-Dist: cryptography" in metadata

    target = tmp_path / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-deps", "--no-index", "--quiet",
         "--target", str(target), str(wheel)],
        check=True, capture_output=True,
    )
    # The interpreter's own site-packages still provide cryptography.
    out = subprocess.run(
        [sys.executable, "-c",
         "import pzorvix, importlib.metadata as m; print(pzorvix.__file__, m.version('pzorvix'))"],
        cwd=tmp_path, env={"PYTHONPATH": str(target), "PYTHONDONTWRITEBYTECODE": "1"},
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert pathlib.Path(out[0]).is_relative_to(target) and out[1] == cmake_version()
