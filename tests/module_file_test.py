"""What the module file shows a loader: one exported function, the C library
as its only dependency, no allocator or C++ runtime symbols and no start-up
code: none of the dynamic tags through which the loader runs code when it
loads or unloads the module. And the wipe of key material: the module
imports the C library's wipe the build chose (explicit_bzero,
explicit_memset or memset_s, or its fortified form), whose stores the
compiler may not remove; with none chosen the wipe is a loop of volatile
stores, and there is no import to look for.

A sanitized module needs its sanitizers' runtimes and imports their entry
points, and the instrumentation registers the module's globals from
constructors in .init_array and .fini_array, so those two tags and the
dependencies are only held to the strict form in builds without
sanitizers. INIT and FINI come from the compiler's start files alone and
are refused in every build.

Settings: PZORVIX_MODULE, PZORVIX_NM, PZORVIX_READELF, PZORVIX_SANITIZED (the
sanitizers, or empty), PZORVIX_WIPE_FUNCTION and PZORVIX_CPU_CHECK_FUNCTION
(the C library's calls the build chose, or empty), PZORVIX_PROCESSOR
(CMAKE_SYSTEM_PROCESSOR).
"""
import functools
import re
from typing import List

import pytest
from pzorvix_testlib import only_where, run_ok, setting

MODULE = setting("MODULE")
SANITIZED = setting("SANITIZED", "") != ""
WIPE_FUNCTION = setting("WIPE_FUNCTION", "")
SANITIZER_RUNTIME = r"lib(asan|ubsan|tsan|lsan|msan|hwasan)\.so\.[0-9]+"

# Tags whose code the loader runs on load or unload.
START_UP_TAGS = ["INIT", "FINI", "PREINIT_ARRAY"] + ([] if SANITIZED else ["INIT_ARRAY", "FINI_ARRAY"])


@functools.lru_cache(maxsize=None)
def tool(name: str, *options: str) -> str:
    return run_ok([setting(name), *options, MODULE], f"{name.lower()} {' '.join(options)}").out


def needed() -> List[str]:
    return re.findall(r"\(NEEDED\)[^\n]*\[([^]]+)\]", tool("READELF", "-W", "-d"))


def test_exports_the_function_alone() -> None:
    # Version-node names (type A) are not functions or objects. On big-endian
    # 64-bit POWER (ELFv1) a function's symbol names its descriptor, in the
    # data section .opd.
    exported = [f"{kind} {name}" for kind, name in
                re.findall(r"^[0-9a-fA-F]* *([A-Za-z]) ([^ \n]+)$", tool("NM", "-D", "--defined-only"), re.M)
                if kind != "A"]
    kind = "D" if setting("PROCESSOR", "") == "ppc64" else "T"
    assert exported == [f"{kind} PZ_Orvix_EncryptoSN"], "want only the function PZ_Orvix_EncryptoSN"


def test_soname() -> None:
    assert re.search(r"\(SONAME\)[^\n]*\[libPzOrvix\.so\.[0-9]+\]", tool("READELF", "-W", "-d")), \
        "no SONAME libPzOrvix.so.<major>"


@pytest.mark.parametrize("tag", START_UP_TAGS)
def test_no_start_up_tag(tag: str) -> None:
    assert f"({tag})" not in tool("READELF", "-W", "-d"), \
        f"dynamic section has {tag}: the module must run no start-up code"


def test_no_static_initialiser() -> None:
    # The instrumentation's own run at the reserved priority 99 (GCC) or are
    # called module_ctor (clang).
    initialisers = [symbol for symbol in re.findall(r"[^\n ]*_sub_I_[^\n]*", tool("NM"))
                    if not (SANITIZED and "_sub_I_00099_" in symbol)]
    assert initialisers == [], "static initialisers"


def test_needs_the_c_library_alone() -> None:
    if SANITIZED:
        others = [name for name in needed() if name != "libc.so.6" and not re.fullmatch(SANITIZER_RUNTIME, name)]
        assert "libc.so.6" in needed() and others == [], "want libc.so.6 and the sanitizer runtimes only"
    else:
        assert needed() == ["libc.so.6"], "want only libc.so.6"


@only_where(not SANITIZED)  # a sanitized module imports its runtimes' entry points
def test_imports_only_what_it_may() -> None:
    # Anything that allocates, throws, comes from the C++ runtime or the
    # start files would show up here.
    allowed = {"time", "memset", "memcpy", "memmove", "__stack_chk_fail",
               WIPE_FUNCTION, setting("CPU_CHECK_FUNCTION", "")} - {""}
    imports = re.findall(r"[A-Za-z] ([^ @\n]+)(?:@[^\n]*)?$", tool("NM", "-D", "--undefined-only"), re.M)
    assert [name for name in imports if name not in allowed] == []


@only_where(WIPE_FUNCTION != "")  # without the C library's wipe there is no import to look for
def test_wipe_import() -> None:
    imports = tool("NM", "-D", "--undefined-only")
    assert re.search(rf"^ *U (__)?{re.escape(WIPE_FUNCTION)}(_chk)?(@[^\n]*)?$", imports, re.M), \
        f"the module does not import {WIPE_FUNCTION}; its imports:\n{imports}"
