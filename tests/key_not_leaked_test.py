"""The key's bytes reach the compiler through a generated header alone: they
are in no cache entry, compile command, build file, configure, build or test
log (the tool's output included), as hex digits in either case or as C
literals, in case they were passed as a definition.

Settings: PZORVIX_KEY_FILE, PZORVIX_BUILD_DIR. The test never prints the key,
only the files that hold it.
"""
import fnmatch
import os
import re
from pathlib import Path
from typing import Iterator, List

import pytest
from pzorvix_testlib import c_literals, file_holds, key_text, setting

BUILD = Path(setting("BUILD_DIR"))
# The build's own files at the top of the tree, and every other log and
# text file the build and the tests leave in it: the compiler's and linker's
# command files, ninja's log, the test logs with the tool's output in them,
# the generated CMake and CTest scripts.
TOP = ["CMakeCache.txt", "compile_commands.json", "build.ninja", "*.ninja", "Makefile",
       "CMakeFiles/*.log", "CMakeFiles/rules.ninja", "Testing/Temporary/*.log"]
ANYWHERE = ["*.log", "*.txt", "*.json", "*.ninja", "*.cmake", "*.rsp", "*.su", "*.ci", "*.pc", ".ninja_log"]
# The key file and the header made from it are where the key belongs. The
# work trees that other tests make, fill and remove while this one runs are
# builds and installs of their own, which those tests check: the walk does
# not enter them, and passes over any directory that goes away meanwhile.
WHERE_IT_BELONGS = r"/pzorvix_master_key\.inc$|/master\.key$"
OTHER_TESTS = r"/tests/master_key_files/|/tests/(consumer|package|site|stamp)/work/|/CMakeScratch/"


def walk(top: Path) -> Iterator[Path]:
    for root, dirs, files in os.walk(top):
        dirs[:] = [name for name in dirs if not re.search(OTHER_TESTS, os.path.join(root, name) + "/")]
        yield from (Path(root, name) for name in files)


def candidates() -> List[Path]:
    found = {path for pattern in TOP for path in BUILD.glob(pattern)}
    found |= {path for path in walk(BUILD) if any(fnmatch.fnmatch(path.name, pattern) for pattern in ANYWHERE)}
    return sorted(path for path in found if path.is_file()
                  and not re.search(WHERE_IT_BELONGS, str(path)) and not re.search(OTHER_TESTS, str(path)))


FILES = candidates()


def test_build_files_found() -> None:
    assert len(FILES) >= 2, f"found only {len(FILES)} build files to check in {BUILD}"


@pytest.mark.parametrize("form", ["hex digits", "C literals"])
def test_key_absent(form: str) -> None:
    key = key_text(Path(setting("KEY_FILE")))
    text = key if form == "hex digits" else c_literals(key)
    leaks = [str(path) for path in FILES if file_holds(path, text)]
    del key, text
    assert leaks == [], f"the master key appears, as {form}, in these files"
