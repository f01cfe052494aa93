#!/usr/bin/env python3
"""Decode throughput of the Python reader: bench.py [SECONDS_PER_RUN] [RUNS]

Makes 1000 distinct tokens under a fixed key with the cryptography package,
then decodes them over and over; prints tokens per second, the median of
the runs (five of about one second each by default).
"""
import base64
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "src"))

import pzorvix  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def aes(key: bytes, data: bytes) -> bytes:
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def tokens(key: bytes, count: int) -> "list[str]":
    out = []
    for i in range(count):
        block = str(i * 32 % 32768).encode().ljust(16, b"\0")
        serial = f"SN-{i:07d}".encode().ljust(32, b"\0")
        out.append(base64.b64encode(aes(aes(key, block), serial) + block).decode())
    return out


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    key = os.urandom(16)
    batch = tokens(key, 1000)
    assert pzorvix.decode(batch[7], key).text == "SN-0000007"
    rates = []
    for _ in range(runs):
        done = 0
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            for token in batch:
                pzorvix.decode(token, key)
            done += len(batch)
        rates.append(done / (time.perf_counter() - start))
    print(f"python {sys.version.split()[0]}, cryptography: decode {statistics.median(rates):,.0f} tokens/s "
          f"(median of {runs}; runs {min(rates):,.0f} to {max(rates):,.0f})")


if __name__ == "__main__":
    main()
