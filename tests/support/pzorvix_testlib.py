"""What the build's pytest checks share: their settings from the environment,
running programs, the master key's text, the key-file table, and the
MSVC-mode host that the Windows checks build.

CTest puts this directory on PYTHONPATH (pzorvix_pytest, cmake/PzOrvixPytest.cmake)
and gives each check its settings as PZORVIX_* variables; a list travels
joined by "|", which the test's ENVIRONMENT property would otherwise split.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, TypeVar


def setting(name: str, default: Optional[str] = None) -> str:
    """The setting PZORVIX_<name>; without a default it must be given."""
    value = os.environ.get("PZORVIX_" + name, default)
    if value is None:
        raise KeyError(f"PZORVIX_{name} is not set: the test runs from CTest, which sets it")
    return value


Check = TypeVar("Check")


def only_where(condition: bool) -> Callable[[Check], Optional[Check]]:
    """Keeps the decorated check only where `condition`, a fact of this
    build that the configure settled (and named in its summary where it
    left a part out): elsewhere the check does not exist, where a skip would
    let its test pass with the check unrun."""
    def decorate(check: Check) -> Optional[Check]:
        return check if condition else None
    return decorate


def setting_list(name: str) -> List[str]:
    """A list setting, its items joined by "|"; empty items dropped."""
    return [item for item in setting(name, "").split("|") if item]


def flag(name: str) -> bool:
    """A CMake boolean setting (ON, TRUE, 1, a non-empty list...)."""
    value = setting(name, "").upper()
    return not (value in ("", "0", "OFF", "FALSE", "NO", "N", "IGNORE", "NOTFOUND") or value.endswith("-NOTFOUND"))


class Result(NamedTuple):
    status: int
    out: str
    err: str

    def said(self) -> str:
        """Both streams, each run of white space one space."""
        return re.sub(r"\s+", " ", self.out + self.err)


def run(command: Sequence[str], cwd: Optional[Path] = None, timeout: Optional[float] = None,
        env: Optional[Dict[str, str]] = None) -> Result:
    """Runs a command; its line ends are kept as written (a Windows
    program's CR LF among them)."""
    done = subprocess.run([str(part) for part in command], cwd=cwd, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return Result(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))


def run_ok(command: Sequence[str], what: str, **options: object) -> Result:
    """Runs a command that must succeed."""
    result = run(command, **options)  # type: ignore[arg-type]
    assert result.status == 0, f"{what} failed ({result.status}):\n{' '.join(map(str, command))}\n" \
                               f"{result.out}{result.err}"
    return result


def fresh_directory(path: Path, owner_only: bool = False) -> Path:
    """An empty directory at `path`, removed first with whatever an earlier
    run left in it."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    if owner_only:
        path.chmod(0o700)
    return path


def installed_files(root: Path) -> List[str]:
    """Every file and link below `root`, relative to it, sorted."""
    found = []
    for directory, directories, files in os.walk(root):
        for name in files + [d for d in directories if os.path.islink(os.path.join(directory, d))]:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


# The master key's text. Nothing here prints a key: the checks report the
# files that hold one, never what they hold.

def key_text(key_file: Path) -> bytes:
    """The key in `key_file` as lower-case hex digits: its first line with a
    hex digit in it."""
    with open(key_file, "rb") as f:
        for line in f:
            if re.search(rb"[0-9A-Fa-f]", line):
                key = line.strip().lower()
                break
        else:
            key = b""
    assert re.fullmatch(rb"[0-9a-f]+", key), f"{key_file} holds no key to look for"
    return key


def c_literals(key: bytes) -> bytes:
    """The key's bytes as they would be written in C: 0x00, 0x01, ..."""
    return b", ".join(b"0x" + key[i:i + 2] for i in range(0, len(key), 2))


def file_holds(path: Path, *texts: bytes) -> bool:
    """Whether the file (a module's bytes among them) holds any of `texts`,
    in either case."""
    try:
        with open(path, "rb") as f:
            content = f.read().lower()
    except FileNotFoundError:
        return False
    return any(text in content for text in texts)


# The key-file table, tests/data/key_file_cases.tsv, which every reader of
# key files runs.

class KeyFileCase(NamedTuple):
    name: str
    kind: str
    mode: str
    content: bytes
    size: str
    outcome: str
    code: str
    warns: str
    number: int

    def make(self, directory: Path) -> Path:
        """Makes the case's file (link, directory, fifo) in `directory`."""
        path = directory / "case-{:02d}-{}.key".format(self.number, re.sub(r"[^a-z0-9]+", "-", self.name.lower()))
        if self.kind in ("file", "symlink"):
            content = self.content
            if self.size != "-":
                content += b" " * (int(self.size) - len(content))
            target = path.with_name(path.name + ".target") if self.kind == "symlink" else path
            target.write_bytes(content)
            target.chmod(int(self.mode, 8))
            if self.kind == "symlink":
                path.symlink_to(target.name)
        elif self.kind == "directory":
            path.mkdir()
        elif self.kind == "fifo":
            os.mkfifo(path, 0o600)
        elif self.kind == "device":
            path = Path("/dev/null")
        return path


def _unescape(text: str) -> bytes:
    simple = {"t": b"\t", "n": b"\n", "r": b"\r", "f": b"\f", "v": b"\v", "\\": b"\\"}
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] == "x":
                out += bytes([int(text[i + 2:i + 4], 16)])
                i += 4
            else:
                out += simple[text[i + 1]]
                i += 2
            continue
        out += text[i].encode()
        i += 1
    return bytes(out)


def key_file_cases(table: Path) -> List[KeyFileCase]:
    """The rows of the key-file table, their content unescaped."""
    cases = []
    header: Optional[List[str]] = None
    with open(table, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if header is None:
                header = fields
                continue
            row = dict(zip(header, fields))
            cases.append(KeyFileCase(row["name"], row["kind"], row["mode"], _unescape(row["content"]), row["size"],
                                     row["outcome"], row["code"], row["warns"], number))
    return cases


# The MSVC-mode host (tests/windows/msvc_host.c): built the way an MSVC
# project uses PzOrvix, without MSVC. clang in MSVC mode compiles it against
# the public header, lld-link links it against PzOrvix.lib and a kernel32.lib
# made from a .def, with its own entry point and no C runtime; it runs under
# Wine beside the DLL.

class MsvcHost(NamedTuple):
    objdump: str
    run: Result


def build_and_run_msvc_host(work: Path, include_dirs: Sequence[str], implib: str, dll: str) -> MsvcHost:
    """Builds msvc_host.exe in `work` from the PZORVIX_MSVC_* settings and
    runs it beside a copy of `dll`: objdump -p of the program, and its run."""
    bits = setting("MSVC_BITS")
    target, machine, dlltool_machine = {
        "32": ("i686-pc-windows-msvc", "x86", "i386"),
        "64": ("x86_64-pc-windows-msvc", "x64", "i386:x86-64"),
    }[bits]
    fresh_directory(work)
    # x86 callers reference the decorated stdcall names, which -k maps to
    # the plain exports; x86-64 has no decoration at all.
    definitions = Path(setting("MSVC_KERNEL32_DEF")).read_text()
    if bits != "32":
        definitions = re.sub(r"@[0-9]+", "", definitions)
    (work / "kernel32.def").write_text(definitions)
    run_ok([setting("MSVC_DLLTOOL"), "-m", dlltool_machine, "-k", "-d", work / "kernel32.def",
            "-l", work / "kernel32.lib"], "llvm-dlltool kernel32.lib")
    # No system headers: the host declares what it calls from KERNEL32, and
    # clang's own stdint.h serves the public header.
    includes = [part for directory in include_dirs for part in ("-I", directory)]
    run_ok([setting("MSVC_CLANG"), f"--target={target}", "-ffreestanding", "-fno-builtin", "-O2",
            "-Wall", "-Wextra", "-Werror", *includes, "-c", setting("MSVC_SOURCE"),
            "-o", work / "msvc_host.obj"], "clang in MSVC mode")
    run_ok([setting("MSVC_LLD_LINK"), "/nologo", f"/machine:{machine}", "/subsystem:console",
            "/entry:HostEntry", "/nodefaultlib", f"/out:{work / 'msvc_host.exe'}", work / "msvc_host.obj",
            implib, work / "kernel32.lib"], "lld-link")
    objdump = run_ok([setting("MSVC_OBJDUMP"), "-p", work / "msvc_host.exe"], "objdump -p msvc_host.exe").out
    shutil.copy(dll, work)
    return MsvcHost(objdump, run([*setting_list("EMULATOR"), work / "msvc_host.exe"], cwd=work))


def read_back(token: str, serial: str) -> Optional[str]:
    """What is wrong with reading `token` back with the build's key
    (PZORVIX_KEY_FILE) through examples/python/reader.py (PZORVIX_READER),
    or None: it must give the text `serial`."""
    result = run([sys.executable, setting("READER"), setting("KEY_FILE"), token])
    if result.status != 0 or not re.fullmatch(r"[0-9]+\ttext\t" + re.escape(serial) + r"\n", result.out):
        return f"reader.py on the token of {serial}: status {result.status}, '{result.out}' {result.err}"
    return None


def _msvc_imports_export(host: MsvcHost) -> Optional[str]:
    if not re.search(r"\tDLL Name: PzOrvix\.dll\n[^\n]*\n\t[0-9a-fA-F]+\t +[0-9]+ +PZ_Orvix_EncryptoSN\n",
                     host.objdump):
        return f"msvc_host.exe does not import PZ_Orvix_EncryptoSN from PzOrvix.dll:\n{host.objdump}"
    return None


def _msvc_token(host: MsvcHost) -> Optional[str]:
    return msvc_token_problem(host.run)


def msvc_token_problem(result: Result) -> Optional[str]:
    match = re.fullmatch(r"token ([A-Za-z0-9+/]+)\r?\n", result.out)
    if result.status != 0 or not match:
        return f"msvc_host.exe: status {result.status}, output '{result.out}' {result.err}"
    if len(match.group(1)) != 64:
        return f"msvc_host.exe: token of {len(match.group(1))} characters: {match.group(1)}"
    return None


def _msvc_reads_back(host: MsvcHost) -> Optional[str]:
    problem = msvc_token_problem(host.run)
    return problem or read_back(host.run.out.split()[1], "SN-0001")


# What the MSVC-mode host must show, each a check that returns what is
# wrong, or None: the Windows checks run each as a case of their own.
MSVC_HOST_CHECKS: List[Callable[[MsvcHost], Optional[str]]] = [
    _msvc_imports_export,  # it imports the export by its plain name from PzOrvix.dll
    _msvc_token,  # it runs under Wine and prints one token of 64 characters
    _msvc_reads_back,  # the token reads back as SN-0001 with the build's key
]
