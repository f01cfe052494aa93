#!/usr/bin/env python3
"""Speed of the Python reader beside the loop a user would write:
bench.py [--smoke] [--tokens N] [--runs R] [--lines-gib G]

Makes N tokens (1,000,000 by default) under a random key, their nonces
spread over all 32,768 values in a shuffled order, and times, each the
best of R rounds (5 by default) of all of them in turn, in this one process:

- the baseline: the loop a user writes with the cryptography package
  (base64.b64decode, a dict from the nonce block to a decryption context,
  update of the 32 bytes, the text form), its results kept in a list;
- Reader.decode(token).text over the same tokens, warm (every cipher
  cached), and the same on a ring of 3 keys with every token under the
  first;
- Reader.decode_many, its results kept in a list and discarded;
- 4 threads sharing one reader, each decoding a quarter of the tokens;
- then, in a process of its own, Reader.decode_lines over a generated
  stream of G GiB (1 by default) of lines, among them a line of 64 MiB,
  and how far the process's peak resident memory grew while reading;
- and, in another, the memory of a reader holding all 32,768 ciphers.

It prints every figure and the target it is held to, and exits 1 when one
is missed. --smoke runs a few thousand tokens and a small stream, prints
the figures and gives no verdict (what CI runs).
"""
import argparse
import base64
import gc
import os
import random
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator, List, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "src"))

import pzorvix  # noqa: E402
from cryptography import __version__ as cryptography_version  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def make_tokens(key: bytes, count: int) -> "list[str]":
    """COUNT tokens, nonce i % 32768 for the i-th, shuffled within each run
    of 32,768 (so that the first 32,768 hold every nonce once); one cipher
    call per nonce."""
    master = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    fields = [f"SN-{i:010d}".encode().ljust(32, b"\0") for i in range(count)]
    tokens = [""] * count
    for nonce in range(pzorvix.NONCES):
        members = range(nonce, count, pzorvix.NONCES)
        if not members:
            continue
        block = str(nonce).encode().ljust(16, b"\0")
        derived = Cipher(algorithms.AES(master.update(block)), modes.ECB()).encryptor()
        cipher = derived.update(b"".join(fields[i] for i in members))
        for n, i in enumerate(members):
            tokens[i] = base64.b64encode(cipher[32 * n : 32 * n + 32] + block).decode("ascii")
    rng = random.Random(1)
    for start in range(0, count, pzorvix.NONCES):
        part = tokens[start : start + pzorvix.NONCES]
        rng.shuffle(part)
        tokens[start : start + pzorvix.NONCES] = part
    return tokens


class Baseline:
    """The loop a user writes with the cryptography package, its contexts
    kept in a dict from the nonce block."""

    def __init__(self, key: bytes) -> None:
        self.master = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        self.contexts: dict = {}

    def run(self, tokens: "list[str]") -> "list[Optional[str]]":
        contexts = self.contexts
        texts = []
        for token in tokens:
            body = base64.b64decode(token)
            block = body[32:]
            context = contexts.get(block)
            if context is None:
                derived = self.master.update(block)
                context = contexts[block] = Cipher(algorithms.AES(derived), modes.ECB()).decryptor()
            head = context.update(body[:32]).rstrip(b"\0")
            texts.append(head.decode("ascii") if head.isascii() and head.decode("ascii").isprintable() else None)
        return texts


def timed(work: Callable[[], object]) -> float:
    """Seconds WORK takes; what it returns is dropped outside the timing. A
    work that times itself (the threaded one) returns its own seconds."""
    gc.collect()
    start = time.perf_counter()
    kept = work()
    seconds = time.perf_counter() - start
    if isinstance(kept, float):
        return kept
    del kept
    return seconds


def threaded(reader: pzorvix.Reader, tokens: "list[str]", threads: int) -> float:
    """Seconds for THREADS threads to decode TOKENS between them on one reader."""
    share = [tokens[i::threads] for i in range(threads)]
    failures: List[BaseException] = []
    barrier = threading.Barrier(threads + 1)

    def work(part: "list[str]") -> None:
        decode = reader.decode
        barrier.wait()
        try:
            for token in part:
                decode(token).text
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    workers = [threading.Thread(target=work, args=(part,)) for part in share]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - start
    if failures:
        raise failures[0]
    return seconds


def stream(tokens: "list[str]", size: int, long_line: int) -> Iterator[bytes]:
    """SIZE bytes of lines, in 1 MiB pieces: the tokens, CRLF now and then, a
    blank line, and once a line of LONG_LINE bytes."""
    lines = [t.encode() + (b"\r\n" if i % 5 == 0 else b"\n") for i, t in enumerate(tokens[:16384])]
    lines[100] = b"\n"
    block = b"".join(lines)
    piece = (block * (2**20 // len(block) + 1))[: 2**20]
    piece = piece[: piece.rindex(b"\n") + 1]
    sent = 0
    if long_line:
        for _ in range(long_line // 2**20):
            yield b"A" * 2**20
        yield b"\n"
        sent += long_line + 1
    while sent < size:
        yield piece
        sent += len(piece)


def memory(field: str) -> int:
    """Bytes of this process's resident memory: VmRSS now, or VmHWM, its
    peak (Linux; the peak starts afresh at exec, unlike ru_maxrss)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def cache_child() -> None:
    """In a process of its own: the memory of a reader holding all 32,768 ciphers."""
    key = os.urandom(16)
    every_nonce = make_tokens(key, pzorvix.NONCES)
    before = memory("VmRSS")
    reader = pzorvix.Reader(key)
    for token in every_nonce:
        reader.decode(token)
    assert len(reader._cache) == pzorvix.NONCES
    print(memory("VmRSS") - before)


def lines_child(size: int, long_line: int) -> None:
    """In a process of its own: decode_lines over a generated stream."""
    key = os.urandom(16)
    tokens = make_tokens(key, 16384)
    reader = pzorvix.Reader(key)
    for _ in reader.decode_many(tokens):  # the cache full first: what is left to grow is the reading's
        pass
    before = memory("VmHWM")
    start = time.perf_counter()
    lines = ok = 0
    total = 0
    for record in reader.decode_lines(stream(tokens, size, long_line)):
        lines += 1
        ok += isinstance(record.result, pzorvix.Decoded)
    seconds = time.perf_counter() - start
    for piece in stream(tokens, size, long_line):
        total += len(piece)
    print(f"{total} {lines} {ok} {seconds} {before} {memory('VmHWM')}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--tokens", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--lines-gib", type=float, default=1.0)
    parser.add_argument("--lines-child", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cache-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.lines_child:
        lines_child(*args.lines_child)
        return 0
    if args.cache_child:
        cache_child()
        return 0
    count, runs = (5000, 1) if args.smoke else (args.tokens, args.runs)
    stream_size = 8 * 2**20 if args.smoke else int(args.lines_gib * 2**30)
    long_line = 2**20 if args.smoke else 64 * 2**20

    keys = [os.urandom(16) for _ in range(3)]
    tokens = make_tokens(keys[0], count)
    print(f"python {sys.version.split()[0]} ({sys.executable}), cryptography {cryptography_version}, "
          f"pzorvix's AES through {pzorvix._the_cipher().name}")
    print(f"{count:,} tokens over {len(set(t[43:] for t in tokens)):,} nonces; best of {runs} rounds")

    baseline = Baseline(keys[0])
    one = pzorvix.Reader(keys[0])
    ring = pzorvix.Reader(keys)
    expected = baseline.run(tokens)  # also fills the baseline's contexts
    assert [one.decode(t).text for t in tokens] == expected == [ring.decode(t).text for t in tokens]
    assert [r.text for r in one.decode_many(tokens)] == expected  # type: ignore[union-attr]

    def decode_one() -> object:
        decode = one.decode
        return [decode(t).text for t in tokens]

    def decode_ring() -> object:
        decode = ring.decode
        return [decode(t).text for t in tokens]

    def discard() -> object:
        for _ in one.decode_many(tokens):
            pass
        return None

    works: "dict[str, Callable[[], object]]" = {
        "baseline": lambda: baseline.run(tokens),
        "decode": decode_one,
        "ring": decode_ring,
        "kept": lambda: list(one.decode_many(tokens)),
        "discarded": discard,
        "texts": lambda: [r.text for r in one.decode_many(tokens)],  # type: ignore[union-attr]
        "thread": lambda: threaded(one, tokens, 1),
        "threads": lambda: threaded(one, tokens, 4),
    }
    # Round after round of every work in turn, each figure the best of its
    # rounds: a change in the machine's load then falls on all of them.
    times: "dict[str, list[float]]" = {name: [] for name in works}
    for _ in range(runs):
        for name, work in works.items():
            times[name].append(timed(work))
    figures = {name: min(seconds) for name, seconds in times.items()}

    def rate(name: str) -> str:
        return f"{count / figures[name]:>12,.0f} tokens/s"

    rows = [
        ("baseline loop (cryptography, text form, kept)", "baseline", None),
        ("Reader.decode(t).text", "decode", None),
        ("  ring of 3, token under the first key", "ring", None),
        ("Reader.decode_many, results kept", "kept", None),
        ("Reader.decode_many, results discarded", "discarded", None),
        ("Reader.decode_many, the text of each kept", "texts", None),
        ("1 thread, decode(t).text", "thread", None),
        ("4 threads on one reader, in total", "threads", None),
    ]
    for label, name, _ in rows:
        print(f"{label:<48} {rate(name)}")

    checks = [
        ("Reader.decode vs the baseline", figures["baseline"] / figures["decode"], ">=", 1.0),
        ("decode_many kept vs the baseline", figures["baseline"] / figures["kept"], ">=", 1.5),
        ("decode_many: keeping vs discarding, time", figures["kept"] / figures["discarded"], "<=", 1.15),
        ("4 threads vs 1 thread, in total", figures["thread"] / figures["threads"], ">=", 0.8),
        ("ring of 3 (first key) vs one key, time", figures["ring"] / figures["decode"], "<=", 1.2),
    ]

    total, lines, ok, seconds, before, peak = map(float, subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--lines-child", str(stream_size), str(long_line)],
        capture_output=True, text=True, check=True).stdout.split())
    print(f"{'Reader.decode_lines':<48} {lines / seconds:>12,.0f} lines/s over {total / 2**30:.2f} GiB "
          f"({lines:,.0f} lines, one of {long_line / 2**20:.0f} MiB)")
    grown = (peak - before) / 2**20
    print(f"{'  peak resident memory, grown while reading':<48} {grown:>12.1f} MiB (of {peak / 2**20:.1f} MiB)")
    checks.append(("decode_lines: memory grown while reading, MiB", grown, "<=", 16.0))

    full = int(subprocess.run([sys.executable, os.path.abspath(__file__), "--cache-child"],
                              capture_output=True, text=True, check=True).stdout)
    print(f"{'a reader with all 32,768 ciphers cached':<48} {full / 2**20:>12.1f} MiB of resident memory")

    missed = 0
    for label, value, sense, target in checks:
        held = value >= target if sense == ">=" else value <= target
        verdict = "" if args.smoke else ("  held" if held else "  TARGET MISSED")
        missed += not held
        print(f"{label:<48} {value:>8.2f}   target {sense} {target}{verdict}")
    if args.smoke:
        print("smoke run: no verdict")
        return 0
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
