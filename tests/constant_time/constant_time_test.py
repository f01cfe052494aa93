"""One constant-time check program under Valgrind memcheck: passes only if
memcheck made no report and the program ran to its end: it exits 0 and
prints its closing line, and memcheck's summary says 0 errors. A program
that finds nothing to check on this CPU exits 77, and the test is skipped.

Settings: PZORVIX_VALGRIND, PZORVIX_PROGRAM, PZORVIX_DONE (a regular
expression for the closing line), PZORVIX_ARGS (joined by "|"),
PZORVIX_MEMCHECK_LOG (where all of memcheck's output goes when it fails),
PZORVIX_REPORT (a file in the build tree that gets what the program printed
and the verdict, so that a run of the whole suite can show the counts
afterwards without running the check again).
"""
import functools
import re
from pathlib import Path
from typing import Callable, Optional

import pytest
from pzorvix_testlib import Result, run, setting, setting_list

SUMMARY = r"ERROR SUMMARY: ([0-9]+) errors from ([0-9]+) contexts"


@functools.lru_cache(maxsize=None)
def memcheck() -> Result:
    # A report of an earlier run must not stand for this one.
    Path(setting("REPORT")).unlink(missing_ok=True)
    result = run([setting("VALGRIND"), "--tool=memcheck", "--error-exitcode=99", "--expensive-definedness-checks=yes",
                  "--track-origins=yes", "--num-callers=12", "--error-limit=no",
                  setting("PROGRAM"), *setting_list("ARGS")])
    print(result.out)
    report = Path(setting("REPORT"))
    if result.status == 77:
        report.write_text(result.out + "skipped: nothing to check here\n")
        pytest.skip("nothing to check here")
    found = summary(result)
    said = found.group(0) if found else "no memcheck summary"
    if all(check(result) for _, check in CHECKS):
        report.write_text(f"{result.out}passed: memcheck: {said}\n")
    else:
        report.write_text(f"{result.out}failed: exit status {result.status}, {said}\n")
    return result


def summary(result: Result) -> Optional[re.Match]:
    return re.search(SUMMARY, result.err)


# What the run must show.
CHECKS: list = [
    ("exit status 0", lambda result: result.status == 0),
    ("the closing line", lambda result: re.search(setting("DONE"), result.out) is not None),
    ("a memcheck summary", lambda result: summary(result) is not None),
    ("no reports", lambda result: summary(result) is not None and summary(result).group(1) == "0"),
]


@pytest.mark.parametrize("what,check", CHECKS, ids=[what for what, _ in CHECKS])
def test_memcheck(what: str, check: Callable[[Result], bool]) -> None:
    result = memcheck()
    if check(result):
        return
    # The first reports say where; all of them go to a file beside the test.
    log = Path(setting("MEMCHECK_LOG"))
    log.write_text(result.err)
    found = summary(result)
    said = f"{found.group(1)} reports from {found.group(2)} places in the code" if found else "no memcheck summary"
    pytest.fail(f"no {what}: {setting('PROGRAM')} {setting_list('ARGS')}: exit status {result.status}, {said}; "
                f"all of memcheck's output is in {log}\n{result.err[:8000]}")
