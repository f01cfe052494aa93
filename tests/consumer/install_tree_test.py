"""The install tree: `cmake --install` into a fresh prefix, and what landed
there: the header, the module (with its SONAME links on ELF systems), the
CMake package and the pkg-config file with the licence they name, the tool
with its manual page and completion, and nothing internal or secret. The
installed version header gives the project's version, and so does the
installed tool's --version.

Settings: PZORVIX_BUILD_DIR, PZORVIX_CMAKE, PZORVIX_CONFIG, PZORVIX_WORK_DIR,
PZORVIX_PREFIX (inside the work directory), PZORVIX_BINDIR, PZORVIX_LIBDIR,
PZORVIX_INCLUDEDIR, PZORVIX_LAYOUT (elf, dll or other), PZORVIX_VERSION,
PZORVIX_SOVERSION, PZORVIX_DLL_NAME, PZORVIX_KEY_FILE, PZORVIX_DOCDIR,
PZORVIX_LICENSE (the source tree's), PZORVIX_TOOL (the tool's file name in
BINDIR, empty without it), PZORVIX_EMULATOR (the program that runs the
target's programs in a cross build), and PZORVIX_TOOL_DOCS with
PZORVIX_TOOL_BINDIR, PZORVIX_MANDIR (empty when the build makes no page),
PZORVIX_DATADIR, PZORVIX_DOCS_TESTS (the scripts that test them),
PZORVIX_GROFF, PZORVIX_BASH, PZORVIX_BASH_COMPLETION.
"""
import os
import re
from pathlib import Path
from typing import List

import pytest
from pzorvix_testlib import (file_holds, flag, fresh_directory, installed_files, key_text, only_where, run, run_ok,
                             setting,
                             setting_list)

WORK = Path(setting("WORK_DIR"))
PREFIX = Path(setting("PREFIX"))
BINDIR, LIBDIR, INCLUDEDIR, DOCDIR = (setting(name) for name in ("BINDIR", "LIBDIR", "INCLUDEDIR", "DOCDIR"))
VERSION, SOVERSION = setting("VERSION"), setting("SOVERSION")
PUBLIC_HEADERS = ["pzorvix.h", "pzorvix_version.h"]
EXPECTED = [f"{INCLUDEDIR}/pzorvix.h", f"{INCLUDEDIR}/pzorvix_version.h",
            f"{LIBDIR}/cmake/PzOrvix/PzOrvixConfig.cmake", f"{LIBDIR}/cmake/PzOrvix/PzOrvixConfigVersion.cmake",
            f"{LIBDIR}/cmake/PzOrvix/PzOrvixTargets.cmake", f"{LIBDIR}/pkgconfig/pzorvix.pc"]
# On ELF systems the link-time name points at the SONAME, which points at
# the real file (None: a file, not a link).
CHAIN = [("libPzOrvix.so", f"libPzOrvix.so.{SOVERSION}"),
         (f"libPzOrvix.so.{SOVERSION}", f"libPzOrvix.so.{VERSION}"),
         (f"libPzOrvix.so.{VERSION}", None)]
# The files that name the licence, and how.
LICENCE_NAMED = [(f"{LIBDIR}/pkgconfig/pzorvix.pc",
                  rf"# License: MIT, the text in [^\n]*/{re.escape(DOCDIR)}/LICENSE\n"),
                 (f"{LIBDIR}/cmake/PzOrvix/PzOrvixConfig.cmake", r'set\(PzOrvix_LICENSE "MIT"\)')]


@pytest.fixture(scope="module", autouse=True)
def installed() -> List[str]:
    # A fresh tree each time, or a file dropped from the install rules would
    # still be found from an earlier run. A keyed module is installed
    # readable by its group, the site's convention; here, in the build tree,
    # the prefix is its owner's alone.
    fresh_directory(WORK, owner_only=setting("KEY_FILE", "") != "")
    run_ok([setting("CMAKE"), "--install", setting("BUILD_DIR"), "--prefix", PREFIX, "--config", setting("CONFIG")],
           "cmake --install")
    return installed_files(PREFIX)


@pytest.mark.parametrize("file", EXPECTED)
def test_installed(file: str) -> None:
    assert (PREFIX / file).exists(), f"missing {file}"


@only_where(setting("LAYOUT") == "elf")  # the SONAME links are an ELF system's
@pytest.mark.parametrize("link,target", CHAIN)
def test_library_links(link: str, target: str) -> None:
    path = PREFIX / LIBDIR / link
    if target is None:
        assert not path.is_symlink() and path.exists(), f"{LIBDIR}/{link} is not the installed library file"
    else:
        assert path.is_symlink(), f"{LIBDIR}/{link} is not a symbolic link to {target}"
        assert os.readlink(path) == target, f"{LIBDIR}/{link} points to {os.readlink(path)}, expected {target}"


@only_where(setting("LAYOUT") == "dll")  # a DLL is installed only on Windows
def test_dll() -> None:
    assert (PREFIX / BINDIR / setting("DLL_NAME")).exists(), f"missing {BINDIR}/{setting('DLL_NAME')}"


def header_version() -> str:
    text = (PREFIX / INCLUDEDIR / "pzorvix_version.h").read_text()
    found = re.search(r'#define PZ_ORVIX_VERSION_STRING "([^"]*)"', text)
    return found.group(1) if found else ""


def test_version_header() -> None:
    """The project's version, whole and in parts."""
    text = (PREFIX / INCLUDEDIR / "pzorvix_version.h").read_text()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"#define PZ_ORVIX_VERSION_{part} ([0-9]+)\n", text)
        assert found, f"pzorvix_version.h defines no number PZ_ORVIX_VERSION_{part}"
        parts.append(found.group(1))
    assert header_version() == VERSION and ".".join(parts) == VERSION, \
        f"pzorvix_version.h gives version '{header_version()}' (parts {parts}), the project {VERSION}"


@only_where(bool(setting("TOOL", "")))  # a build with the tool
def test_tool_version() -> None:
    tool = PREFIX / BINDIR / setting("TOOL")
    assert tool.exists(), f"missing {BINDIR}/{setting('TOOL')}"
    result = run([*setting_list("EMULATOR"), tool, "--version"])
    version = header_version()
    assert result.status == 0 and version != "" and version in result.out, \
        f"{setting('TOOL')} --version: status {result.status}, '{result.out}{result.err}', not version '{version}'"


def test_headers_public_only() -> None:
    headers = sorted(os.path.relpath(path, PREFIX / INCLUDEDIR) for path in (PREFIX / INCLUDEDIR).rglob("*"))
    assert [header for header in headers if header not in PUBLIC_HEADERS] == [], \
        f"{INCLUDEDIR} holds more than {PUBLIC_HEADERS}"


def test_nothing_internal_or_secret(installed: List[str]) -> None:
    """No C++ or generated key headers and no key file; nor the key's text
    in any file, under whatever name it was installed. The key is never
    printed, only the file that holds it."""
    internal = [file for file in installed if re.search(r"\.(h|hpp|hh|hxx|inc)$", file)
                and not (os.path.dirname(file) == INCLUDEDIR and os.path.basename(file) in PUBLIC_HEADERS)]
    assert internal == [], "internal or generated headers installed"
    assert [file for file in installed if file.endswith(".key")] == [], "key files installed"
    key = key_text(Path(setting("KEY_FILE")))
    holders = [file for file in installed if not (PREFIX / file).is_symlink() and file_holds(PREFIX / file, key)]
    del key
    assert holders == [], "these files hold the master key's text"


def test_licence() -> None:
    """The licence, with the documentation."""
    installed = PREFIX / DOCDIR / "LICENSE"
    assert installed.exists(), f"missing {DOCDIR}/LICENSE"
    assert installed.read_bytes() == Path(setting("LICENSE")).read_bytes(), \
        f"{DOCDIR}/LICENSE is not the source tree's LICENSE"


@pytest.mark.parametrize("file,pattern", LICENCE_NAMED, ids=[file for file, _ in LICENCE_NAMED])
def test_licence_named(file: str, pattern: str) -> None:
    if (PREFIX / file).exists():  # test_installed reports a missing one
        assert re.search(pattern, (PREFIX / file).read_text()), f"{file} does not name the licence ({pattern})"


# The tool's manual page and completion, installed and tested where they
# are, against the installed tool, by the scripts that test them in the
# build tree: the script, the installed file, and the program it needs.
TOOL_DOCS = [("completion_test.bash", f"{setting('DATADIR', '')}/bash-completion/completions/pzorvix",
              "BASH_COMPLETION")]
if setting("MANDIR", ""):
    TOOL_DOCS.append(("man_page_test.bash", f"{setting('MANDIR')}/man1/pzorvix.1", "GROFF"))


@only_where(flag("TOOL_DOCS"))  # a build with the tool, groff, bash and bash-completion
@pytest.mark.parametrize("script,file,program", TOOL_DOCS, ids=[script for script, *_ in TOOL_DOCS])
def test_tool_docs(script: str, file: str, program: str) -> None:
    assert (PREFIX / file).exists(), f"missing {file}"
    tool = PREFIX / setting("TOOL_BINDIR") / "pzorvix"
    # The scripts run the tool by one path: in a cross build, a script that
    # runs the installed tool under the emulator.
    if setting("EMULATOR", ""):
        installed_tool = tool
        tool = WORK / "target/pzorvix"
        tool.parent.mkdir(exist_ok=True)
        tool.write_text(f"#!/bin/sh\nexec '{setting('EMULATOR')}' '{installed_tool}' \"$@\"\n")
        tool.chmod(0o700)
    result = run([setting("BASH"), Path(setting("DOCS_TESTS")) / script, PREFIX / file, tool, setting(program)])
    assert result.status == 0, f"{script} on the installed files (status {result.status}):\n{result.out}{result.err}"
