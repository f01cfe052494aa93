"""PzOrvix taken in by another project with add_subdirectory
(tests/consumer/subdirectory): its program runs, and by default the install
holds that program alone, none of PzOrvix's files; with -DPZORVIX_INSTALL=ON
it holds PzOrvix's header and module too, which shows the first look would
see them. Without a key the module PzOrvix adds is unkeyed, and the
configure step says so.

Settings: PZORVIX_SOURCE_DIR (PzOrvix's), PZORVIX_WORK_DIR, PZORVIX_CMAKE,
PZORVIX_GENERATOR, PZORVIX_MAKE_PROGRAM, PZORVIX_CONFIG, PZORVIX_C_COMPILER,
PZORVIX_CXX_COMPILER, PZORVIX_C_FLAGS, PZORVIX_CXX_FLAGS; for a cross build
PZORVIX_CROSS_OPTIONS (the toolchain file and its search modes, joined by
"|") and PZORVIX_EMULATOR, the program that runs the target's programs.
"""
from pathlib import Path
from typing import List

import pytest
from pzorvix_testlib import fresh_directory, installed_files, run_ok, setting, setting_list

SOURCE = Path(setting("SOURCE_DIR"))
WORK = Path(setting("WORK_DIR"))
BUILD = WORK / "build"
PROJECT = SOURCE / "tests/consumer/subdirectory"
CMAKE = setting("CMAKE")
CONFIG = setting("CONFIG")

# The consumer's program makes a token, so the module it builds is keyed with
# the tests' key; the second configure of the same tree asks for PzOrvix's
# install rules. Name, options, the files the install must hold, and whether
# it holds them alone.
INSTALLS = [
    ("default", [f"-DPZORVIX_MASTER_KEY_FILE={SOURCE / 'tests/data/test-master-key.hex'}"], ["bin/consumer"], True),
    ("asked", ["-DPZORVIX_INSTALL=ON"], ["bin/consumer", "include/pzorvix.h", "include/pzorvix_version.h"], False),
]


@pytest.fixture(scope="module", autouse=True)
def work() -> Path:
    return fresh_directory(WORK)


def configure(build: Path, *options: str) -> str:
    result = run_ok([CMAKE, "-S", PROJECT, "-B", build, "-G", setting("GENERATOR"),
                     f"-DCMAKE_MAKE_PROGRAM={setting('MAKE_PROGRAM')}",
                     f"-DCMAKE_C_COMPILER={setting('C_COMPILER')}", f"-DCMAKE_CXX_COMPILER={setting('CXX_COMPILER')}",
                     f"-DPZORVIX_SOURCE_DIR={SOURCE}", *setting_list("CROSS_OPTIONS"), *options], "configure")
    return result.out + result.err


@pytest.mark.parametrize("name,options,expected,alone", INSTALLS, ids=[name for name, *_ in INSTALLS])
def test_install(name: str, options: List[str], expected: List[str], alone: bool) -> None:
    configure(BUILD, f"-DCMAKE_BUILD_TYPE={CONFIG}", f"-DCMAKE_C_FLAGS={setting('C_FLAGS', '')}",
              f"-DCMAKE_CXX_FLAGS={setting('CXX_FLAGS', '')}", *options)
    run_ok([CMAKE, "--build", BUILD, "--config", CONFIG], "build")
    prefix = WORK / name
    run_ok([CMAKE, "--install", BUILD, "--prefix", prefix, "--config", CONFIG], "install")
    files = installed_files(prefix)
    if alone:
        run_ok([*setting_list("EMULATOR"), BUILD / "consumer"], "the consumer program")
        assert files == expected, f"the install holds more than {expected}"
    else:
        assert [file for file in expected if file not in files] == [], f"the install lacks some of {expected}: {files}"


def test_no_key_is_unkeyed() -> None:
    said = " ".join(configure(WORK / "unkeyed").split())
    assert "the module is unkeyed" in said and not (WORK / "unkeyed/master.key").exists(), \
        f"add_subdirectory without a key did not give an unkeyed module, or did not say so:\n{said}"
