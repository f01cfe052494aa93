"""Reads PzOrvix serial-number tokens with one master key or a ring of them.

A token is 64 bytes of standard Base64 (never ``=``) holding 48 bytes: the
32-byte serial field encrypted with AES-128-ECB under a derived key, then
the 16-byte nonce block in clear (1 to 5 decimal digits, then zero bytes).
The derived key is AES-128 of the nonce block under the 16-byte master key.

    import pzorvix
    with pzorvix.Reader.from_key_file(["new.key", "old.key"]) as reader:
        decoded = reader.decode(token)     # raises pzorvix.TokenError if malformed
        decoded.nonce, decoded.text        # (28630, 'SN-0001')
        decoded.key_id                     # 'C6A13B': the key that read it
        for record in reader.decode_lines(open("tokens.log", "rb")):
            record.line, record.result     # a Decoded or a TokenError per line

AES is OpenSSL's libcrypto: called directly (through ctypes, the
interpreter lock held) where the interpreter has a lock and libcrypto can
be loaded, else through the ``cryptography`` package.
"""

from __future__ import annotations

import binascii
import codecs
import collections
import ctypes
import ctypes.util
import errno
import functools
import hmac
import itertools
import operator
import os
import re
import stat
import struct
import sys
import threading
import warnings
from typing import (
    Any, Callable, Dict, Iterable, Iterator, List, Literal, NamedTuple, NoReturn, Optional, Sequence, Tuple, Union,
)

__all__ = [
    "Code",
    "Decoded",
    "KeyFileCode",
    "KeyFileError",
    "KeyFileWarning",
    "LineResult",
    "MAX_LINE",
    "PzOrvixError",
    "Reader",
    "ReaderClosedError",
    "SerialCode",
    "SerialError",
    "TokenCode",
    "TokenError",
    "__version__",
    "decode",
    "is_text",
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
MAX_LINE = 1024
"""The longest line (its ending aside) and the longest token, in bytes."""
NONCES = MAX_NONCE + 1
DEFAULT_CACHE_SIZE = NONCES
"""Derived-key ciphers a :class:`Reader` keeps, over all its keys."""
CHUNK_SIZE = 131072
"""Tokens :meth:`Reader.decode_many` takes from its iterable at a time."""
LINE_CHUNK = 65536
"""Bytes :meth:`Reader.decode_lines` asks a file for at a time."""

_BLOCK = 16
_BODY = 48
_ALPHABET_BYTES = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_ALPHABET = frozenset(_ALPHABET_BYTES)
# Printable ASCII (0x20-0x7e), then only zero bytes: the text form.
_text_form = re.compile(rb"[ -~]*\x00*").fullmatch
_DIGITS = frozenset(b"0123456789")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")
_KEY_FILE_SPACE = b" \t\r\n"
_NONCE_PREFIX = "malformed nonce block (body bytes 33-48): "
_TOO_LONG = f"is longer than {MAX_LINE} bytes; a token is {TOKEN_LENGTH}"

TokenLike = Union[str, bytes, bytearray, memoryview]
SerialLike = Union[str, bytes, bytearray, memoryview]
KeyLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]
Expect = Union[Literal["text", "none"], Callable[[bytes], bool], None]

TokenCode = Literal[
    "ERR_TOKEN_EMPTY",
    "ERR_TOKEN_LENGTH",
    "ERR_TOKEN_PADDING",
    "ERR_TOKEN_ALPHABET",
    "ERR_TOKEN_NONCE",
    "ERR_TOKEN_LINE_TOO_LONG",
    "ERR_TOKEN_KEY",
]
KeyFileCode = Literal[
    "ERR_KEY_SIZE",
    "ERR_KEY_FILE_MISSING",
    "ERR_KEY_FILE_NOT_REGULAR",
    "ERR_KEY_FILE_UNREADABLE",
    "ERR_KEY_FILE_TOO_LARGE",
    "ERR_KEY_FILE_EMPTY",
    "ERR_KEY_FILE_CHARACTER",
    "ERR_KEY_FILE_DIGITS",
]
SerialCode = Literal["ERR_SERIAL_EMPTY", "ERR_SERIAL_TOO_LONG"]
ClosedCode = Literal["ERR_READER_CLOSED"]
Code = Union[TokenCode, KeyFileCode, SerialCode, ClosedCode]


class PzOrvixError(ValueError):
    """Every error of this package that a caller's input or state causes.

    ``code`` names the rule, the same string in every reader and in the
    ``pzorvix`` tool's ``--json`` output.
    """

    code: Code

    def __init__(self, message: str, code: Code) -> None:
        super().__init__(message)
        self.code = code

    def __reduce__(self) -> "tuple[type, tuple[str, str]]":
        return (type(self), (str(self), self.code))


class TokenError(PzOrvixError):
    """A token that is not well formed, or that no key of the reader reads.

    ``reason`` is what is wrong, in the same words as the ``pzorvix`` tool
    (for example ``is 63 bytes; a token is 64``); the message is ``token``
    followed by the reason. ``code`` is one of :data:`TokenCode`.
    """

    code: TokenCode

    def __init__(self, reason: str, code: TokenCode) -> None:
        super().__init__(f"token {reason}", code)
        self.reason = reason

    def __reduce__(self) -> "tuple[type, tuple[str, str]]":
        return (type(self), (self.reason, self.code))


class KeyFileError(PzOrvixError):
    """A master key or key file that cannot be used.

    The message names the file and what is wrong with it, never its content.
    ``code`` is one of :data:`KeyFileCode`: ``ERR_KEY_SIZE`` for a key that
    is not 16 bytes, else a key-file rule.
    """

    code: KeyFileCode

    def __init__(self, message: str, code: KeyFileCode) -> None:
        super().__init__(message, code)


class SerialError(PzOrvixError):
    """A serial number that no token can carry.

    ``code`` is ``ERR_SERIAL_EMPTY`` (an empty serial; the all-zero field
    is given as 32 zero bytes) or ``ERR_SERIAL_TOO_LONG`` (over 32 bytes).
    """

    code: SerialCode

    def __init__(self, message: str, code: SerialCode) -> None:
        super().__init__(message, code)


class ReaderClosedError(PzOrvixError):
    """A call on a :class:`Reader` after :meth:`Reader.close`: code ``ERR_READER_CLOSED``."""

    code: ClosedCode

    def __init__(self, message: str = "the reader is closed", code: ClosedCode = "ERR_READER_CLOSED") -> None:
        super().__init__(message, code)


class KeyFileWarning(UserWarning):
    """A key file that group or others may read or write; the key is still read."""


class Decoded(NamedTuple):
    """What a token carries: the nonce, the 32-byte serial field, and the id
    of the key that read it. An immutable named triple."""

    nonce: int
    """The nonce the token's key was derived from, 0 to 32767."""

    serial: bytes
    """All 32 bytes of the decrypted serial field, zero fill included."""

    key_id: str
    """The key check value of the master key that read the token (as :meth:`Reader.key_id`)."""

    @property
    def text(self) -> Optional[str]:
        """The serial number as text, or ``None`` when it is not text.

        The bytes up to the first zero byte, when every byte before it is
        printable ASCII (0x20 to 0x7e) and every byte after it is zero. An
        all-zero field is the empty string.
        """
        return None if _text_form(self.serial) is None else self.serial.rstrip(b"\0").decode("ascii")


class LineResult(NamedTuple):
    """One line of the input of :meth:`Reader.decode_lines`."""

    line: int
    """The line's number, from 1."""

    result: Union[Decoded, TokenError]
    """What the line holds: a :class:`Decoded`, or the :class:`TokenError` that tells why not."""


def is_text(field: bytes) -> bool:
    """The ``text`` form check: the field is printable ASCII up to its first
    zero byte, and only zero bytes after it (an all-zero field is text)."""
    return _text_form(field) is not None


def _shown(byte: int) -> str:
    return f"'{chr(byte)}'" if 0x20 <= byte <= 0x7E else f"0x{byte:02x}"


def _keep_odd_bytes(error: UnicodeError) -> Tuple[bytes, int]:
    """A str's code points that UTF-8 cannot encode, as bytes: the bytes
    behind ``surrogateescape`` (U+DC80 to U+DCFF) as they were, any other
    lone surrogate as its three-byte form."""
    assert isinstance(error, UnicodeEncodeError)
    out = bytearray()
    for char in error.object[error.start:error.end]:
        point = ord(char)
        out += bytes([point - 0xDC00]) if 0xDC80 <= point <= 0xDCFF else char.encode("utf-8", "surrogatepass")
    return bytes(out), error.end


codecs.register_error("pzorvix.bytes", _keep_odd_bytes)


def _utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "pzorvix.bytes")


def _token_bytes(token: TokenLike) -> Optional[bytes]:
    """The bytes of a token, or None for one longer than MAX_LINE bytes,
    judged before any copy: a str of more code points is never encoded."""
    if isinstance(token, str):
        return None if len(token) > MAX_LINE else _utf8(token)
    if isinstance(token, (bytes, bytearray)):
        return None if len(token) > MAX_LINE else bytes(token)
    if isinstance(token, memoryview):
        return None if token.nbytes > MAX_LINE else token.tobytes()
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


def _text_error(text: Optional[bytes]) -> TokenError:
    """The reason a stripped token (None: one too long to copy) is not 64
    Base64 bytes."""
    if text is None or len(text) > MAX_LINE:
        return TokenError(_TOO_LONG, "ERR_TOKEN_LENGTH")
    if not text:
        return TokenError("is empty", "ERR_TOKEN_EMPTY")
    if len(text) != TOKEN_LENGTH:
        unit = "byte" if len(text) == 1 else "bytes"
        return TokenError(f"is {len(text)} {unit}; a token is {TOKEN_LENGTH}", "ERR_TOKEN_LENGTH")
    for position, byte in enumerate(text, 1):
        if byte not in _ALPHABET:
            if byte == 0x3D:
                return TokenError(f"holds '=' at byte {position}; tokens are never padded", "ERR_TOKEN_PADDING")
            return TokenError(
                f"holds {_shown(byte)} at byte {position}, outside the standard Base64 alphabet",
                "ERR_TOKEN_ALPHABET",
            )
    raise AssertionError("a well-formed token has no text error")  # pragma: no cover


def _stripped(token: TokenLike) -> Optional[bytes]:
    raw = _token_bytes(token)
    return None if raw is None else raw.strip(b" \t")


def _parse(token: TokenLike) -> "tuple[bytes, int]":
    """The 48-byte body and the nonce of a well-formed token."""
    raw = _token_bytes(token)
    if raw is None or len(raw) != TOKEN_LENGTH or raw.translate(None, _ALPHABET_BYTES):
        raw = None if raw is None else raw.strip(b" \t")
        if raw is None or len(raw) != TOKEN_LENGTH or raw.translate(None, _ALPHABET_BYTES):
            raise _text_error(raw)
    body = binascii.a2b_base64(raw)
    nonce = _nonce_of_block().get(body[SERIAL_SIZE:])
    if nonce is None:
        raise _nonce_error(body[SERIAL_SIZE:])
    return body, nonce


def _serial_field(serial: SerialLike) -> bytes:
    if isinstance(serial, str):
        # As for tokens: a lone surrogate is kept as bytes, never a
        # UnicodeEncodeError; such a field matches no token of UTF-8 text.
        raw = _utf8(serial)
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


class _Cipher:
    """AES-128-ECB without padding: ``context(key, decrypt)`` makes a
    context, ``run(context, data)`` puts whole blocks through it."""

    name = ""
    run: Callable[[object, bytes], bytes]

    def context(self, key: bytes, decrypt: bool) -> object:
        raise NotImplementedError


class _EvpContext:
    """An EVP_CIPHER_CTX of libcrypto, freed (its key cleared) once nothing
    refers to it: a thread still using a context that a cache dropped
    keeps it alive."""

    __slots__ = ("pointer", "_handle", "_free")

    def __init__(self, handle: int, free: Callable[[int], None]) -> None:
        self._handle = handle
        self._free = free
        self.pointer = ctypes.c_void_p(handle)

    def __del__(self) -> None:
        handle, self._handle = self._handle, 0
        if handle:
            self._free(handle)


class _Libcrypto(_Cipher):
    """libcrypto's EVP calls through ctypes.PyDLL, which keeps the interpreter
    lock for the length of a call. Every call on a context then runs alone,
    so that threads may share contexts without a lock of their own, and a
    call hands the interpreter to no other thread: threads sharing a
    reader do not queue for the interpreter at every token."""

    name = "libcrypto"

    def __init__(self, path: str) -> None:
        lib = ctypes.PyDLL(path)
        voidp, charp, integer = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        lib.EVP_CIPHER_CTX_new.restype = voidp
        lib.EVP_CIPHER_CTX_new.argtypes = []
        lib.EVP_CIPHER_CTX_free.restype = None
        lib.EVP_CIPHER_CTX_free.argtypes = [voidp]
        lib.EVP_aes_128_ecb.restype = voidp
        lib.EVP_aes_128_ecb.argtypes = []
        lib.EVP_CipherInit_ex.restype = integer
        lib.EVP_CipherInit_ex.argtypes = [voidp, voidp, voidp, charp, charp, integer]
        lib.EVP_CIPHER_CTX_set_padding.restype = integer
        lib.EVP_CIPHER_CTX_set_padding.argtypes = [voidp, integer]
        self._lib = lib
        self._aes = lib.EVP_aes_128_ecb()
        if not self._aes:
            raise OSError("libcrypto has no AES-128-ECB")
        # The hot call goes without argtypes, its arguments already of C
        # types (a c_void_p, a char array, a byref, bytes, an int): ctypes
        # then converts nothing. Every call holds the interpreter lock, so
        # one int takes the length written (known beforehand: whole
        # blocks, no padding) for all of them.
        update = lib["EVP_CipherUpdate"]
        update.restype = integer
        length = ctypes.c_int()
        length_at = ctypes.byref(length)
        field = ctypes.c_char * SERIAL_SIZE
        buffer = ctypes.create_string_buffer

        def run(context: object, data: bytes) -> bytes:
            size = len(data)
            out = field() if size == SERIAL_SIZE else buffer(size)
            if update(context.pointer, out, length_at, data, size) != 1:  # type: ignore[attr-defined]
                raise RuntimeError("libcrypto's AES-128-ECB failed")
            return out.raw

        self.run = run

    def context(self, key: bytes, decrypt: bool) -> object:
        lib = self._lib
        handle = lib.EVP_CIPHER_CTX_new()
        if not handle:
            raise MemoryError("libcrypto could not make a cipher context")
        context = _EvpContext(handle, lib.EVP_CIPHER_CTX_free)
        if lib.EVP_CipherInit_ex(handle, self._aes, None, key, None, 0 if decrypt else 1) != 1 or \
                lib.EVP_CIPHER_CTX_set_padding(handle, 0) != 1:
            raise RuntimeError("libcrypto could not set up AES-128-ECB")
        return context


class _CryptographyCipher(_Cipher):
    """The ``cryptography`` package's AES. Its contexts may not be used by two
    threads at once (newer versions raise ``Already borrowed``, older ones
    share OpenSSL state unguarded), so each carries a lock."""

    name = "cryptography"

    def __init__(self) -> None:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        def make(key: bytes, decrypt: bool) -> Any:
            cipher = Cipher(algorithms.AES(key), modes.ECB())
            return cipher.decryptor() if decrypt else cipher.encryptor()

        self._make = make

        def run(context: object, data: bytes) -> bytes:
            cipher: Any
            lock: threading.Lock
            cipher, lock = context  # type: ignore[misc]
            with lock:
                return cipher.update(data)  # type: ignore[no-any-return]

        self.run = run

    def context(self, key: bytes, decrypt: bool) -> object:
        return (self._make(key, decrypt), threading.Lock())


def _default_cipher() -> _Cipher:
    """libcrypto directly where the interpreter has a lock (ctypes.PyDLL
    relies on it) and the library loads, else the cryptography package."""
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    path = ctypes.util.find_library("crypto") if gil and os.environ.get("PZORVIX_CIPHER") != "cryptography" else None
    if path:
        try:
            return _Libcrypto(path)
        except (OSError, AttributeError, RuntimeError):
            pass
    return _CryptographyCipher()


_cipher: Optional[_Cipher] = None


def _the_cipher() -> _Cipher:
    global _cipher
    if _cipher is None:
        _cipher = _default_cipher()
    return _cipher


_NO_KEY = "no key gives a serial of the expected form"


def _keys_of(keys: Union[KeyLike, Sequence[KeyLike]]) -> List[bytes]:
    if isinstance(keys, (bytes, bytearray, memoryview)):
        return [_key_bytes(keys)]
    if isinstance(keys, (list, tuple)):
        if not keys:
            raise ValueError("a key ring holds at least one key")
        return [_key_bytes(key) for key in keys]
    raise TypeError(f"a master key is bytes, or a list of keys newest first, not {type(keys).__name__}")


def _check_of(expect: Expect, ring: bool) -> Optional[Callable[[bytes], bool]]:
    if expect is None:
        return is_text if ring else None
    if expect == "text":
        return is_text
    if expect == "none":
        if ring:
            raise ValueError(
                "a key ring needs a form check (expect='text' or a predicate): without one its first key "
                "would read every token"
            )
        return None
    if callable(expect):
        return expect
    raise TypeError(f"expect is 'text', 'none' or a callable taking the 32-byte field, not {expect!r}")


class Reader:
    """Reads tokens with one master key or a ring of them, keeping its ciphers.

    ``keys`` is a 16-byte key or a list of them, newest first. A token is
    read under each key in turn, and the first whose serial field passes
    the form check is taken (its id is the result's ``key_id``); when none
    passes, the token's error is ``ERR_TOKEN_KEY``. ``expect`` is the form
    check: ``"text"`` (:func:`is_text`: the field is printable ASCII and
    zero fill), a callable taking the 32 bytes and returning whether they
    are a serial, or ``"none"``. The default is ``"text"`` for a ring and
    ``"none"`` for one key (binary serials are legitimate); a ring refuses
    ``"none"``. The check is no integrity: under ``"text"`` a wrong key
    passes about once in 6 × 10^13 tokens ((95/256)^32, the chance that 32
    random bytes are printable, dominates), and nothing stops a forged
    token.

    The master keys' ciphers are built at once. The cipher of each (key,
    nonce) is built the first time a token needs it and kept in one cache
    of at most ``cache_size`` entries over all the keys (32,768 by default,
    every nonce of one key; 0 keeps none), the oldest dropped first.
    Derived keys are as secret as the master key: the cache belongs to this
    object alone, and :meth:`close` (or leaving a ``with`` block) drops it
    and the master keys' ciphers; later calls raise
    :class:`ReaderClosedError`. OpenSSL clears a context's key when it
    frees it; copies the interpreter made of ``keys`` are not wiped.

    A reader may be shared by threads. It refuses to be pickled or copied,
    since it holds keys. Raises :class:`KeyFileError` (code
    ``ERR_KEY_SIZE``) for a key that is not 16 bytes.
    """

    def __init__(
        self,
        keys: Union[KeyLike, Sequence[KeyLike]],
        *,
        expect: Expect = None,
        cache_size: int = DEFAULT_CACHE_SIZE,
    ) -> None:
        if not isinstance(cache_size, int) or isinstance(cache_size, bool) or cache_size < 0:
            raise ValueError(f"cache_size is a whole number of ciphers, 0 or more, not {cache_size!r}")
        raw = _keys_of(keys)
        self._check = _check_of(expect, len(raw) > 1)
        self._aes = _the_cipher()
        self._run = self._aes.run
        self._masters: Optional[List[object]] = [self._aes.context(key, decrypt=False) for key in raw]
        self._key_ids = [self._run(master, bytes(_BLOCK))[:3].hex().upper() for master in self._masters]
        self._first_id = self._key_ids[0]
        self._cache: Dict[int, object] = {}
        self._cache_size = cache_size
        self._lock = threading.Lock()
        self._nonces = _nonce_of_block()

    @classmethod
    def from_key_file(
        cls,
        paths: Union[PathLike, Sequence[PathLike]],
        *,
        expect: Expect = None,
        cache_size: int = DEFAULT_CACHE_SIZE,
    ) -> "Reader":
        """A reader of the key in a key file, or of the keys of a list of
        key files, newest first (see :func:`load_key_file`)."""
        if isinstance(paths, (list, tuple)):
            keys: List[bytes] = []
            for path in paths:
                keys.append(_load_key_file(path))
            return cls(keys, expect=expect, cache_size=cache_size)
        return cls(_load_key_file(paths), expect=expect, cache_size=cache_size)  # type: ignore[arg-type]

    @property
    def cache_size(self) -> int:
        """The most derived-key ciphers this reader keeps, over all its keys."""
        return self._cache_size

    @property
    def key_ids(self) -> List[str]:
        """The ids of the reader's keys, newest first."""
        self._open()
        return list(self._key_ids)

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("a pzorvix.Reader holds a master key and is not pickled")

    def __repr__(self) -> str:
        shown = "closed" if self.closed else "keys " + ", ".join(self._key_ids)
        return f"<pzorvix.Reader {shown}>"

    def close(self) -> None:
        """Drops the master keys' ciphers and every cached cipher; later calls
        raise :class:`ReaderClosedError`."""
        with self._lock:
            self._masters = None
            self._cache = {}

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._masters is None

    def _open(self) -> List[object]:
        masters = self._masters
        if masters is None:
            raise ReaderClosedError()
        return masters

    def _cipher(self, index: int, nonce: int) -> object:
        """The cipher of key INDEX's derived key of NONCE."""
        slot = index * NONCES + nonce
        cache = self._cache
        cipher = cache.get(slot)
        if cipher is None:
            master = self._open()[index]
            block = str(nonce).encode("ascii").ljust(_BLOCK, b"\0")
            cipher = self._aes.context(self._run(master, block), decrypt=True)
            if self._cache_size:
                with self._lock:
                    if self._masters is not None:
                        while len(cache) >= self._cache_size:
                            del cache[next(iter(cache))]
                        cache[slot] = cipher
        return cipher

    def decode(self, token: TokenLike) -> Decoded:
        """Reads a token.

        Spaces and tabs around the token are ignored; a ``str`` is read as
        its UTF-8 bytes. Raises :class:`TokenError` for a malformed token
        or (code ``ERR_TOKEN_KEY``) one that no key reads as a serial of
        the expected form.
        """
        body = b""
        if (type(token) is str or type(token) is bytes) and len(token) == TOKEN_LENGTH and _STRICT:
            # 64 bytes that strict Base64 takes whole are 64 bytes of the
            # alphabet; anything else goes the long way, which names the fault.
            try:
                body = _a2b(token, strict_mode=True)
            except ValueError:
                pass
        if len(body) == _BODY:
            nonce = self._nonces.get(body[SERIAL_SIZE:])
            if nonce is None:
                raise _nonce_error(body[SERIAL_SIZE:])
        else:
            body, nonce = _parse(token)
        field = body[:SERIAL_SIZE]
        cipher = self._cache.get(nonce)
        if cipher is None:
            cipher = self._cipher(0, nonce)
        serial = self._run(cipher, field)
        check = self._check
        if check is None or (
                _text_form(serial) is not None if check is is_text else check(serial)):
            return _new_tuple(Decoded, (nonce, serial, self._first_id))
        for index in range(1, len(self._key_ids)):
            cipher = self._cache.get(index * NONCES + nonce)
            if cipher is None:
                cipher = self._cipher(index, nonce)
            serial = self._run(cipher, field)
            if check(serial):
                return _new_tuple(Decoded, (nonce, serial, self._key_ids[index]))
        raise TokenError(_NO_KEY, "ERR_TOKEN_KEY")

    def verify(self, token: TokenLike, serial: SerialLike) -> bool:
        """Tells whether a token carries ``serial``.

        The serial (a ``str`` as its UTF-8 bytes) is zero-filled to 32 bytes
        and compared with all 32 bytes of the token's field in constant time.
        Raises :class:`TokenError` for a malformed token or one no key
        reads, and :class:`SerialError` for an empty serial or one over 32
        bytes.
        """
        expected = _serial_field(serial)
        return hmac.compare_digest(self.decode(token).serial, expected)

    def key_id(self) -> str:
        """The key check value of the reader's newest key: six uppercase hex
        digits, the first three bytes of AES-128 of the all-zero block under
        the key, as the ``pzorvix`` tool prints it."""
        self._open()
        return self._key_ids[0]

    def decode_many(self, tokens: Iterable[TokenLike]) -> Iterator[Union[Decoded, TokenError]]:
        """Reads many tokens: an iterator of a :class:`Decoded` or a
        :class:`TokenError` for each token, in order.

        ``tokens`` is any iterable of ``str`` or bytes (not one token, which
        is a ``TypeError``), consumed lazily :data:`CHUNK_SIZE` (131,072)
        tokens at a time; the tokens of one chunk that share a nonce are
        decrypted in one cipher call. A bad token's error is yielded in its
        place, never raised; an item that is not ``str`` or bytes raises
        ``TypeError``.
        """
        if isinstance(tokens, (str, bytes, bytearray, memoryview)):
            raise TypeError("decode_many takes an iterable of tokens, not one token")
        self._open()
        return itertools.chain.from_iterable(map(self._decode_chunk, _chunks(iter(tokens))))

    def decode_lines(self, source: Union[Iterable[bytes], Iterable[str]]) -> Iterator[LineResult]:
        """Reads a token from every line of a file or stream: an iterator of a
        :class:`LineResult` (its ``line`` number and a :class:`Decoded` or
        a :class:`TokenError`) for each line, in order.

        ``source`` is a file opened in binary mode (read :data:`LINE_CHUNK`
        bytes at a time) or any iterable of byte strings, pieces of the input
        in order (lines, or blocks as read). A line ends at LF, and one CR
        just before the LF is part of the ending; a last line without LF is
        a line. A line of more than :data:`MAX_LINE` bytes (its ending aside)
        is the error ``ERR_TOKEN_LINE_TOO_LONG``, and only its first bytes
        are ever held; any other line is read as one token, so that a blank
        line is ``ERR_TOKEN_EMPTY``. Reading goes on after every error, in
        memory that does not grow with the input.

        A file opened in text mode, or an iterable of ``str``, is read as its
        UTF-8 bytes: Python's newline handling has then already applied, and
        the line numbers count its lines.
        """
        if isinstance(source, (str, bytes, bytearray, memoryview)):
            raise TypeError("decode_lines takes a file or an iterable of pieces of input, not one string")
        self._open()
        read: Optional[Callable[[int], object]] = getattr(source, "read1", None) or getattr(source, "read", None)
        pieces: Iterable[object] = source
        if read is not None:
            pieces = iter(functools.partial(read, LINE_CHUNK), read(0))
        return self._decode_lines(pieces)

    def _decode_lines(self, pieces: Iterable[object]) -> Iterator[LineResult]:
        lines = _LineSplitter()
        number = 0
        for piece in pieces:
            for part in _byte_parts(piece):
                lines.feed(part)
            if lines.contents:
                contents, lines.contents = lines.contents, []
                yield from self._line_results(number, contents)
                number += len(contents)
        lines.finish()
        yield from self._line_results(number, lines.contents)

    def _line_results(self, number: int, contents: List[Optional[bytes]]) -> Iterator[LineResult]:
        for start in range(0, len(contents), CHUNK_SIZE):
            part = contents[start:start + CHUNK_SIZE]
            tokens = [content for content in part if content is not None]
            results = iter(self._decode_chunk(tokens))  # type: ignore[arg-type]
            for content in part:
                number += 1
                if content is None:
                    yield LineResult(number, TokenError(_TOO_LONG, "ERR_TOKEN_LINE_TOO_LONG"))
                else:
                    yield LineResult(number, next(results))

    def _decode_chunk(self, chunk: List[TokenLike]) -> List[Union[Decoded, TokenError]]:
        """The result of each of the chunk's tokens, in the chunk's order.

        Every per-token step of a chunk of well-formed tokens under one key
        runs inside C (join, Base64, struct, map, sort); Python loops over
        the chunk's nonces, and over its tokens only where some are
        malformed or a form check is asked for."""
        count = len(chunk)
        good, body = _chunk_body(chunk)
        blocks = list(map(_first, _BLOCKS.iter_unpack(body)))
        nonces: List[Optional[int]] = list(map(self._nonces.get, blocks))
        fields = list(map(_first, _FIELDS.iter_unpack(body)))
        del body
        valid = range(len(nonces)) if None not in nonces else [k for k, n in enumerate(nonces) if n is not None]
        check = self._check
        if check is None and len(valid) == count:
            serials = self._decrypt(0, nonces, fields, valid)  # type: ignore[arg-type]
            return _decoded(zip(nonces, serials, itertools.repeat(self._first_id)))  # type: ignore[arg-type]
        results: List[Union[Decoded, TokenError, None]] = [None] * count
        pending: Sequence[int] = valid
        for index, key_id in enumerate(self._key_ids):
            if not pending:
                break
            serials = self._decrypt(index, nonces, fields, pending)  # type: ignore[arg-type]
            missed = []
            for k, serial in zip(pending, serials):
                if check is None or check(serial):
                    result = Decoded(nonces[k], serial, key_id)  # type: ignore[arg-type]
                    if _untrack is not None:
                        _untrack(result)
                    results[good[k]] = result
                else:
                    missed.append(k)
            pending = missed
        for k in pending:
            results[good[k]] = TokenError(_NO_KEY, "ERR_TOKEN_KEY")
        for k, nonce in enumerate(nonces):
            if nonce is None:
                results[good[k]] = _nonce_error(blocks[k])
        for i, item in enumerate(results):
            if item is None:
                results[i] = _text_error(_stripped(chunk[i]))
        return results  # type: ignore[return-value]

    def _decrypt(self, index: int, nonces: List[int], fields: List[bytes], members: Sequence[int]) -> List[bytes]:
        """The serial fields of the tokens at MEMBERS under key INDEX, in
        that order: those that share a nonce decrypted in one call."""
        whole = isinstance(members, range) and len(members) == len(nonces)
        order = sorted(members, key=nonces.__getitem__)
        counts = collections.Counter(nonces if whole else map(nonces.__getitem__, members))
        joined = b"".join(map(fields.__getitem__, order))
        parts = []
        position = 0
        run = self._run
        cache = self._cache
        base = index * NONCES
        for nonce, size in sorted(counts.items()):
            cipher = cache.get(base + nonce) or self._cipher(index, nonce)
            end = position + SERIAL_SIZE * size
            parts.append(run(cipher, joined[position:end]))
            position = end
        serials = list(map(_first, _SERIALS.iter_unpack(b"".join(parts))))
        del parts, joined
        if whole:
            # Put back in the chunk's order (a plain loop is the fastest
            # way CPython has to apply the inverse of a permutation).
            back: List[bytes] = serials[:]
            for position, k in enumerate(order):
                back[k] = serials[position]
            return back
        placed = dict(zip(order, serials))
        return list(map(placed.__getitem__, members))


def _chunks(iterator: Iterator[TokenLike]) -> Iterator[List[TokenLike]]:
    while True:
        chunk = list(itertools.islice(iterator, CHUNK_SIZE))
        if not chunk:
            return
        yield chunk


def _chunk_body(chunk: List[TokenLike]) -> "tuple[List[int] | range, bytes]":
    """The indices of the chunk's tokens that are 64 Base64 bytes, and the
    bodies of those tokens, one after the other. Lengths are judged before
    anything is joined or copied."""
    kinds = set(map(type, chunk))
    if (kinds == {str} or kinds == {bytes}) and set(map(len, chunk)) == {TOKEN_LENGTH}:
        joined: Union[str, bytes] = "".join(chunk) if kinds == {str} else b"".join(chunk)  # type: ignore[arg-type]
        if _STRICT:
            try:
                body = _a2b(joined, strict_mode=True)
            except ValueError:
                body = b""
            if len(body) == _BODY * len(chunk):
                return range(len(chunk)), body
        else:
            raw = joined.encode("utf-8", "pzorvix.bytes") if isinstance(joined, str) else joined
            if len(raw) == TOKEN_LENGTH * len(chunk) and not raw.translate(None, _ALPHABET_BYTES):
                return range(len(chunk)), _a2b(raw)
    texts = list(map(_stripped, chunk))
    good = [i for i, text in enumerate(texts)
            if text is not None and len(text) == TOKEN_LENGTH and not text.translate(None, _ALPHABET_BYTES)]
    return good, binascii.a2b_base64(b"".join(map(texts.__getitem__, good)))  # type: ignore[arg-type]


def _byte_parts(piece: object) -> Iterator[bytes]:
    """A piece of input as bytes: a str as its UTF-8 bytes, encoded a
    bounded slice at a time."""
    if isinstance(piece, (bytes, bytearray, memoryview)):
        yield piece if isinstance(piece, bytes) else bytes(piece)
    elif isinstance(piece, str):
        for start in range(0, len(piece), LINE_CHUNK):
            yield _utf8(piece[start:start + LINE_CHUNK])
    else:
        raise TypeError(f"a piece of input is bytes or str, not {type(piece).__name__}")


class _LineSplitter:
    """Cuts byte input into line contents (None for a line too long), holding
    at most MAX_LINE + 1 bytes of a line that has not ended yet."""

    __slots__ = ("contents", "_pending", "_over")

    def __init__(self) -> None:
        self.contents: List[Optional[bytes]] = []
        self._pending = b""
        self._over = False

    def feed(self, part: bytes) -> None:
        find = part.find
        contents = self.contents
        start = 0
        while True:
            end = find(b"\n", start)
            if end < 0:
                if not self._over:
                    if len(self._pending) + len(part) - start > MAX_LINE + 1:
                        self._over, self._pending = True, b""
                    elif start < len(part):
                        self._pending += part[start:]
                return
            if self._over:
                contents.append(None)
                self._over = False
            elif len(self._pending) + end - start > MAX_LINE + 1:
                contents.append(None)
                self._pending = b""
            else:
                line = part[start:end]
                if self._pending:
                    line, self._pending = self._pending + line, b""
                if line[-1:] == b"\r":
                    line = line[:-1]
                contents.append(line if len(line) <= MAX_LINE else None)
            start = end + 1

    def finish(self) -> None:
        """The last line, when the input does not end in LF."""
        if self._over:
            self.contents.append(None)
        elif self._pending:
            self.contents.append(self._pending if len(self._pending) <= MAX_LINE else None)
        self._over, self._pending = False, b""


_first = operator.itemgetter(0)
_FIELDS = struct.Struct("32s16x")
_BLOCKS = struct.Struct("32x16s")
_SERIALS = struct.Struct("32s")
_new_tuple = tuple.__new__
_DECODED = itertools.repeat(Decoded)
_STRICT = sys.version_info >= (3, 11)
_a2b = binascii.a2b_base64


def _gc_untrack() -> Optional[Callable[[object], None]]:
    """CPython's PyObject_GC_UnTrack, where the interpreter has one and a lock."""
    if sys.implementation.name != "cpython" or not getattr(sys, "_is_gil_enabled", lambda: True)():
        return None
    try:
        untrack = ctypes.pythonapi.PyObject_GC_UnTrack
    except AttributeError:
        return None
    untrack.argtypes = [ctypes.py_object]
    untrack.restype = None
    return untrack


_untrack = _gc_untrack()


def _decoded(rows: Iterator["tuple[int, bytes, str]"]) -> List[Union[Decoded, TokenError]]:
    """The Decoded results of a batch, out of the garbage collector's lists.

    A Decoded holds an int, bytes and a str, so it cannot be part of a
    cycle; CPython untracks a plain tuple of such values itself, but not a
    tuple subclass, and a caller who keeps a million results would have the
    collector walk them all at every full collection. They are made a few
    hundred at a time and untracked at once, before a collection of the
    youngest objects (every 700 allocations) can promote them."""
    make: Callable[[type, "tuple[int, bytes, str]"], Decoded] = _new_tuple
    if _untrack is None:
        return list(map(make, _DECODED, rows))
    made: List[Union[Decoded, TokenError]] = []
    while True:
        part = list(map(make, _DECODED, itertools.islice(rows, 256)))
        if not part:
            return made
        collections.deque(map(_untrack, part), maxlen=0)
        made += part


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
