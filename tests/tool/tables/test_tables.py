"""pzorvix decode against the case tables every PzOrvix reader runs.

Every row of tests/data/token_cases.tsv, key_ring_cases.tsv, line_cases.tsv
and key_file_cases.tsv, through the real tool: the environment gives it as
PZORVIX_TOOL (a command line, possibly an emulator and the tool) and the
tables' folder as PZORVIX_TABLES.
"""

import json
import os
import re
import shlex
import subprocess
import time
from pathlib import Path

import pytest

TOOL = shlex.split(os.environ["PZORVIX_TOOL"])
TABLES = Path(os.environ["PZORVIX_TABLES"])
FIPS_KEY = "000102030405060708090a0b0c0d0e0f"


def read_table(name):
    """The header comments and the rows (dicts by column name) of a table."""
    comments, rows, header = [], [], None
    for line in (TABLES / name).read_text(encoding="utf-8").split("\n"):
        if line.startswith("#"):
            comments.append(line[1:].strip())
            continue
        if not line:
            continue
        fields = line.split("\t")
        if header is None:
            header = fields
            continue
        assert len(fields) == len(header), line
        rows.append(dict(zip(header, fields)))
    assert rows, f"{name} has no rows"
    return comments, rows


def unescape(text, braces=None):
    """The bytes of a table cell: \\n \\r \\t \\f \\v \\\\ \\xhh, and {NAME} or
    {A*N} from `braces` where the table has them."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            n = text[i + 1]
            if n == "x":
                out.append(int(text[i + 2 : i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "f": b"\f", "v": b"\v", "\\": b"\\"}[n]
            i += 2
            continue
        if c == "{" and braces is not None:
            end = text.index("}", i)
            name = text[i + 1 : end]
            if "*" in name:
                byte, count = name.split("*")
                out += byte.encode() * int(count)
            else:
                out += braces[name]
            i = end + 1
            continue
        out += c.encode()
        i += 1
    return bytes(out)


def run(args, stdin=b""):
    return subprocess.run(TOOL + args, input=stdin, capture_output=True, timeout=120, check=False)


def json_lines(out):
    return [json.loads(line) for line in out.decode().split("\n") if line]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Key files by name: the ring table's keys and FIPS (the other tables')."""
    folder = tmp_path_factory.mktemp("keys")
    comments, _ = read_table("key_ring_cases.tsv")
    named = {"FIPS": FIPS_KEY}
    for comment in comments:
        match = re.fullmatch(r"(K\d+): ([0-9a-f]{32})", comment)
        if match:
            named[match.group(1)] = match.group(2)
    assert len(named) > 2, "the ring table names no keys"
    paths = {}
    for name, hex_key in named.items():
        path = folder / f"{name}.key"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, hex_key.encode() + b"\n")
        os.close(fd)
        paths[name] = str(path)
    return paths


def key_id(path):
    done = run(["key-id", "--key-file", path])
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip()


# --- key rings ---------------------------------------------------------------

RING_ROWS = read_table("key_ring_cases.tsv")[1]


@pytest.mark.parametrize("row", RING_ROWS, ids=lambda r: f"{r['ring']} {r['expect']} {r['token'][:8]}")
def test_every_ring_case(row, keys):
    ring = row["ring"].split(",")
    args = ["decode"]
    for name in ring:
        args += ["--key-file", keys[name]]
    if row["expect"] != "-":
        args += ["--expect", row["expect"]]
    token = row["token"]
    as_argument = run(args + ["--json", token])
    as_line = run(args + ["--json"], token.encode() + b"\n")
    plain = run(args + [token])
    outcome = row["outcome"].split(" ")
    for done, where in ((as_argument, "argument"), (as_line, "line")):
        (record,) = json_lines(done.stdout)
        assert record[where] == 1
        assert done.stderr == b""
        if outcome[0] == "ok":
            assert done.returncode == 0
            _, kid, nonce, serial_hex = outcome
            assert record["key_id"] == kid
            assert record["nonce"] == int(nonce)
            assert record["hex"] == serial_hex
        else:
            assert done.returncode == 1
            assert record["code"] == row["code"]
            assert "key_id" not in record and "hex" not in record
    if outcome[0] == "ok":
        assert plain.returncode == 0
        fields = plain.stdout.decode().rstrip("\n").split("\t")
        # The key id is a fourth column with a ring only.
        assert len(fields) == (4 if len(ring) > 1 else 3)
        assert fields[0] == outcome[2]
        if len(ring) > 1:
            assert fields[3] == outcome[1]
    else:
        assert plain.returncode == 1 and plain.stdout == b""
        if row["code"] == "ERR_TOKEN_KEY":
            assert plain.stderr == b"pzorvix: argument 1: token no key gives a serial of the expected form\n"


def test_ring_key_ids_are_those_of_key_id(keys):
    """The ids in the table are what key-id prints for the same keys."""
    comments, rows = read_table("key_ring_cases.tsv")
    ids = {row["outcome"].split(" ")[1] for row in rows if row["outcome"].startswith("ok")}
    assert ids <= {key_id(path) for path in keys.values()}


def test_a_wrong_single_key_with_expect_text_is_refused(keys):
    token = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"  # under FIPS
    right = run(["decode", "--expect", "text", "--key-file", keys["FIPS"], token])
    assert right.returncode == 0 and right.stdout == b"38\ttext\tSN-0001\n"
    wrong = run(["decode", "--expect", "text", "--key-file", keys["K2"], "--json", token])
    assert wrong.returncode == 1
    assert json_lines(wrong.stdout) == [
        {"argument": 1, "error": "no key gives a serial of the expected form", "code": "ERR_TOKEN_KEY"}
    ]


@pytest.mark.parametrize(
    "expect, says",
    [
        ("none", "--expect takes text, text:RE or hex:RE"),
        ("TEXT", "--expect takes text, text:RE or hex:RE"),
        ("text:(", "the regular expression does not compile"),
        ("hex:[", "the regular expression does not compile"),
    ],
)
def test_a_form_check_that_is_not_one_is_a_usage_error(expect, says, keys):
    done = run(["decode", "--key-file", keys["K1"], "--key-file", keys["K2"], "--expect", expect, "x"])
    assert done.returncode == 2 and done.stdout == b""
    assert says in done.stderr.decode()


def test_a_pattern_must_match_the_whole_form(keys):
    token = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"  # SN-0001
    for expect, ok in [("text:SN-0001", True), ("text:SN-00", False), ("text:N-0001", False),
                       ("text:SN-0001|x", True), ("text:x|SN", False),
                       ("hex:534e2d30303031(00)*", True), ("hex:534e", False)]:
        done = run(["decode", "--key-file", keys["FIPS"], "--expect", expect, token])
        assert (done.returncode == 0) == ok, expect


def test_the_same_key_twice_is_refused(keys, tmp_path):
    copy = tmp_path / "copy.key"
    copy.write_bytes(Path(keys["K1"]).read_bytes())
    copy.chmod(0o600)
    done = run(["decode", "--key-file", keys["K1"], "--key-file", str(copy), "x"])
    assert done.returncode == 2
    assert "holds the same key as key file" in done.stderr.decode()


# --- lines -------------------------------------------------------------------

LINE_COMMENTS, LINE_ROWS = read_table("line_cases.tsv")


def line_braces():
    text = " ".join(LINE_COMMENTS)
    braces = {}
    for name, token in re.findall(r"\{([A-Z])\} is\s+([A-Za-z0-9+/]{64})", text):
        braces[name] = token.encode()
    assert set(braces) >= {"T", "U"}, text
    return braces


@pytest.mark.parametrize("row", LINE_ROWS, ids=lambda r: r["input"][:40])
def test_every_line_case(row, keys):
    stdin = unescape(row["input"], line_braces())
    expected = [] if row["records"] == "-" else row["records"].split(" ")
    done = run(["decode", "--json", "--key-file", keys["FIPS"]], stdin)
    got = []
    for record in json_lines(done.stdout):
        if "code" in record:
            got.append(f"{record['line']}:{record['code']}")
        else:
            got.append(f"{record['line']}:{record['nonce']}:{record['text']}")
    assert got == expected
    failed = any(not re.fullmatch(r"\d+:\d+:.*", r) for r in expected)
    assert done.returncode == (1 if failed else 0)
    assert done.stderr == b""
    # Plain output: the same records, results on standard output and
    # errors on standard error, each naming its line.
    plain = run(["decode", "--key-file", keys["FIPS"]], stdin)
    assert plain.returncode == done.returncode
    results = [r for r in expected if re.fullmatch(r"\d+:\d+:.*", r)]
    assert [f"{n}\ttext\t{t}" for _, n, t in (r.split(":", 2) for r in results)] == \
        plain.stdout.decode().split("\n")[:-1]
    errors = [int(r.split(":")[0]) for r in expected if r not in results]
    assert [int(m) for m in re.findall(rb"^pzorvix: line (\d+): ", plain.stderr, re.M)] == errors


def proc_field(pid, name, field):
    for line in Path(f"/proc/{pid}/{name}").read_text().split("\n"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/{name}")


def peak_kilobytes(args, stdin_writer):
    """Runs the tool with standard input from a pipe that `stdin_writer`
    fills; returns its status, output, errors and peak resident size in kB.
    The peak is the high-water mark of the tool's own memory, read once it
    has read all its input and waits for more (a child's rusage would count
    the memory of this process it was forked from)."""
    process = subprocess.Popen(TOOL + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    start = proc_field(process.pid, "io", "rchar")
    written = stdin_writer(process.stdin)
    process.stdin.flush()
    deadline = time.monotonic() + 60
    while proc_field(process.pid, "io", "rchar") < start + written:
        assert time.monotonic() < deadline, "the tool did not read its input"
        time.sleep(0.01)
    peak = proc_field(process.pid, "status", "VmHWM")
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err, peak


def test_a_100_megabyte_line_takes_no_more_memory_than_a_short_one(keys):
    ring = ["decode", "--json", "--key-file", keys["K4"], "--key-file", keys["K2"],
            "--key-file", keys["FIPS"]]
    token = b"0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"
    chunk = b"A" * (1 << 20)
    peaks = []
    for megabytes in (1, 100):
        def line(pipe, megabytes=megabytes):
            pipe.write(token + b"\n")
            for _ in range(megabytes):
                pipe.write(chunk)
            pipe.write(b"\n" + token + b"\n")
            return 2 * (len(token) + 1) + megabytes * len(chunk) + 1

        status, out, err, peak = peak_kilobytes(ring, line)
        assert status == 1 and err == b""
        assert [r.get("code") for r in json_lines(out)] == [None, "ERR_TOKEN_LINE_TOO_LONG", None]
        peaks.append(peak)
    assert peaks[1] < peaks[0] + 4 * 1024, f"peak resident kB: {peaks[0]} for 1 MB, {peaks[1]} for 100 MB"


# --- tokens ------------------------------------------------------------------

TOKEN_ROWS = read_table("token_cases.tsv")[1]


@pytest.mark.parametrize("row", TOKEN_ROWS, ids=lambda r: r["token"][:20])
def test_every_token_case_as_a_line(row, keys):
    """As a line of standard input (the argument form runs in the C++
    suite): the same result, or the same reason and code, under a ring of
    one key and --expect hex:.* (which every field passes)."""
    token = unescape(row["token"])
    done = run(["decode", "--json", "--expect", "hex:.*", "--key-file", keys["FIPS"]], token + b"\n")
    (record,) = json_lines(done.stdout)
    assert record["line"] == 1
    if row["kind"] == "ok":
        nonce, serial_hex = row["expect"].split(" ")
        assert done.returncode == 0
        assert (record["nonce"], record["hex"], record["key_id"]) == (int(nonce), serial_hex, "C6A13B")
    else:
        assert done.returncode == 1
        code = row["code"]
        # A line is never longer than a line may be: such a token is the
        # line's error, with the same reason.
        if code == "ERR_TOKEN_LENGTH" and len(token) > 1024:
            code = "ERR_TOKEN_LINE_TOO_LONG"
        assert (record["error"], record["code"]) == (row["expect"], code)


# --- key files ---------------------------------------------------------------

KEY_FILE_ROWS = read_table("key_file_cases.tsv")[1]


def make_key_file_case(row, folder):
    path = folder / "case.key"
    kind = row["kind"]
    content = unescape(row["content"])
    if row["size"] != "-":
        content += b" " * (int(row["size"]) - len(content))
    if kind in ("file", "symlink"):
        target = folder / "target.key" if kind == "symlink" else path
        target.write_bytes(content)
        target.chmod(int(row["mode"], 8))
        if kind == "symlink":
            path.symlink_to(target)
    elif kind == "directory":
        path.mkdir()
        path.chmod(int(row["mode"], 8))
    elif kind == "fifo":
        os.mkfifo(path, int(row["mode"], 8))
    elif kind == "device":
        return "/dev/null"
    else:
        assert kind == "missing", kind
    return str(path)


@pytest.mark.parametrize("row", KEY_FILE_ROWS, ids=lambda r: r["name"])
def test_every_key_file_case_in_json(row, tmp_path):
    path = make_key_file_case(row, tmp_path)
    token = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"
    done = run(["decode", "--json", "--key-file", path, token])
    warned = b"is accessible by group or others" in done.stderr
    assert warned == (row["warns"] == "yes")
    (record,) = json_lines(done.stdout)
    if row["outcome"] == "ok":
        assert done.returncode == 0
        assert record["key_id"] == "C6A13B"
    else:
        assert done.returncode == 2
        assert record["code"] == row["code"] and record["key_file"] == path
        # The same message on standard error, as without --json.
        assert f"pzorvix: {record['error']}\n".encode() in done.stderr
        assert record["error"].startswith(f"key file '{path}': ")


# --- codes -------------------------------------------------------------------

def test_help_lists_every_code_the_tables_give():
    codes = {"ERR_TOKEN_KEY", "ERR_TOKEN_LINE_TOO_LONG", "ERR_KEY_FILE_UNREADABLE"}
    for name in ("token_cases.tsv", "key_ring_cases.tsv", "key_file_cases.tsv"):
        codes |= {row["code"] for row in read_table(name)[1] if row["code"] != "-"}
    for row in LINE_ROWS:
        codes |= set(re.findall(r"ERR_[A-Z_]+", row["records"]))
    for args in (["--help"], ["decode", "--help"]):
        done = run(args)
        assert done.returncode == 0
        listed = set(re.findall(r"^  (ERR_[A-Z_]+)  ", done.stdout.decode(), re.M))
        assert listed == codes, args


# --- batches -------------------------------------------------------------------
# The same rows, many to a run: cheap enough to repeat on emulated CPU models
# and under Valgrind (tool_tables_memcheck), where each run's status is also
# what says that memcheck found nothing.


def status_of(outcomes_ok):
    return 0 if all(outcomes_ok) else 1


def test_batch_every_token_row_in_one_run(keys):
    rows = [row for row in TOKEN_ROWS if len(unescape(row["token"])) <= 1024]
    stdin = b"".join(unescape(row["token"]) + b"\n" for row in rows)
    done = run(["decode", "--json", "--key-file", keys["FIPS"]], stdin)
    assert done.returncode == status_of(row["kind"] == "ok" for row in rows)
    assert done.stderr == b""
    records = json_lines(done.stdout)
    assert len(records) == len(rows)
    for number, (row, record) in enumerate(zip(rows, records), 1):
        assert record["line"] == number
        if row["kind"] == "ok":
            assert [record["nonce"], record["hex"]] == [int(x) if i == 0 else x for i, x in
                                                        enumerate(row["expect"].split(" "))], row
        else:
            assert (record["error"], record["code"]) == (row["expect"], row["code"]), row


def test_batch_every_ring_row_one_run_per_ring(keys):
    groups = {}
    for row in RING_ROWS:
        groups.setdefault((row["ring"], row["expect"]), []).append(row)
    for (ring, expect), rows in groups.items():
        args = ["decode", "--json"]
        for name in ring.split(","):
            args += ["--key-file", keys[name]]
        if expect != "-":
            args += ["--expect", expect]
        done = run(args, b"".join(row["token"].encode() + b"\n" for row in rows))
        assert done.returncode == status_of(row["outcome"].startswith("ok") for row in rows)
        assert done.stderr == b""
        for row, record in zip(rows, json_lines(done.stdout), strict=True):
            outcome = row["outcome"].split(" ")
            if outcome[0] == "ok":
                assert [record["key_id"], str(record["nonce"]), record["hex"]] == outcome[1:], row
            else:
                assert record["code"] == row["code"], row


def test_batch_every_token_row_as_arguments(keys):
    """Every row as an argument of one run (the table has no token that
    cannot be one), in the plain form with --hex and in JSON: what the C++
    suite checks one run a row."""
    rows = TOKEN_ROWS
    tokens = [unescape(row["token"]) for row in rows]
    status = status_of(row["kind"] == "ok" for row in rows)
    plain = run(["decode", "--hex", "--key-file", keys["FIPS"]] + tokens)
    assert plain.returncode == status
    results = [row["expect"].split(" ") for row in rows if row["kind"] == "ok"]
    assert plain.stdout.decode().split("\n")[:-1] == [f"{nonce}\thex\t{hex_}" for nonce, hex_ in results]
    errors = [f"pzorvix: argument {number}: token {row['expect']}"
              for number, row in enumerate(rows, 1) if row["kind"] != "ok"]
    assert plain.stderr.decode().split("\n")[:-1] == errors
    done = run(["decode", "--json", "--key-file", keys["FIPS"]] + tokens)
    assert done.returncode == status
    assert done.stderr == b""
    records = json_lines(done.stdout)
    assert len(records) == len(rows)
    for number, (row, record) in enumerate(zip(rows, records), 1):
        assert record["argument"] == number, row
        if row["kind"] == "ok":
            nonce, serial_hex = row["expect"].split(" ")
            assert (record["nonce"], record["hex"], record["key_id"]) == (int(nonce), serial_hex, "C6A13B"), row
        else:
            assert (record["error"], record["code"]) == (row["expect"], row["code"]), row
