"""An MSVC program's view of the DLL in the build tree: the MSVC-mode host
(pzorvix_testlib.build_and_run_msvc_host) compiled against the public
header and linked against PzOrvix.lib, run under Wine beside the DLL, its
token read back with the build's key. zip_package_test.py does the same
against the unpacked zip.

Settings: PZORVIX_MSVC_WORK, PZORVIX_MSVC_INCLUDE_DIRS (joined by "|"),
PZORVIX_MSVC_IMPLIB, PZORVIX_MSVC_DLL, and those of build_and_run_msvc_host:
PZORVIX_MSVC_SOURCE, PZORVIX_MSVC_KERNEL32_DEF, PZORVIX_MSVC_CLANG,
PZORVIX_MSVC_LLD_LINK, PZORVIX_MSVC_DLLTOOL, PZORVIX_MSVC_OBJDUMP,
PZORVIX_MSVC_BITS, PZORVIX_EMULATOR, PZORVIX_READER, PZORVIX_KEY_FILE.
"""
import functools
from pathlib import Path
from typing import Callable, Optional

import pytest
from pzorvix_testlib import MSVC_HOST_CHECKS, MsvcHost, build_and_run_msvc_host, setting, setting_list


@functools.lru_cache(maxsize=None)
def host() -> MsvcHost:
    return build_and_run_msvc_host(Path(setting("MSVC_WORK")), setting_list("MSVC_INCLUDE_DIRS"),
                                   setting("MSVC_IMPLIB"), setting("MSVC_DLL"))


@pytest.mark.parametrize("check", MSVC_HOST_CHECKS, ids=[check.__name__.strip("_") for check in MSVC_HOST_CHECKS])
def test_msvc_host(check: Callable[[MsvcHost], Optional[str]]) -> None:
    problem = check(host())
    assert problem is None, problem
