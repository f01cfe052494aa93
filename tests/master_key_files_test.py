"""The key setting: which key files the configure step accepts, what it says
about the others (naming the file, never its content), and the key it makes
when none is given; a bad key file stops the configure step, and without a
setting the module is unkeyed.

Settings: PZORVIX_SOURCE_DIR, PZORVIX_WORK_DIR, PZORVIX_CMAKE, PZORVIX_GENERATOR,
PZORVIX_C_COMPILER, PZORVIX_CXX_COMPILER, PZORVIX_CPACK (or empty). The key of
the table is the published 000102...0f; the generated keys are never
printed.
"""
import re
import subprocess
from pathlib import Path
from typing import List

import pytest
from pzorvix_testlib import KeyFileCase, Result, fresh_directory, key_file_cases, run, setting

SOURCE = Path(setting("SOURCE_DIR"))
WORK = Path(setting("WORK_DIR"))
CASES = key_file_cases(SOURCE / "tests/data/key_file_cases.tsv")
TABLE_KEY = "000102030405060708090a0b0c0d0e0f"
WARNING = "accessible by group or others"


@pytest.fixture(scope="module", autouse=True)
def work() -> Path:
    return fresh_directory(WORK)


def test_table_read() -> None:
    assert len(CASES) >= 20, f"only {len(CASES)} rows read from the key-file table"


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_key_file(case: KeyFileCase) -> None:
    """Each row's file through the build's reader (load_key_file.cmake)."""
    path = case.make(fresh_directory(WORK / "cases" / str(case.number)))
    try:
        result = run([setting("CMAKE"), f"-DSOURCE_DIR={SOURCE}", f"-DKEY_FILE={path}",
                      "-P", SOURCE / "tests/cmake/load_key_file.cmake"], timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case.name}: the reader did not return within 20 seconds")
    said = result.said()
    if case.outcome == "ok":
        assert result.status == 0 and f"accepted {TABLE_KEY}" in said, f"{case.name}: not read as the key: {said}"
    else:
        assert result.status != 0, f"{case.name}: accepted"
        assert f"({case.code})" in said, f"{case.name}: says '{said}', want {case.code}"
        assert path.name in said, f"{case.name}: the message does not name the file"
        assert TABLE_KEY[:16] not in said, f"{case.name}: the message shows the file's content"
    if case.warns == "yes":
        assert WARNING in said, f"{case.name}: no warning for a file others may read"
    else:
        assert WARNING not in said, f"{case.name}: a warning for an owner-only file"


def configure(build: str, *options: str) -> Result:
    return run([setting("CMAKE"), "-S", SOURCE, "-B", WORK / build, "-G", setting("GENERATOR"),
                f"-DCMAKE_C_COMPILER={setting('C_COMPILER')}", f"-DCMAKE_CXX_COMPILER={setting('CXX_COMPILER')}",
                "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF", "-DPZORVIX_BUILD_TOOLS=OFF", *options])


def test_bad_key_file_stops_configure() -> None:
    short = WORK / "short.key"
    short.write_text(TABLE_KEY[:31] + "\n")
    short.chmod(0o600)
    result = configure("bad", f"-DPZORVIX_MASTER_KEY_FILE={short}")
    assert result.status != 0 and "short.key" in result.out + result.err, \
        "configure with a 31-digit key file: did not stop with a message naming it"


def test_no_setting_is_unkeyed() -> None:
    result = configure("plain")
    assert result.status == 0 and "the module is unkeyed" in result.out + result.err, \
        f"configure without a key setting did not say the module is unkeyed: {result.out}{result.err}"
    assert not (WORK / "plain/master.key").exists(), "configure without a key setting made a key"
    header = (WORK / "plain/generated/pzorvix_master_key.inc").read_text()
    assert "PZORVIX_MASTER_KEY_BYTES" not in header, "the unkeyed build's key header defines a key"


# GENERATE: a development key in the build tree, owner-only, named in a
# warning, kept on the next configure; and cpack refuses to package it.
@pytest.fixture(scope="module")
def generated() -> Result:
    result = configure("fresh", "-DPZORVIX_MASTER_KEY_FILE=GENERATE")
    assert result.status == 0 and (WORK / "fresh/master.key").exists(), \
        f"configure with GENERATE made no {WORK / 'fresh/master.key'}: {result.out}{result.err}"
    return result


def generated_key() -> str:
    return (WORK / "fresh/master.key").read_text()


def test_generate_warns_naming_the_file(generated: Result) -> None:
    assert re.search(r"CMake Warning.*PzOrvix master key: a development key, [^ ]*fresh/master\.key",
                     generated.said()), f"configure with GENERATE gave no warning naming the key file: {generated}"


def test_generated_key_file(generated: Result) -> None:
    assert re.fullmatch(r"[0-9a-f]{32}\n", generated_key()), "generated key file is not 32 hex digits and a newline"
    printed = generated_key().strip() in generated.out + generated.err
    assert not printed, "configure printed the key"
    mode = (WORK / "fresh/master.key").stat().st_mode & 0o777
    assert mode == 0o600, f"generated key file has mode {mode:o}, want 600"
    header = (WORK / "fresh/generated/pzorvix_master_key.inc").read_text()
    held = "".join(re.findall(r"0x([0-9a-f][0-9a-f])", header)) == generated_key().strip()
    assert held, "the generated header does not hold the generated key"


def test_second_configure_keeps_the_key(generated: Result) -> None:
    first = generated_key()
    result = configure("fresh")
    kept = result.status == 0 and generated_key() == first
    assert kept, "a second configure did not keep the generated key"


def test_each_tree_its_own_key(generated: Result) -> None:
    configure("other", "-DPZORVIX_MASTER_KEY_FILE=GENERATE")
    same = (WORK / "other/master.key").read_text() == generated_key()
    assert not same, "two build trees generated the same key"


def test_cpack_refuses_a_generated_key(generated: Result) -> None:
    result = run([setting("CPACK"), "-G", "TGZ"], cwd=WORK / "fresh")
    assert result.status != 0 and re.search(
        r"development key.*-DPZORVIX_MASTER_KEY_FILE=PATH.*-DPZORVIX_MASTER_KEY_FILE=NONE", result.said()), \
        f"cpack packaged a module keyed with a generated key, or did not say how to give a key or build " \
        f"unkeyed: {result.out}{result.err}"
    made: List[Path] = list((WORK / "fresh").glob("*.tar.gz"))
    assert made == [], "cpack left packages"
