#!/usr/bin/env python3
"""Decode throughput of the Python reader: bench.py [TOKENS] [RUNS]

Makes TOKENS tokens (1,000,000 by default) under a random key with the
cryptography package, their nonces spread over all 32,768 values in a
shuffled order, then times on one thread:

- Reader.decode over 32,768 tokens, one of each nonce, cold: a new reader,
  every nonce a miss; and warm: the same reader, its cache full, about
  TOKENS calls;
- Reader.decode_many over all the tokens, cold (a new reader) and warm;
- the module-level decode(token, key), which keeps no cipher.

Each warm figure is the median of RUNS passes (3 by default).
"""
import base64
import os
import random
import statistics
import subprocess
import sys
import time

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


def resident() -> int:
    """Bytes of resident memory now (Linux)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rate(count: int, seconds: float) -> str:
    return f"{count / seconds:>11,.0f} tokens/s"


def timed(call) -> float:  # type: ignore[no-untyped-def]
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def memory() -> None:
    """In a process of its own: the memory a reader holding every nonce's cipher takes."""
    key = os.urandom(16)
    every_nonce = make_tokens(key, pzorvix.NONCES)
    before = resident()
    full = pzorvix.Reader(key)
    for token in every_nonce:
        full.decode(token)
    print(f"a reader with all {len(full._cache):,} derived-key ciphers: "
          f"{(resident() - before) / 2**20:.1f} MiB of resident memory")


def main() -> None:
    if sys.argv[1:] == ["--memory"]:
        memory()
        return
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    key = os.urandom(16)
    tokens = make_tokens(key, count)
    check = pzorvix.Reader(key)
    assert all(check.decode(t).text.startswith("SN-") for t in tokens[:1000])  # type: ignore[union-attr]
    nonces = {check.decode(t).nonce for t in tokens}
    print(f"python {sys.version.split()[0]}, cryptography {cryptography_version}: "
          f"{count:,} tokens over {len(nonces):,} nonces, one thread")

    # Reader.decode over the first 32,768 tokens, each nonce once: cold on a
    # new reader, warm over and over (about COUNT calls) once its cache is
    # full. Reader.decode_many over all the tokens, cold and warm.
    window = tokens[: pzorvix.NONCES]
    passes = max(1, round(count / len(window)))

    def decode_window(reader: pzorvix.Reader, repeat: int) -> None:
        decode = reader.decode
        for _ in range(repeat):
            for token in window:
                decode(token)

    def decode_many_all(reader: pzorvix.Reader) -> None:
        for _ in reader.decode_many(tokens):
            pass

    works = (
        ("Reader.decode", len(window), len(window) * passes,
         lambda r: decode_window(r, 1), lambda r: decode_window(r, passes)),
        ("Reader.decode_many", count, count, decode_many_all, decode_many_all),
    )
    for name, cold_count, warm_count, cold_work, warm_work in works:
        reader = pzorvix.Reader(key)
        cold = timed(lambda: cold_work(reader))
        warm = [timed(lambda: warm_work(reader)) for _ in range(runs)]
        print(f"{name:<20} cold {rate(cold_count, cold)}   warm {rate(warm_count, statistics.median(warm))} "
              f"(median of {runs})")
        reader.close()

    print(subprocess.run([sys.executable, __file__, "--memory"], capture_output=True, text=True,
                         check=True).stdout, end="")

    few = tokens[: min(count, 20_000)]
    one_off = timed(lambda: [pzorvix.decode(t, key) for t in few])
    print(f"{'decode(token, key)':<20} {rate(len(few), one_off)} (a new reader per token)")


if __name__ == "__main__":
    main()
