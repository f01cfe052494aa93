#!/usr/bin/env python3
"""Runs the commands that README.md and docs/*.md show, and checks their links.

The pages follow one convention for fenced blocks:

  ```sh            a command a reader is meant to run. It is run by bash
                   (`set -euo pipefail` first) from the repository root, each
                   block on its own, in the order of the pages (README.md,
                   then docs/*.md by name).
  ```sh no-ci      a command that must not run here: package installs,
                   `dpkg -i`, installs outside the build tree, the MSVC
                   command line. Shown, never run.
  ```sh no-ci procedure=NAME
                   a deployment's procedure, run as root: shown, not run
                   here; tests/site/site_test.py runs each line of it in a
                   throwaway root and checks what a host loads after each.
  ```sh key=PATH   a command that needs a deployment's key file at PATH
                   (packaging): PATH in the block is replaced by a test key
                   file, so no real key is needed and none is written there.
                   Without the marker, an absolute path ending in .key that
                   does not exist on this machine (/secure/deploy.key) is
                   replaced the same way. The test key file stays, for the
                   build trees configured with it: build/docs-key/test.key.
  ```text          the output of the ```sh block before it, when it is the
                   next fenced block after that one. Its lines must be the
                   last lines that the command writes to standard output,
                   trailing white space aside.
  ```text pattern  the same, each line a Python regular expression that the
                   whole output line must match: for what depends on the
                   clock, such as the nonce (`[0-9]{1,5}\\ttext\\tSN-0001`).

Any other block (```c, ```cmake, ```text not after a ```sh block...) is
shown, not run. Links: every relative link and #anchor in those pages must
name a file of the repository and, for a page, one of its headings as GitHub
makes anchors of them; every page in docs/ must be linked from README.md.
With the links, README.md's first `apt-get install` line must install what
`tools/install-packages --list build` lists, no more and no less.

A failure names the page and line of its block or link. The commands may
reuse build trees that earlier blocks, or .ci/run, made under build/.

  tests/docs/check_docs.py [--links | --commands] [PAGE...]

Without PAGE, every page. CTest runs the link check as docs_links (label
docs) in every native test build, and the commands as docs_commands where
PZORVIX_DOCS_COMMANDS is on (the docs preset: ctest --preset docs);
docs_checker holds this script to pages/good.md and pages/bad.md.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# FIPS-197 appendix C.1's key: a test key, known to everyone.
TEST_KEY = "000102030405060708090a0b0c0d0e0f\n"
# An absolute path of a key file, as a deployment's commands name it.
KEY_PATH = re.compile(r"(?<![\w./~$-])(/[\w.-]+(?:/[\w.-]+)*\.key)(?![\w./-])")
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")


class Block:
    def __init__(self, page, line, info, lines):
        self.page = page
        self.line = line  # of the opening fence, 1-based
        words = info.split()
        self.lang = words[0] if words else ""
        self.attrs = words[1:]
        self.text = "".join(lines)

    def where(self):
        return f"{self.page}:{self.line}"


def read_page(path):
    """The page's fenced blocks and its prose lines (code blocks blanked)."""
    blocks, prose = [], []
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    rel = path.relative_to(ROOT).as_posix()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i].rstrip("\n"))
        if not m:
            prose.append(lines[i])
            i += 1
            continue
        indent, fence, info = len(m.group(1)), m.group(2), m.group(3).strip()
        start, body = i, []
        prose.append("\n")
        i += 1
        while i < len(lines):
            close = lines[i].strip()
            if close.startswith(fence[0] * len(fence)) and close.strip(fence[0]) == "":
                break
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            prose.append("\n")
            i += 1
        else:
            raise SystemExit(f"{rel}:{start + 1}: a fenced block that is never closed")
        prose.append("\n")
        i += 1
        blocks.append(Block(rel, start + 1, info, body))
    return blocks, prose


def pages(args):
    if args:
        return [Path(a).resolve() for a in args]
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


# --- links -----------------------------------------------------------------

INLINE_CODE = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = INLINE_CODE.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text only
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    kept = []
    for ch in text:
        cat = unicodedata.category(ch)
        if ch in "-_ " or cat[0] in "LNM":
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def anchors(prose):
    seen, result = {}, set()
    for line in prose:
        m = HEADING.match(line.rstrip("\n"))
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else f"{base}-{n}")
    return result


def check_links(paths):
    failures = []
    cache = {}

    def page_anchors(path):
        if path not in cache:
            cache[path] = anchors(read_page(path)[1])
        return cache[path]

    linked_from_readme = set()
    for path in paths:
        rel = path.relative_to(ROOT).as_posix()
        _, prose = read_page(path)
        for number, line in enumerate(prose, 1):
            line = INLINE_CODE.sub("", line)
            targets = [m.group(1) for m in LINK.finditer(line)]
            m = REFERENCE.match(line)
            if m:
                targets.append(m.group(1))
            for target in targets:
                if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # another site, mail
                file_part, _, anchor = target.partition("#")
                dest = (path.parent / file_part).resolve() if file_part else path
                shown = f"{rel}:{number}: link {target}"
                try:
                    dest.relative_to(ROOT)
                except ValueError:
                    failures.append(f"{shown}: outside the repository")
                    continue
                if not dest.exists():
                    failures.append(f"{shown}: no file {dest.relative_to(ROOT).as_posix()}")
                    continue
                if rel == "README.md" and dest.suffix == ".md":
                    linked_from_readme.add(dest)
                if anchor:
                    if dest.suffix != ".md":
                        failures.append(f"{shown}: an anchor into a file that is not a page")
                    elif anchor not in page_anchors(dest):
                        failures.append(f"{shown}: {dest.relative_to(ROOT).as_posix()} has no "
                                        f"heading whose anchor is #{anchor}")
    if ROOT / "README.md" in paths:
        for page in sorted((ROOT / "docs").glob("*.md")):
            if page.resolve() not in linked_from_readme:
                failures.append(f"README.md: no link to {page.relative_to(ROOT).as_posix()}")
    return failures


# --- commands --------------------------------------------------------------

def run_commands(paths, timeout):
    failures = []
    key_file = ROOT / "build" / "docs-key" / "test.key"
    key_file.parent.mkdir(parents=True, exist_ok=True)
    key_file.write_text(TEST_KEY)
    key_file.chmod(0o600)
    # The commands write into build/ only: Python, which the pages run on the
    # readers' sources, writes no bytecode beside them.
    env = dict(os.environ, PZORVIX_DOCS_RUNNING="1", PYTHONDONTWRITEBYTECODE="1")
    ran = skipped = 0
    for path in paths:
        blocks, _ = read_page(path)
        for index, block in enumerate(blocks):
            if block.lang != "sh":
                continue
            if "no-ci" in block.attrs:
                skipped += 1
                continue
            script = block.text
            for attr in block.attrs:
                if attr.startswith("key="):
                    script = script.replace(attr[4:], str(key_file))
                elif attr != "no-ci":
                    failures.append(f"{block.where()}: unknown marker '{attr}' on a sh block")
            script = KEY_PATH.sub(
                lambda m: m.group(0) if Path(m.group(1)).exists() else str(key_file), script)
            expected, pattern = None, False
            if index + 1 < len(blocks) and blocks[index + 1].lang == "text":
                following = blocks[index + 1]
                expected = [line.rstrip() for line in following.text.splitlines()]
                while expected and not expected[-1]:
                    expected.pop()
                pattern = "pattern" in following.attrs
            ran += 1
            print(f"== {block.where()}", flush=True)
            for line in block.text.rstrip("\n").splitlines():
                print(f"   $ {line}")
            before = tree_state()
            start = time.monotonic()
            try:
                done = subprocess.run(["bash", "-c", "set -euo pipefail\n" + script], cwd=ROOT,
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, errors="replace", timeout=timeout)
            except subprocess.TimeoutExpired:
                failures.append(f"{block.where()}: still running after {timeout} s")
                continue
            seconds = time.monotonic() - start
            out = done.stdout.splitlines()
            problem = None
            if done.returncode != 0:
                problem = f"exit status {done.returncode}"
            elif expected is not None:
                problem = compare(expected, out, pattern)
            if problem:
                failures.append(f"{block.where()}: {problem}")
                print(f"-- {block.where()}: FAILED ({problem}) after {seconds:.0f} s")
                print("-- standard output, last 40 lines:\n" + "\n".join(out[-40:]))
                print("-- standard error, last 40 lines:\n" +
                      "\n".join(done.stderr.splitlines()[-40:]))
            else:
                print(f"-- {block.where()}: ok in {seconds:.0f} s")
            after = tree_state()
            if after is not None and before is not None:
                changed = sorted(set(after) - set(before))
                tracked = [p for p in changed if not p.startswith("??")]
                if tracked:
                    failures.append(f"{block.where()}: changed files of the source tree: "
                                    + ", ".join(p[3:] for p in tracked))
                elif changed:
                    print(f"-- {block.where()}: note: left in the source tree: "
                          + ", ".join(p[3:] for p in changed))
    print(f"-- {ran} blocks run, {skipped} marked no-ci")
    return failures


def compare(expected, out, pattern):
    got = [line.rstrip() for line in out]
    while got and not got[-1]:
        got.pop()
    if len(got) < len(expected):
        return f"printed {len(got)} lines where the text block after it shows {len(expected)}"
    tail = got[len(got) - len(expected):]
    for n, (want, line) in enumerate(zip(expected, tail), 1):
        ok = re.fullmatch(want, line) is not None if pattern else want == line
        if not ok:
            kind = "pattern" if pattern else "line"
            return f"output line {n} of {len(expected)} is {line!r}; the {kind} shown is {want!r}"
    return None


def check_quick_start_packages(paths):
    """The README's install line is the list tools/install-packages keeps for
    the quick start (its build purpose), package for package."""
    readme = ROOT / "README.md"
    if readme not in [p.resolve() for p in paths]:
        return []
    blocks, _ = read_page(readme)
    lines = [(b, line) for b in blocks if b.lang == "sh"
             for line in b.text.splitlines() if "apt-get install" in line]
    if not lines:
        return ["README.md: no apt-get install line for the quick start"]
    block, line = lines[0]
    shown = set(line.split("apt-get install", 1)[1].split()) - {"-y", "--no-install-recommends"}
    listed = subprocess.run([str(ROOT / "tools/install-packages"), "--list", "build"],
                            stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    if shown != set(listed):
        return [f"{block.where()}: the quick start installs {' '.join(sorted(shown))}, "
                f"tools/install-packages --list build gives {' '.join(sorted(listed))}"]
    return []


def tree_state():
    """`git status` of the source tree, or None outside a git checkout."""
    try:
        done = subprocess.run(["git", "status", "--porcelain", "--untracked-files=normal"],
                              cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return done.stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--links", action="store_true", help="check the links only")
    what.add_argument("--commands", action="store_true", help="run the commands only")
    parser.add_argument("--timeout", type=int, default=3600, help="seconds a block may take")
    parser.add_argument("pages", nargs="*", help="pages to check (default: all)")
    args = parser.parse_args()
    if os.environ.get("PZORVIX_DOCS_RUNNING") and not args.links:
        sys.exit("check_docs.py: started by a documented command it runs; a block that runs "
                 "the commands' test must be marked no-ci")
    paths = pages(args.pages)
    for path in paths:
        if not path.is_file():
            sys.exit(f"check_docs.py: no page {path}")
    failures = []
    if not args.commands:
        failures += check_links(paths)
        failures += check_quick_start_packages(paths)
    if not args.links:
        failures += run_commands(paths, args.timeout)
    for failure in failures:
        print(f"FAIL {failure}")
    if failures:
        sys.exit(1)
    print("-- all documented commands and links check")


if __name__ == "__main__":
    main()
