/*
 * PzOrvix: serial-number tokens.
 *
 * The module exports one function. It turns a 32-byte serial-number field
 * into a 64-character Base64 token that carries both 16-byte halves of the
 * field, each encrypted with AES-128 under a key derived for the call,
 * followed by the 16-byte nonce block from which that key was derived. A
 * reader that holds the module's master key recovers the field from the
 * token alone.
 *
 * Calls are independent and may run concurrently from any number of threads.
 *
 * AES runs in constant time: no branch and no memory address depends on the
 * key or the data. The module carries a bitsliced portable cipher and, where
 * its processor family has them, one on the CPU's AES instructions (the
 * instruction paths per CPU are listed in PzOrvix's docs/cpus.md). Which one runs is
 * decided at run time, once per process, by asking the CPU or the operating
 * system: the instructions where the CPU has them, the portable cipher
 * everywhere else. No setting or environment variable changes that choice.
 */
#ifndef PZORVIX_H
#define PZORVIX_H

#include <stdint.h>

/* PZ_ORVIX_VERSION_MAJOR, _MINOR, _PATCH and PZ_ORVIX_VERSION_STRING. */
#include "pzorvix_version.h"

/*
 * PZ_ORVIX_API marks the export. On Windows a consumer of PzOrvix.dll gets
 * __declspec(dllimport); one that compiles the sources into its own program
 * defines PZ_ORVIX_STATIC and gets a plain declaration.
 *
 * PZ_ORVIX_CALL is the calling convention: the C one (__cdecl) on Windows,
 * also for callers built with another default such as /Gz. A pointer
 * obtained from GetProcAddress has the type
 *     int32_t (PZ_ORVIX_CALL *)(const uint8_t*, char*)
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(PZ_ORVIX_BUILDING)
#define PZ_ORVIX_API __declspec(dllexport)
#elif defined(PZ_ORVIX_STATIC)
#define PZ_ORVIX_API
#else
#define PZ_ORVIX_API __declspec(dllimport)
#endif
#define PZ_ORVIX_CALL __cdecl
#else
#if defined(PZ_ORVIX_BUILDING)
#define PZ_ORVIX_API __attribute__((visibility("default")))
#else
#define PZ_ORVIX_API
#endif
#define PZ_ORVIX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the serial-number field that are read. */
#define PZ_ORVIX_SN_SIZE 32

/* Characters of a token, not counting its terminating zero byte. */
#define PZ_ORVIX_TOKEN_LENGTH 64

/* Bytes the output buffer must hold: the token and its zero byte. */
#define PZ_ORVIX_TOKEN_SIZE 65

/*
 * Writes the token of the serial-number field at `sn` into `out`.
 *
 * `sn` MUST point to PZ_ORVIX_SN_SIZE readable bytes. A shorter serial
 * number is passed zero-filled to that size; all 32 bytes are encrypted,
 * zero bytes included, and nothing beyond them is read.
 *
 * `out` MUST point to PZ_ORVIX_TOKEN_SIZE writable bytes. It receives the
 * 64 token characters (standard Base64 alphabet, never '=') and a zero
 * byte; nothing beyond them is written.
 *
 * Returns PZ_ORVIX_TOKEN_LENGTH. If `out` is null nothing is written and
 * 0 is returned; if `sn` is null only a zero byte is written at out[0] and
 * 0 is returned.
 *
 * An unkeyed module (built with -DPZORVIX_MASTER_KEY_FILE=NONE and not yet
 * keyed with `pzorvix stamp`) holds no key to make a token under: until it
 * is keyed, every call writes only a zero byte at out[0] and returns 0, as
 * for a null `sn`, and does not read the clock. So the result is 64 only
 * for a keyed module; a host that gets 0 for a non-null `sn` has been given
 * an unkeyed one.
 *
 * The nonce comes from the calendar clock's whole second: two calls on the
 * same field within one second return the same token.
 */
PZ_ORVIX_API int32_t PZ_ORVIX_CALL PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out);

#ifdef __cplusplus
}
#endif

#endif /* PZORVIX_H */
