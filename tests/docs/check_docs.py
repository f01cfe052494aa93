#!/usr/bin/env python3
"""Runs and compiles what README.md and docs/*.md show, and checks their links.

The pages follow one convention for fenced blocks (the word after the fence
is the language; the words after it, which GitHub does not show, say how the
block is checked):

  ```sh            a command a reader is meant to run. It is run by bash
                   (`set -euo pipefail` first) from the repository root, each
                   block on its own, in the order of the pages (README.md,
                   then docs/*.md by name).
  ```sh ci-tree    workflows that .ci/run runs, as written, before this check
                   (`cmake --workflow --preset NAME`, one a line): not run
                   again. The check requires that .ci/run runs each, and that
                   build/NAME holds a configured tree whose last test run,
                   after its configure, completed, and that no test run since
                   the configure failed (CTest's LastTestsFailed.log).
  ```sh no-ci      a command that must not run here: package installs,
                   `dpkg -i`, installs outside the build tree, the full
                   benchmark runs. Shown, never run. `no-ci` marks a block of
                   any other language the same way (a batch file for MSVC).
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
                   trailing white space aside. Any other text block is an
                   illustration (a format, a file's lines): it must not begin
                   like a command or a program.
  ```text pattern  the same, each line a Python regular expression that the
                   whole output line must match: for what depends on the
                   clock, such as the nonce (`[0-9]{1,5}\\ttext\\tSN-0001`).

Code in the other languages is compiled, against the sources and the build
trees that CI made; a fragment is set into a frame from tests/docs/frames/
(FRAME, or the language's default), in place of its @BLOCK@ line:

  ```c             compiled with -Wall -Wextra -Werror against include/ and
                   build/release; a program with main() is linked to
                   build/release's module and run, and must exit with 0.
  ```c windows     compiled for Windows with x86_64-w64-mingw32-gcc.
  ```go            built with the reader in readers/go (frames/go.go: the
                   fragment is the body of a function given token and file).
  ```java          compiled with javac against build/ci's reader jar
                   (frames/Snippet.java; the fragment's imports go on top).
  ```python        compiled by python3 (syntax).
  ```js            checked by node --check as an ES module (syntax).
  ```cmake         configured as a project's CMakeLists.txt (frames/cmake.txt)
                   that finds build/release/installed, then built.

Links: every relative link and #anchor in those pages must name a file of
the repository and, for a page, one of its headings as GitHub makes anchors
of them; every page in docs/ must be linked from README.md. With the links,
README.md's first `apt-get install` line must install what
`tools/install-packages --list build` lists, no more and no less.

With the commands, for all the pages: the lists that docs/readers.md keeps
and the tool's --help repeats, the error codes (those of tokens and key
files, each way) and the key file's bounds, must agree, and the tables in
tests/data may use no code the page does not list.

A failure names the page and line of its block or link. The commands reuse
the build trees that earlier blocks, or .ci/run, made under build/.

  tests/docs/check_docs.py [--links | --commands] [PAGE...]

Without PAGE, every page. CTest runs the link check as docs_links (label
docs) in every native test build, and the commands and code as
docs_commands where PZORVIX_DOCS_COMMANDS is on (the docs preset: ctest
--preset docs); docs_checker holds this script to pages/good.md and
pages/bad.md.
"""

import argparse
import json
import shutil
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

# The trees the code blocks are compiled against (code_c, code_cmake and
# code_java below).
CODE_TREES = {"release", "ci"}


def waited_for(block, text):
    """Under .ci/run, which starts this check once the steps that it names in
    PZORVIX_DOCS_AFTER have passed: each workflow tree the block names, by
    its preset's name, is one of those steps'."""
    after = os.environ.get("PZORVIX_DOCS_AFTER")
    if after is None:
        return []
    named = set(re.findall(r"[\w.-]+", text)) & (ci_workflows() - {"docs"})
    return [f"{block.where()}: it uses build/{name}, which .ci/run's docs step does not "
            f"wait for (its AFTER list)" for name in sorted(named - set(after.split()))]


def run_commands(paths, timeout):
    failures = []
    key_file = ROOT / "build" / "docs-key" / "test.key"
    key_file.parent.mkdir(parents=True, exist_ok=True)
    # Written beside it and renamed into place, owner-only from its first
    # byte: the checks of other build trees may be reading it meanwhile.
    draft = key_file.with_name(f"{key_file.name}.{os.getpid()}")
    draft.unlink(missing_ok=True)
    fd = os.open(draft, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(TEST_KEY)
    os.replace(draft, key_file)
    # The commands write into build/ only: Python, which the pages run on the
    # readers' sources, writes no bytecode beside them.
    env = dict(os.environ, PZORVIX_DOCS_RUNNING="1", PYTHONDONTWRITEBYTECODE="1")
    counts = {"run": 0, "ci-tree": 0, "code": 0, "no-ci": 0}
    for path in paths:
        blocks, _ = read_page(path)
        outputs = set()
        for index, block in enumerate(blocks):
            if block.lang == "sh" and index + 1 < len(blocks) and blocks[index + 1].lang == "text":
                outputs.add(index + 1)
        for index, block in enumerate(blocks):
            if "no-ci" in block.attrs:
                counts["no-ci"] += 1
                unknown = [a for a in block.attrs if a != "no-ci" and not
                           (block.lang == "sh" and a.startswith("procedure="))]
                if unknown:
                    failures.append(f"{block.where()}: unknown marker '{unknown[0]}' "
                                    f"on a no-ci block")
                continue
            if block.lang == "text":
                if index not in outputs:
                    failures += check_illustration(block)
                continue
            if block.lang == "sh" and "ci-tree" in block.attrs:
                counts["ci-tree"] += 1
                failures += waited_for(block, block.text)
                failures += check_ci_tree(block)
                continue
            if block.lang in CODE:
                counts["code"] += 1
                failures += waited_for(block, " ".join(CODE_TREES))
                print(f"== {block.where()}: {block.lang} {' '.join(block.attrs)}".rstrip(),
                      flush=True)
                problem = CODE[block.lang](block, env)
                if problem:
                    failures.append(f"{block.where()}: {problem}")
                    print(f"-- {block.where()}: FAILED\n{problem}")
                else:
                    print(f"-- {block.where()}: ok")
                continue
            if block.lang != "sh":
                failures.append(f"{block.where()}: a ```{block.lang} block that nothing checks: "
                                "mark it no-ci (shown only) or text (an illustration)")
                continue
            script = block.text
            for attr in block.attrs:
                if attr.startswith("key="):
                    script = script.replace(attr[4:], str(key_file))
                else:
                    failures.append(f"{block.where()}: unknown marker '{attr}' on a sh block")
            script = KEY_PATH.sub(
                lambda m: m.group(0) if Path(m.group(1)).exists() else str(key_file), script)
            expected, pattern = None, False
            if index + 1 in outputs:
                following = blocks[index + 1]
                expected = [line.rstrip() for line in following.text.splitlines()]
                while expected and not expected[-1]:
                    expected.pop()
                pattern = "pattern" in following.attrs
            counts["run"] += 1
            failures += waited_for(block, script)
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
    print(f"-- {counts['run']} blocks run, {counts['ci-tree']} trees of .ci/run checked, "
          f"{counts['code']} code blocks compiled, {counts['no-ci']} marked no-ci")
    return failures


# --- build trees that .ci/run made ------------------------------------------

WORKFLOW = re.compile(r"cmake --workflow (?:--fresh )?--preset (\S+)")
TEST_START = re.compile(r"^(\d+)/(\d+) Testing: ")


def ci_workflows():
    """The workflow presets .ci/run runs, a loop's `"linux-$arch"` expanded."""
    text = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    loops = dict(re.findall(r"^\s*for (\w+) in ([^;]+); do", text, re.M))
    names = set()
    for line in text.splitlines():
        if line.lstrip().startswith("#"):
            continue
        for word in WORKFLOW.findall(line):
            word = word.strip('"')
            m = re.search(r"\$\{?(\w+)\}?", word)
            if m and m.group(1) in loops:
                names.update(word.replace(m.group(0), v) for v in loops[m.group(1)].split())
            else:
                names.add(word)
    return names


def check_ci_tree(block):
    """A ci-tree block: each workflow it shows is one .ci/run runs, and its tree
    exists, configured, with a completed last test run that failed nothing."""
    failures = []
    presets = json.loads((ROOT / "CMakePresets.json").read_text(encoding="utf-8"))
    workflows = {w["name"] for w in presets.get("workflowPresets", [])}
    ran = ci_workflows()
    print(f"== {block.where()}: trees of .ci/run", flush=True)
    for line in block.text.splitlines():
        command = line.split("#", 1)[0].strip()
        if not command:
            continue
        m = re.fullmatch(r"cmake --workflow (?:--fresh )?--preset ([\w.-]+)", command)
        if not m:
            failures.append(f"{block.where()}: a ci-tree block shows workflows only, "
                            f"not {command!r}")
            continue
        name = m.group(1)
        if name not in workflows:
            failures.append(f"{block.where()}: no workflow preset {name}")
            continue
        if name not in ran:
            failures.append(f"{block.where()}: .ci/run does not run the {name} workflow")
            continue
        problem = tree_tested(ROOT / "build" / name)
        if problem:
            failures.append(f"{block.where()}: build/{name}: {problem} (run `cmake --workflow "
                            f"--preset {name}` first: .ci/run does, before this check)")
        else:
            print(f"   build/{name}: configured and tested, no test failed since")
    return failures


def tree_tested(tree):
    cache = tree / "CMakeCache.txt"
    log = tree / "Testing" / "Temporary" / "LastTest.log"
    if not cache.is_file():
        return "not configured"
    if not log.is_file():
        return "no test run"
    if log.stat().st_mtime < cache.stat().st_mtime:
        return "configured again after its last test run"
    # CTest leaves this file after a run that passes; newer than the
    # configure, it tells of a failure since.
    failed = log.parent / "LastTestsFailed.log"
    if failed.is_file() and failed.stat().st_mtime >= cache.stat().st_mtime:
        return "a test run since its configure failed (" + ", ".join(
            failed.read_text(encoding="utf-8", errors="replace").split()[:3]) + ")"
    lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
    started = [TEST_START.match(line) for line in lines]
    started = [m for m in started if m]
    if not started or not any(line.startswith("End testing:") for line in lines):
        return "its last test run did not complete"
    total = int(started[0].group(2))
    if len(started) > total:
        return f"its last test run started {len(started)} of {total} tests"
    outcomes = [line for line in lines if re.match(r"^Test (Passed|Failed|Not Run)", line)]
    bad = [line for line in outcomes if not line.startswith("Test Passed")]
    if bad:
        return f"its last test run has {len(bad)} not passed ({bad[0]})"
    return None


# --- code in other languages -------------------------------------------------

FRAMES = Path(__file__).resolve().parent / "frames"
SNIPPETS = ROOT / "build" / "docs-snippets"
# A text block that is an illustration must not be a command or a program.
LOOKS_LIKE_CODE = re.compile(
    r"^(\$ |# ?(include|define)\b|(cmake|ctest|cpack|build/|tools/|\./|sudo |apt-get |"
    r"import |from \S+ import |def |int main|package |func |public class |const |let ))")


def check_illustration(block):
    first = next((line for line in block.text.splitlines() if line.strip()), "")
    if LOOKS_LIKE_CODE.match(first.lstrip()):
        return [f"{block.where()}: a text block that is not a command's output begins like "
                f"code ({first.strip()!r}): give it its language"]
    return []


def framed(block, frame_name, default):
    name = next((a[6:] for a in block.attrs if a.startswith("frame=")), default)
    frame = (FRAMES / name).read_text(encoding="utf-8")
    if "@BLOCK@" not in frame:
        raise SystemExit(f"{FRAMES / name}: no @BLOCK@ line")
    return frame.replace("@BLOCK@", block.text.rstrip("\n"))


def scratch(block):
    d = SNIPPETS / (block.page.replace("/", "_").replace(".md", "") + f"_{block.line}")
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    return d


def run_tool(argv, cwd, env, timeout=600):
    try:
        done = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=timeout)
    except FileNotFoundError:
        return f"{argv[0]} is not installed"
    except subprocess.TimeoutExpired:
        return f"{argv[0]}: still running after {timeout} s"
    if done.returncode != 0:
        return f"{' '.join(map(str, argv))}: exit status {done.returncode}\n{done.stdout[-4000:]}"
    return None


def code_c(block, env):
    d = scratch(block)
    source = d / "snippet.c"
    source.write_text(block.text)
    flags = ["-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
             f"-I{ROOT / 'include'}", f"-I{ROOT / 'build/release/include'}"]
    if "windows" in block.attrs:
        return run_tool(["x86_64-w64-mingw32-gcc", *flags, "-c", str(source), "-o",
                         str(d / "snippet.o")], d, env)
    if not re.search(r"\bmain\s*\(", block.text):
        return run_tool(["cc", *flags, "-fsyntax-only", str(source)], d, env)
    lib = ROOT / "build" / "release" / "bin"
    problem = run_tool(["cc", *flags, str(source), f"-L{lib}", "-lPzOrvix",
                        f"-Wl,-rpath,{lib}", "-o", str(d / "snippet")], d, env)
    return problem or run_tool([str(d / "snippet")], d, env)


def code_go(block, env):
    d = scratch(block)
    (d / "main.go").write_text(framed(block, None, "go.go"))
    (d / "go.mod").write_text("module snippet\n\ngo 1.19\n\nrequire pzorvix v0.0.0\n\n"
                              f"replace pzorvix => {ROOT / 'readers' / 'go'}\n")
    go_env = dict(env, GOPROXY="off", GOFLAGS="-mod=mod",
                  GOCACHE=str(ROOT / "build" / "go-cache"))
    return (run_tool(["go", "vet", "."], d, go_env)
            or run_tool(["go", "build", "-o", str(d / "snippet"), "."], d, go_env))


def code_java(block, env):
    d = scratch(block)
    lines = block.text.splitlines(keepends=True)
    imports = "".join(line for line in lines if line.startswith("import "))
    body = "".join(line for line in lines if not line.startswith("import "))
    frame = (FRAMES / "Snippet.java").read_text(encoding="utf-8")
    (d / "Snippet.java").write_text(
        frame.replace("@IMPORTS@", imports.rstrip("\n")).replace("@BLOCK@", body.rstrip("\n")))
    jar = ROOT / "build" / "ci" / "readers" / "java" / "pzorvix-reader.jar"
    if not jar.is_file():
        return f"no {jar.relative_to(ROOT)}: the ci workflow makes it"
    return run_tool(["javac", "-Xlint:all", "-Werror", "-cp", str(jar), "-d", str(d / "classes"),
                     str(d / "Snippet.java")], d, env)


def code_python(block, env):
    try:
        compile(block.text, block.where(), "exec")
    except SyntaxError as error:
        return f"python: {error}"
    return None


def code_js(block, env):
    d = scratch(block)
    (d / "snippet.mjs").write_text(block.text)
    return run_tool(["node", "--check", str(d / "snippet.mjs")], d, env)


def code_cmake(block, env):
    d = scratch(block)
    (d / "CMakeLists.txt").write_text(framed(block, None, "cmake.txt"))
    (d / "app.c").write_text((FRAMES / "app.c").read_text(encoding="utf-8"))
    prefix = ROOT / "build" / "release" / "installed"
    return (run_tool(["cmake", "-S", str(d), "-B", str(d / "build"),
                      f"-DCMAKE_PREFIX_PATH={prefix}"], d, env)
            or run_tool(["cmake", "--build", str(d / "build")], d, env)
            or run_tool([str(d / "build" / "app")], d, env))


CODE = {"c": code_c, "go": code_go, "java": code_java, "python": code_python,
        "js": code_js, "cmake": code_cmake}


# --- lists kept in one place, and their copies --------------------------------

ERROR_CODE = re.compile(r"\bERR_[A-Z_]+[A-Z]\b")


def section(path, heading):
    """The lines of a page's section, from its heading to the next of its level."""
    lines = path.read_text(encoding="utf-8").splitlines()
    start = lines.index(heading)
    level = len(heading) - len(heading.lstrip("#"))
    end = next((i for i in range(start + 1, len(lines))
                if re.match(r"^#{1,%d} " % level, lines[i])), len(lines))
    return lines[start:end]


def check_cpu_paths():
    """docs/cpus.md's table of cipher paths is the list of the library's
    cipher implementations: each file of one in src/cipher has its row."""
    rows = "\n".join(line for line in section(ROOT / "docs" / "cpus.md", "## Cipher paths by CPU")
                     if line.startswith("|"))
    failures = []
    for impl in sorted((ROOT / "src" / "cipher").glob("aes_*.cpp")):
        if impl.name == "aes_portable.cpp":
            named = "portable" in rows
        else:
            named = f"`{impl.name}`" in rows or f"`src/cipher/{impl.name}`" in rows
        if not named:
            failures.append(f"docs/cpus.md#cipher-paths-by-cpu: no row for "
                            f"{impl.relative_to(ROOT).as_posix()}")
    return failures


def check_copies():
    """The tool's --help repeats two lists that docs/readers.md keeps: the
    error codes and the key file's bounds. The codes of the tables in
    tests/data are the page's too."""
    failures = []
    readers = ROOT / "docs" / "readers.md"
    table = {m.group(0) for line in section(readers, "## Error codes")
             if line.startswith("| `ERR_") for m in ERROR_CODE.finditer(line.split("|")[1])}
    where = "docs/readers.md#error-codes"
    for data in sorted((ROOT / "tests" / "data").glob("*.tsv")):
        used = set(ERROR_CODE.findall(data.read_text(encoding="utf-8")))
        for code in sorted(used - table):
            failures.append(f"{data.relative_to(ROOT)}: code {code} is not in {where}")
    tool = ROOT / "build" / "release" / "bin" / "pzorvix"
    done = subprocess.run([str(tool), "--help"], stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        return failures + [f"{tool.relative_to(ROOT)} --help: exit status {done.returncode}"]
    text = done.stdout
    codes_part = text.split("\nCodes:\n", 1)[1].split("\n\n", 1)[0] if "\nCodes:\n" in text else ""
    listed = set(ERROR_CODE.findall(codes_part))
    if not listed:
        failures.append("pzorvix --help: no Codes: list")
    for code in sorted(listed - table):
        failures.append(f"pzorvix --help lists {code}, which {where} does not")
    # The tool reads tokens and key files: every code of those is its own.
    for code in sorted(c for c in table - listed if c.startswith(("ERR_TOKEN_", "ERR_KEY_FILE_"))):
        failures.append(f"pzorvix --help does not list {code} of {where}")
    rules = "\n".join(section(readers, "## Key files"))
    for bound in ("32 hexadecimal digits", "4096 bytes"):
        if bound not in " ".join(text.split()) or bound not in " ".join(rules.split()):
            failures.append(f"pzorvix --help and docs/readers.md#key-files do not both say "
                            f"'{bound}'")
    print(f"-- the tool's --help: {len(listed)} codes and the key file's bounds, as "
          f"docs/readers.md has them")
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
        if not args.pages:
            failures += check_cpu_paths()
    if not args.links:
        failures += run_commands(paths, args.timeout)
        if not args.pages:
            failures += check_copies()
    for failure in failures:
        print(f"FAIL {failure}")
    if failures:
        sys.exit(1)
    print("-- all documented commands and links check")


if __name__ == "__main__":
    main()
