"""The tables of PzOrvix.dll, read with objdump -p -h. The DLL exports the
one function, imports the one system call the library makes, starts at
DllMain itself (no C runtime start-up, no TLS callbacks, no .CRT
initialisers) and carries a version resource.

Settings: PZORVIX_MODULE (PzOrvix.dll), PZORVIX_OBJDUMP, PZORVIX_FORMAT
(pei-x86-64 or pei-i386), PZORVIX_MAP (the linker map), PZORVIX_ENTRY (the
entry point as the map names it: DllMain or DllMain@12).
"""
import functools
import re
from pathlib import Path
from typing import List, Optional

import pytest
from pzorvix_testlib import run_ok, setting

FORMAT = setting("FORMAT")
X64 = FORMAT == "pei-x86-64"


@functools.lru_cache(maxsize=None)
def tables() -> str:
    return run_ok([setting("OBJDUMP"), "-p", "-h", setting("MODULE")], "objdump -p -h").out


def directory_size(index: str) -> Optional[int]:
    """The size of a data directory: "Entry <n> <rva> <size> <name>"."""
    found = re.search(rf"\nEntry {index} ([0-9a-fA-F]+) ([0-9a-fA-F]+) ", tables())
    return int(found.group(2), 16) if found else None


def test_file_format() -> None:
    found = re.search(r"file format ([^\n]+)\n", tables())
    assert found, "no file format in the objdump output"
    assert found.group(1) == FORMAT


# Lines of the headers that must, or must not, be there.
HEADERS = [
    ("marked as a DLL", r"Characteristics [^\n]*\n(\t[^\n]*\n)*\tDLL\n", True),
    ("marked as not relocatable", r"\n\trelocations stripped\n", False),
    ("DllCharacteristics with DYNAMIC_BASE", r"DllCharacteristics[^\n]*\n(\t+[A-Z_]+\n)*\t+DYNAMIC_BASE\n", True),
    ("DllCharacteristics with NX_COMPAT", r"DllCharacteristics[^\n]*\n(\t+[A-Z_]+\n)*\t+NX_COMPAT\n", True),
    ("a .CRT or .tls section", r"\n +[0-9]+ (\.CRT|\.tls)[ \t]", False),
    # x86-64 code unwinds by its function table (.pdata); none of its
    # functions has an exception or termination handler, as the library
    # has no exceptions and no structured exception handling.
    ("a function with an exception handler", r"Flags: [^\n]*(EHANDLER|UHANDLER)", False),
    ("a version resource (type 16, RT_VERSION)", r"Type Table:[^\n]*\n[^\n]*Entry: ID: 0x0*10,", True),
    ("one entry in the export address table (nothing exported by ordinal alone)",
     r"Export Address Table[ \t]+0*1\n", True),
    ("the export table naming the module PzOrvix.dll", r"\nName[ \t]+[0-9a-fA-F]+ PzOrvix\.dll\n", True),
]


@pytest.mark.parametrize("what,pattern,wanted", HEADERS, ids=[what for what, *_ in HEADERS])
def test_headers(what: str, pattern: str, wanted: bool) -> None:
    assert (re.search(pattern, tables()) is not None) == wanted, ("no " if wanted else "") + what


# Data directories: index, what it is, and its size: 0 (none), or "some".
# A TLS directory's callbacks would run on load. 32-bit x86 has no function
# table, and addresses its data absolutely: without base relocations the
# DLL could only load at its preferred base.
DIRECTORIES = [
    ("9", "TLS directory", 0),
    ("a", "load configuration directory", 0),
    ("d", "delay-load import directory", 0),
    ("2", "resource directory", "some"),
    ("3", "exception directory (.pdata)", "some" if X64 else 0),
] + ([] if X64 else [("5", "base relocation directory", "some")])


@pytest.mark.parametrize("index,what,size", DIRECTORIES, ids=[what for _, what, _ in DIRECTORIES])
def test_directory(index: str, what: str, size: object) -> None:
    found = directory_size(index)
    if size == "some":
        assert found is not None and found > 0, f"no {what}"
    else:
        assert found == size, f"a {what} ({found} bytes)"


def test_entry_point_is_dllmain() -> None:
    """ImageBase + AddressOfEntryPoint is the address the linker map gives
    the entry symbol."""
    image_base = re.search(r"\nImageBase[ \t]+([0-9a-fA-F]+)\n", tables())
    entry_rva = re.search(r"\nAddressOfEntryPoint[ \t]+([0-9a-fA-F]+)\n", tables())
    assert image_base and entry_rva, "no ImageBase or AddressOfEntryPoint in the objdump output"
    entry = setting("ENTRY")
    in_map = re.search(rf"\n +0x([0-9a-fA-F]+) +{re.escape(entry)}\n", Path(setting("MAP")).read_text())
    assert in_map, f"{setting('MAP')} has no address for {entry}"
    assert int(entry_rva.group(1), 16) != 0, "no entry point"
    address = int(image_base.group(1), 16) + int(entry_rva.group(1), 16)
    assert address == int(in_map.group(1), 16), f"entry point at {address:#x}, but {entry} is at {in_map.group(1)}"


def test_exports() -> None:
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(([ \t]+\[[ 0-9]+\] [^\n]+\n)*)", tables())
    names = re.findall(r"\] ([^\n]+)", table.group(1)) if table else []
    assert names == ["PZ_Orvix_EncryptoSN"], "want only PZ_Orvix_EncryptoSN"


def imports() -> List[str]:
    """Every imported function as DLL:name, from each DLL's block of the
    import tables ("\\tDLL Name: X", a header line, then "\\t<vma>\\t<hint> <name>")."""
    found = []
    for block in re.finditer(r"\tDLL Name: ([^\n]+)\n[^\n]*\n((\t[0-9a-fA-F]+\t[^\n]+\n)*)", tables()):
        functions = re.findall(r"^\t[0-9a-fA-F]+\t +[0-9]+ +([^\n]+)", block.group(2), re.M)
        found += [f"{block.group(1)}:{function}" for function in functions] or [f"{block.group(1)}:<nothing read>"]
    return found


def test_imports() -> None:
    assert imports() == ["KERNEL32.dll:GetSystemTimeAsFileTime"], "want KERNEL32.dll:GetSystemTimeAsFileTime only"
