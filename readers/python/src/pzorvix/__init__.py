"""Reads PzOrvix serial-number tokens with the master key.

A token is 64 characters of standard Base64 (never ``=``) holding 48 bytes:
the 32-byte serial field encrypted with AES-128-ECB under a derived key, then
the 16-byte nonce block in clear (1 to 5 decimal digits, then zero bytes).
The derived key is AES-128 of the nonce block under the 16-byte master key.

    import pzorvix
    with pzorvix.Reader.from_key_file("master.key") as reader:
        decoded = reader.decode(token)     # raises pzorvix.TokenError if malformed
        decoded.nonce, decoded.text        # (28630, 'SN-0001')
        for result in reader.decode_many(tokens):
            ...                            # a Decoded or a TokenError per token

The cipher is the ``cryptography`` package's AES (OpenSSL's libcrypto).
"""

from __future__ import annotations

import binascii
import collections
import errno
import hmac
import itertools
import operator
import os
import stat
import struct
import threading
import warnings
from typing import Dict, Iterable, Iterator, List, NamedTuple, Optional, Union

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

__all__ = [
    "Decoded",
    "KeyFileError",
    "KeyFileWarning",
    "Reader",
    "SerialError",
    "TokenError",
    "__version__",
    "decode",
    "key_id",
    "load_key_file",
    "verify",
]

__version__ = "1.0.0"

TOKEN_LENGTH = 64
SERIAL_SIZE = 32
KEY_SIZE = 16
MAX_NONCE = 32767
MAX_KEY_FILE_SIZE = 4096
NONCES = MAX_NONCE + 1
DEFAULT_CACHE_SIZE = NONCES
"""Derived-key ciphers a :class:`Reader` keeps: one for every nonce."""
CHUNK_SIZE = 131072
"""Tokens :meth:`Reader.decode_many` takes from its iterable at a time."""

_BLOCK = 16
_BODY = 48
_ALPHABET_BYTES = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_ALPHABET = frozenset(_ALPHABET_BYTES)
_DIGITS = frozenset(b"0123456789")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")
_KEY_FILE_SPACE = b" \t\r\n"
_NONCE_PREFIX = "malformed nonce block (body bytes 33-48): "

TokenLike = Union[str, bytes, bytearray, memoryview]
SerialLike = Union[str, bytes, bytearray, memoryview]
KeyLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]


class TokenError(ValueError):
    """A token that is not well formed.

    ``reason`` is what is wrong, in the same words as the ``pzorvix`` tool
    (for example ``is 63 characters; a token is 64``); the message is
    ``token`` followed by the reason. ``code`` names the rule, the same
    string in every reader and in the tool's ``--json`` output:
    ``ERR_TOKEN_EMPTY``, ``ERR_TOKEN_LENGTH``, ``ERR_TOKEN_ALPHABET``,
    ``ERR_TOKEN_PADDING`` or ``ERR_TOKEN_NONCE``.
    """

    def __init__(self, reason: str, code: str) -> None:
        super().__init__(f"token {reason}")
        self.reason = reason
        self.code = code

    def __reduce__(self) -> "tuple[type, tuple[str, str]]":
        return (type(self), (self.reason, self.code))


class KeyFileError(ValueError):
    """A master key or key file that cannot be used.

    The message names the file and what is wrong with it, never its content.
    ``code`` names the rule: ``ERR_KEY_SIZE`` for a key that is not 16
    bytes, else one of ``ERR_KEY_FILE_MISSING``, ``ERR_KEY_FILE_NOT_REGULAR``,
    ``ERR_KEY_FILE_UNREADABLE``, ``ERR_KEY_FILE_TOO_LARGE``,
    ``ERR_KEY_FILE_EMPTY``, ``ERR_KEY_FILE_CHARACTER``, ``ERR_KEY_FILE_DIGITS``.
    """

    def __init__(self, message: str, code: str) -> None:
        super().__init__(message)
        self.code = code

    def __reduce__(self) -> "tuple[type, tuple[str, str]]":
        return (type(self), (str(self), self.code))


class SerialError(ValueError):
    """A serial number that no token can carry.

    ``code`` is ``ERR_SERIAL_EMPTY`` (an empty serial; the all-zero field
    is given as 32 zero bytes) or ``ERR_SERIAL_TOO_LONG`` (over 32 bytes).
    """

    def __init__(self, message: str, code: str) -> None:
        super().__init__(message)
        self.code = code

    def __reduce__(self) -> "tuple[type, tuple[str, str]]":
        return (type(self), (str(self), self.code))


class KeyFileWarning(UserWarning):
    """A key file that group or others may read or write; the key is still read."""


class Decoded(NamedTuple):
    """What a token carries: the nonce and the 32-byte serial field.

    An immutable named pair, ``(nonce, serial)``.
    """

    nonce: int
    """The nonce the token's key was derived from, 0 to 32767."""

    serial: bytes
    """All 32 bytes of the decrypted serial field, zero fill included."""

    @property
    def text(self) -> Optional[str]:
        """The serial number as text, or ``None`` when it is not text.

        The bytes up to the first zero byte, when every byte before it is
        printable ASCII (0x20 to 0x7e) and every byte after it is zero. An
        all-zero field is the empty string.
        """
        return _text_of(self.serial)


def _text_of(field: bytes) -> Optional[str]:
    end = field.find(0)
    if end < 0:
        end = len(field)
    head = field[:end]
    if any(b < 0x20 or b > 0x7E for b in head) or field[end:].count(0) != len(field) - end:
        return None
    return head.decode("ascii")


def _shown(byte: int) -> str:
    return f"'{chr(byte)}'" if 0x20 <= byte <= 0x7E else f"0x{byte:02x}"


def _token_bytes(token: TokenLike) -> bytes:
    if isinstance(token, str):
        # Lone surrogates have no UTF-8 form; keep their bytes so that the
        # alphabet check names them rather than failing to encode.
        return token.encode("utf-8", "surrogatepass")
    if isinstance(token, (bytes, bytearray, memoryview)):
        return bytes(token)
    raise TypeError(f"a token is str or bytes, not {type(token).__name__}")


def _key_bytes(key: KeyLike) -> bytes:
    """The 16 bytes of a master key; lengths are counted in bytes, whatever
    the item size of a memoryview."""
    if not isinstance(key, (bytes, bytearray, memoryview)):
        raise TypeError(f"a master key is bytes, not {type(key).__name__}")
    raw = bytes(key)
    if len(raw) != KEY_SIZE:
        raise KeyFileError(f"the master key is {len(raw)} bytes; it must be {KEY_SIZE}", "ERR_KEY_SIZE")
    return raw


_nonce_blocks: Optional[Dict[bytes, int]] = None


def _nonce_of_block() -> Dict[bytes, int]:
    """Every well-formed nonce block and its value (public data, made once)."""
    global _nonce_blocks
    if _nonce_blocks is None:
        _nonce_blocks = {str(v).encode("ascii").ljust(_BLOCK, b"\0"): v for v in range(NONCES)}
    return _nonce_blocks


def _nonce_error(block: bytes) -> TokenError:
    """The reason a 16-byte block is not a nonce block."""
    digits = 0
    while digits < _BLOCK and block[digits] in _DIGITS:
        digits += 1
    for index in range(digits, _BLOCK):
        if block[index] != 0:
            return TokenError(
                f"{_NONCE_PREFIX}byte {SERIAL_SIZE + index + 1} is {_shown(block[index])}; "
                "it must hold 1 to 5 decimal digits followed by zero bytes",
                "ERR_TOKEN_NONCE",
            )
    if digits == 0:
        return TokenError(f"{_NONCE_PREFIX}it holds no decimal digit", "ERR_TOKEN_NONCE")
    if digits > 5:
        return TokenError(f"{_NONCE_PREFIX}{digits} digits; at most 5", "ERR_TOKEN_NONCE")
    if block[0] == 0x30:
        return TokenError(f"{_NONCE_PREFIX}the number has a leading zero", "ERR_TOKEN_NONCE")
    return TokenError(f"{_NONCE_PREFIX}nonce {int(block[:digits])} is above {MAX_NONCE}", "ERR_TOKEN_NONCE")


def _text_error(text: bytes) -> TokenError:
    """The reason a stripped token is not 64 Base64 characters."""
    if not text:
        return TokenError("is empty", "ERR_TOKEN_EMPTY")
    if len(text) != TOKEN_LENGTH:
        unit = "character" if len(text) == 1 else "characters"
        return TokenError(f"is {len(text)} {unit}; a token is {TOKEN_LENGTH}", "ERR_TOKEN_LENGTH")
    for position, byte in enumerate(text, 1):
        if byte not in _ALPHABET:
            if byte == 0x3D:
                return TokenError(
                    f"holds '=' at character {position}; tokens are never padded", "ERR_TOKEN_PADDING"
                )
            return TokenError(
                f"holds {_shown(byte)} at character {position}, outside the standard Base64 alphabet",
                "ERR_TOKEN_ALPHABET",
            )
    raise AssertionError("a well-formed token has no text error")  # pragma: no cover


def _parse(token: TokenLike) -> "tuple[bytes, int]":
    """The 48-byte body and the nonce of a well-formed token."""
    text = _token_bytes(token).strip(b" \t")
    if len(text) != TOKEN_LENGTH or text.translate(None, _ALPHABET_BYTES):
        raise _text_error(text)
    body = binascii.a2b_base64(text)
    nonce = _nonce_of_block().get(body[SERIAL_SIZE:])
    if nonce is None:
        raise _nonce_error(body[SERIAL_SIZE:])
    return body, nonce


def _serial_field(serial: SerialLike) -> bytes:
    if isinstance(serial, str):
        # As for tokens: a lone surrogate is kept as its bytes, never a
        # UnicodeEncodeError; such a field matches no token of UTF-8 text.
        raw = serial.encode("utf-8", "surrogatepass")
    elif isinstance(serial, (bytes, bytearray, memoryview)):
        raw = bytes(serial)
    else:
        raise TypeError(f"a serial number is str or bytes, not {type(serial).__name__}")
    if not raw:
        raise SerialError(
            "serial number is empty; give the all-zero field as 32 zero bytes", "ERR_SERIAL_EMPTY"
        )
    if len(raw) > SERIAL_SIZE:
        raise SerialError(f"serial number is {len(raw)} bytes; at most {SERIAL_SIZE} fit", "ERR_SERIAL_TOO_LONG")
    return raw.ljust(SERIAL_SIZE, b"\0")


def _aes_ecb(key: bytes, decrypt: bool):  # type: ignore[no-untyped-def]
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    return cipher.decryptor() if decrypt else cipher.encryptor()


class Reader:
    """Reads tokens with one master key, keeping its ciphers between calls.

    The master key's cipher is built once. The cipher of each nonce's
    derived key is built the first time a token of that nonce is read and
    kept in a cache of at most ``cache_size`` entries (32,768 by default:
    every nonce, about 45 MB when full; 0 keeps none), the oldest dropped
    first when it is full. Derived keys are as secret as the master key:
    the cache belongs to this object alone, and :meth:`close` (or leaving
    a ``with`` block) drops it and the master key's cipher. Python cannot
    promise that the memory of a dropped cipher is wiped; OpenSSL frees
    its contexts with their keys cleared, but copies the interpreter made
    of ``key`` are not.

    A reader may be shared by threads: a lock serialises its cipher calls,
    which OpenSSL runs without the GIL. Raises :class:`KeyFileError` (code
    ``ERR_KEY_SIZE``) for a key that is not 16 bytes.
    """

    def __init__(self, key: KeyLike, *, cache_size: int = DEFAULT_CACHE_SIZE) -> None:
        if not isinstance(cache_size, int) or isinstance(cache_size, bool) or cache_size < 0:
            raise ValueError(f"cache_size is a whole number of ciphers, 0 or more, not {cache_size!r}")
        self._master = _aes_ecb(_key_bytes(key), decrypt=False)
        self._cache: Dict[int, object] = {}
        self._cache_size = cache_size
        self._lock = threading.Lock()

    @classmethod
    def from_key_file(cls, path: PathLike, *, cache_size: int = DEFAULT_CACHE_SIZE) -> "Reader":
        """A reader of the key in a key file (see :func:`load_key_file`)."""
        return cls(_load_key_file(path), cache_size=cache_size)

    @property
    def cache_size(self) -> int:
        """The most derived-key ciphers this reader keeps."""
        return self._cache_size

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Drops the master key's cipher and every cached cipher; later calls raise ``ValueError``."""
        with self._lock:
            self._cache.clear()
            self._master = None

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._master is None

    def _closed_error(self) -> ValueError:
        return ValueError("the pzorvix reader is closed")

    def _decrypt(self, nonce: int, data: bytes) -> bytes:
        """DATA decrypted under the derived key of NONCE."""
        with self._lock:
            cipher = self._cache.get(nonce)
            if cipher is None:
                if self._master is None:
                    raise self._closed_error()
                cipher = self._cipher(nonce)
            return cipher.update(data)  # type: ignore[attr-defined,no-any-return]

    def decode(self, token: TokenLike) -> Decoded:
        """Reads a token.

        Spaces and tabs around the token are ignored; a ``str`` is read as
        its UTF-8 bytes. Raises :class:`TokenError` for a malformed token. A
        wrong key cannot be told from the token: it reads as a different
        serial (use :meth:`verify` to check one).
        """
        body, nonce = _parse(token)
        return Decoded(nonce, self._decrypt(nonce, body[:SERIAL_SIZE]))

    def verify(self, token: TokenLike, serial: SerialLike) -> bool:
        """Tells whether a token carries ``serial``.

        The serial (a ``str`` as its UTF-8 bytes) is zero-filled to 32 bytes
        and compared with all 32 bytes of the token's field in constant time.
        Raises :class:`TokenError` for a malformed token and
        :class:`SerialError` for an empty serial or one over 32 bytes.
        """
        expected = _serial_field(serial)
        return hmac.compare_digest(self.decode(token).serial, expected)

    def key_id(self) -> str:
        """The key check value: six uppercase hex digits that name the key.

        The first three bytes of AES-128 of the all-zero block under the key, as
        the ``pzorvix`` tool prints it.
        """
        with self._lock:
            if self._master is None:
                raise self._closed_error()
            check = self._master.update(bytes(_BLOCK))  # type: ignore[attr-defined]
        return check[:3].hex().upper()  # type: ignore[no-any-return]

    def decode_many(self, tokens: Iterable[TokenLike]) -> Iterator[Union[Decoded, TokenError]]:
        """Reads many tokens: an iterator of a :class:`Decoded` or a :class:`TokenError`
        for each token, in order.

        ``tokens`` is any iterable of ``str`` or bytes, consumed lazily
        :data:`CHUNK_SIZE` (131,072) tokens at a time; the tokens of one chunk
        that share a nonce are decrypted in one cipher call. At most one
        chunk is held at a time (about 50 MB of work storage). A bad
        token's error is yielded in its place, never raised; an item that
        is not ``str`` or bytes raises ``TypeError``.
        """
        iterator = iter(tokens)
        while True:
            chunk = list(itertools.islice(iterator, CHUNK_SIZE))
            if not chunk:
                return
            nonces, items = self._decode_chunk(chunk)
            if None not in nonces:
                # The results are made as they are taken, so that a consumer
                # that keeps none leaves none for the garbage collector.
                yield from map(Decoded, nonces, items)  # type: ignore[arg-type]
            else:
                for nonce, item in zip(nonces, items):
                    yield item if nonce is None else Decoded(nonce, item)  # type: ignore[misc,arg-type]

    def _decode_chunk(self, chunk: List[TokenLike]) -> "tuple[List[Optional[int]], List[object]]":
        """The nonce of each of the chunk's tokens (None for a malformed one)
        and its serial field (or its TokenError), in the chunk's order.

        Every per-token step runs inside C (join, Base64, struct, map,
        sort); Python loops only over the chunk's nonces, and over its
        tokens only where some are malformed."""
        count = len(chunk)
        good, body = self._chunk_body(chunk)
        fields = list(map(_first, _FIELDS.iter_unpack(body)))
        blocks = list(map(_first, _BLOCKS.iter_unpack(body)))
        nonces: List[Optional[int]] = list(map(_nonce_of_block().get, blocks))
        valid = range(len(nonces)) if None not in nonces else [k for k, n in enumerate(nonces) if n is not None]
        order = sorted(valid, key=nonces.__getitem__)
        sorted_fields = memoryview(b"".join(map(fields.__getitem__, order)))
        del fields
        parts = []
        position = 0
        with self._lock:
            if self._master is None:
                raise self._closed_error()
            for nonce, members in collections.Counter(map(nonces.__getitem__, order)).items():
                end = position + SERIAL_SIZE * members
                parts.append(self._cipher(nonce).update(sorted_fields[position:end]))  # type: ignore[attr-defined]
                position = end
        serials = list(map(_first, _SERIALS.iter_unpack(b"".join(parts))))
        del parts, sorted_fields
        if len(good) == count and len(order) == count:
            return nonces, list(map(serials.__getitem__, sorted(range(count), key=order.__getitem__)))
        items: List[object] = [None] * count
        positions: List[Optional[int]] = [None] * count
        for j, k in enumerate(order):
            items[good[k]] = serials[j]
            positions[good[k]] = nonces[k]
        for k, nonce in enumerate(nonces):
            if nonce is None:
                items[good[k]] = _nonce_error(blocks[k])
        for i in range(count):
            if items[i] is None:
                items[i] = _text_error(self._text(chunk[i]))
        return positions, items

    @staticmethod
    def _text(token: TokenLike) -> bytes:
        return (token.encode("utf-8", "surrogatepass") if type(token) is str else _token_bytes(token)).strip(b" \t")

    def _chunk_body(self, chunk: List[TokenLike]) -> "tuple[List[int] | range, bytes]":
        """The indices of the chunk's tokens that are 64 Base64 characters,
        and the bodies of those tokens, one after the other."""
        kinds = set(map(type, chunk))
        joined: Optional[bytes] = None
        if kinds == {str}:
            text = "".join(chunk)  # type: ignore[arg-type]
            if text.isascii():
                joined = text.encode("ascii")
        elif kinds == {bytes}:
            joined = b"".join(chunk)  # type: ignore[arg-type]
        if joined is not None and set(map(len, chunk)) == {TOKEN_LENGTH} and not joined.translate(None, _ALPHABET_BYTES):
            return range(len(chunk)), binascii.a2b_base64(joined)
        texts = list(map(self._text, chunk))
        good = [i for i, text in enumerate(texts) if len(text) == TOKEN_LENGTH and not text.translate(None, _ALPHABET_BYTES)]
        return good, binascii.a2b_base64(b"".join(map(texts.__getitem__, good)))

    def _cipher(self, nonce: int) -> object:
        """The derived-key cipher of NONCE; the caller holds the lock."""
        cipher = self._cache.get(nonce)
        if cipher is None:
            block = str(nonce).encode("ascii").ljust(_BLOCK, b"\0")
            cipher = _aes_ecb(self._master.update(block), decrypt=True)  # type: ignore[attr-defined]
            if self._cache_size:
                if len(self._cache) >= self._cache_size:
                    del self._cache[next(iter(self._cache))]
                self._cache[nonce] = cipher
        return cipher


_first = operator.itemgetter(0)
_FIELDS = struct.Struct("32s16x")
_BLOCKS = struct.Struct("32x16s")
_SERIALS = struct.Struct("32s")


def decode(token: TokenLike, key: KeyLike) -> Decoded:
    """Reads a token with the 16-byte master key (a one-off :class:`Reader`).

    Raises :class:`TokenError` for a malformed token and
    :class:`KeyFileError` for a key that is not 16 bytes. A service that
    reads many tokens keeps a :class:`Reader`, which is many times faster.
    """
    return Reader(key, cache_size=0).decode(token)


def verify(token: TokenLike, serial: SerialLike, key: KeyLike) -> bool:
    """Tells whether a token carries ``serial`` under the master key.

    As :meth:`Reader.verify`; raises :class:`TokenError` for a malformed
    token, :class:`SerialError` for an empty serial or one longer than 32
    bytes and :class:`KeyFileError` for a key that is not 16 bytes.
    """
    return Reader(key, cache_size=0).verify(token, serial)


def key_id(key: KeyLike) -> str:
    """The key check value: six uppercase hex digits that name a key.

    The first three bytes of AES-128 of the all-zero block under the key, as
    the ``pzorvix`` tool prints it. It tells which key a reader holds without
    showing the key.
    """
    return Reader(key, cache_size=0).key_id()


def _shown_path(path: PathLike) -> str:
    """A path as a message can always show it."""
    try:
        name = os.fsdecode(path)
    except (TypeError, ValueError):
        raise TypeError(f"a key file path is str, bytes or os.PathLike, not {type(path).__name__}") from None
    return name.encode("utf-8", "backslashreplace").decode("utf-8")


_OPEN_FLAGS = (
    os.O_RDONLY
    | getattr(os, "O_NONBLOCK", 0)
    | getattr(os, "O_NOCTTY", 0)
    | getattr(os, "O_CLOEXEC", 0)
    | getattr(os, "O_BINARY", 0)
)


def _read_key_file(path: PathLike, what: str) -> bytes:
    """At most MAX_KEY_FILE_SIZE + 1 bytes of a regular file, without ever
    blocking: opened without waiting for a FIFO's writer, checked on the
    open descriptor."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except (FileNotFoundError, NotADirectoryError):
        raise KeyFileError(f"{what}: no such file", "ERR_KEY_FILE_MISSING") from None
    except (ValueError, UnicodeError):
        # A zero byte or a lone surrogate: no file has such a name.
        raise KeyFileError(f"{what}: no such file", "ERR_KEY_FILE_MISSING") from None
    except OSError as error:
        if error.errno == errno.ENXIO:
            raise KeyFileError(f"{what}: is not a regular file", "ERR_KEY_FILE_NOT_REGULAR") from None
        reason = error.strerror or type(error).__name__
        raise KeyFileError(f"{what}: cannot be read: {reason}", "ERR_KEY_FILE_UNREADABLE") from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise KeyFileError(f"{what}: is a directory, not a key file", "ERR_KEY_FILE_NOT_REGULAR")
        if not stat.S_ISREG(mode):
            raise KeyFileError(f"{what}: is not a regular file", "ERR_KEY_FILE_NOT_REGULAR")
        if os.name == "posix" and mode & 0o077:
            warnings.warn(
                f"{what}: group or others have access to it (mode {stat.S_IMODE(mode):04o}); "
                "a key file should be the owner's alone (chmod 600)",
                KeyFileWarning,
                stacklevel=4,
            )
        data = bytearray()
        while len(data) <= MAX_KEY_FILE_SIZE:
            piece = os.read(fd, MAX_KEY_FILE_SIZE + 1 - len(data))
            if not piece:
                break
            data += piece
        return bytes(data)
    except OSError as error:
        reason = error.strerror or type(error).__name__
        raise KeyFileError(f"{what}: cannot be read: {reason}", "ERR_KEY_FILE_UNREADABLE") from None
    finally:
        os.close(fd)


def load_key_file(path: PathLike) -> bytes:
    """Reads a master key file: exactly 32 hex digits, white space around them.

    Either case is accepted; spaces, tabs, CR and LF may surround the digits,
    and nothing else may be in the file, which is a regular file (or a link
    to one) of at most 4096 bytes; a FIFO, a device or a directory is refused
    without blocking. A file that group or others may read or write is read
    with a :class:`KeyFileWarning`. Raises :class:`KeyFileError` naming the
    file and what is wrong, never showing its content.
    """
    return _load_key_file(path)


def _load_key_file(path: PathLike) -> bytes:
    what = f"key file '{_shown_path(path)}'"
    data = _read_key_file(path, what)
    if len(data) > MAX_KEY_FILE_SIZE:
        raise KeyFileError(
            f"{what}: is too large for a key file of 32 hexadecimal digits", "ERR_KEY_FILE_TOO_LARGE"
        )
    digits = data.strip(_KEY_FILE_SPACE)
    if not digits:
        raise KeyFileError(f"{what}: is empty; it must hold 32 hexadecimal digits", "ERR_KEY_FILE_EMPTY")
    if any(byte not in _HEX_DIGITS for byte in digits):
        raise KeyFileError(
            f"{what}: holds characters that are not hexadecimal digits; "
            "it must hold exactly 32 hexadecimal digits and white space around them",
            "ERR_KEY_FILE_CHARACTER",
        )
    if len(digits) != 2 * KEY_SIZE:
        raise KeyFileError(
            f"{what}: holds {len(digits)} hexadecimal digits; it must hold exactly 32", "ERR_KEY_FILE_DIGITS"
        )
    return binascii.unhexlify(digits)
