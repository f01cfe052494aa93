"""The documentation checker, check_docs.py, on pages made to pass and to fail.

Every block of pages/good.md runs and matches (a shown output, a pattern, a
test key in place of a deployment's, no-ci blocks not run, code compiled, an
illustration); pages/bad.md fails with the page and line of each of its
faults. Where Go is installed (PZORVIX_GO set), the Go fragment's unused
variable is one of them; where it is not, the checker does not claim to
have compiled the fragment. pages/waits.md passes alone, and fails under
.ci/run where its block uses the tree of a step that the docs step does
not wait for.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CHECK = HERE / "check_docs.py"
BAD = "tests/docs/pages/bad.md"
GO = bool(os.environ.get("PZORVIX_GO"))


def check(page, after=None):
    env = {k: v for k, v in os.environ.items() if k != "PZORVIX_DOCS_AFTER"}
    if after is not None:
        env["PZORVIX_DOCS_AFTER"] = after
    return subprocess.run([sys.executable, str(CHECK), str(HERE / "pages" / page)],
                          capture_output=True, text=True, check=False, env=env)


def test_every_block_of_the_good_page_runs_and_matches():
    done = check("good.md")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "-- 4 blocks run, 0 trees of .ci/run checked, 1 code blocks compiled, 2 marked no-ci" in done.stdout


@pytest.fixture(scope="module")
def bad():
    done = check("bad.md")
    assert done.returncode != 0, "bad.md passed the check:\n" + done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("line, says", [
    (5, "exit status 1"),
    (11, "output line 1 of 1 is 'hello'; the line shown is 'goodbye'"),
    (21, "output line 1 of 1 is '123'; the pattern shown is '[a-z]+'"),
    (31, "link missing.md: no file tests/docs/pages/missing.md"),
    (31, "link good.md#nowhere: tests/docs/pages/good.md has no heading whose anchor is #nowhere"),
    (31, f"link #fails-1: {BAD} has no heading whose anchor is #fails-1"),
    (35, "python: '(' was never closed"),
    (39, "a ```bat block that nothing checks"),
    (43, "a text block that is not a command's output begins like code ('cmake --build build')"),
    (47, "a ci-tree block shows workflows only, not 'make all'"),
] + ([(51, "go vet .: exit status 2")] if GO else []))
def test_each_fault_of_the_bad_page_is_reported_at_its_line(bad, line, says):
    assert f"FAIL {BAD}:{line}: {says}" in bad


def test_the_go_fault_is_the_unused_variable(bad):
    assert ("unused declared but not used" in bad) == GO


def test_a_block_may_use_only_the_trees_of_the_steps_the_docs_step_waits_for():
    assert check("waits.md").returncode == 0
    assert check("waits.md", after="ci asan").returncode == 0
    done = check("waits.md", after="ci")
    assert done.returncode != 0
    assert ("FAIL tests/docs/pages/waits.md:5: it uses build/asan, which .ci/run's docs step "
            "does not wait for (its AFTER list)") in done.stdout
    assert "build/ci," not in done.stdout
