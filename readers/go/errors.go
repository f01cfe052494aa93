package pzorvix

import "errors"

// The codes of every error a reader gives, the same strings in every
// PzOrvix reader and the pzorvix tool.
const (
	CodeTokenEmpty       = "ERR_TOKEN_EMPTY"
	CodeTokenLength      = "ERR_TOKEN_LENGTH"
	CodeTokenPadding     = "ERR_TOKEN_PADDING"
	CodeTokenAlphabet    = "ERR_TOKEN_ALPHABET"
	CodeTokenNonce       = "ERR_TOKEN_NONCE"
	CodeTokenLineTooLong = "ERR_TOKEN_LINE_TOO_LONG"
	CodeTokenKey         = "ERR_TOKEN_KEY"
	CodeReaderClosed     = "ERR_READER_CLOSED"
	CodeSerialEmpty      = "ERR_SERIAL_EMPTY"
	CodeSerialTooLong    = "ERR_SERIAL_TOO_LONG"
	CodeKeySize          = "ERR_KEY_SIZE"
	CodeKeyFileMissing   = "ERR_KEY_FILE_MISSING"
	CodeKeyFileNotReg    = "ERR_KEY_FILE_NOT_REGULAR"
	CodeKeyFileUnread    = "ERR_KEY_FILE_UNREADABLE"
	CodeKeyFileTooLarge  = "ERR_KEY_FILE_TOO_LARGE"
	CodeKeyFileEmpty     = "ERR_KEY_FILE_EMPTY"
	CodeKeyFileCharacter = "ERR_KEY_FILE_CHARACTER"
	CodeKeyFileDigits    = "ERR_KEY_FILE_DIGITS"
)

// sentinel is the error that stands for a code in errors.Is: every error of
// this package with that code is it.
type sentinel struct{ code, text string }

func (s *sentinel) Error() string { return s.text }

// Code is the code the sentinel stands for.
func (s *sentinel) Code() string { return s.code }

func newSentinel(code, text string) error { return &sentinel{code, "pzorvix: " + text} }

// Sentinel errors, one per code: errors.Is(err, ErrTokenKey) holds for every
// error of that code, whatever its reason.
var (
	ErrTokenEmpty       = newSentinel(CodeTokenEmpty, "the token is empty")
	ErrTokenLength      = newSentinel(CodeTokenLength, "the token is not 64 bytes")
	ErrTokenPadding     = newSentinel(CodeTokenPadding, "the token holds '='")
	ErrTokenAlphabet    = newSentinel(CodeTokenAlphabet, "the token holds a byte outside the standard Base64 alphabet")
	ErrTokenNonce       = newSentinel(CodeTokenNonce, "the token's nonce block is malformed")
	ErrTokenLineTooLong = newSentinel(CodeTokenLineTooLong, "the line is longer than 1024 bytes")
	ErrTokenKey         = newSentinel(CodeTokenKey, "no key gives a serial of the expected form")
	ErrSerialEmpty      = newSentinel(CodeSerialEmpty, "the serial number is empty")
	ErrSerialTooLong    = newSentinel(CodeSerialTooLong, "the serial number is over 32 bytes")
	ErrKeySize          = newSentinel(CodeKeySize, "the master key is not 16 bytes")
	ErrKeyFileMissing   = newSentinel(CodeKeyFileMissing, "no such key file")
	ErrKeyFileNotReg    = newSentinel(CodeKeyFileNotReg, "the key file is not a regular file")
	ErrKeyFileUnread    = newSentinel(CodeKeyFileUnread, "the key file cannot be read")
	ErrKeyFileTooLarge  = newSentinel(CodeKeyFileTooLarge, "the key file is too large")
	ErrKeyFileEmpty     = newSentinel(CodeKeyFileEmpty, "the key file is empty")
	ErrKeyFileCharacter = newSentinel(CodeKeyFileCharacter, "the key file holds a character that is not a hexadecimal digit")
	ErrKeyFileDigits    = newSentinel(CodeKeyFileDigits, "the key file does not hold 32 hexadecimal digits")
)

// ErrClosed is returned by the methods of a Reader after Close; its code is
// ERR_READER_CLOSED.
var ErrClosed = newSentinel(CodeReaderClosed, "the reader is closed")

func isCode(target error, code string) bool {
	s, ok := target.(*sentinel)
	return ok && s.code == code
}

// TokenError is a token that cannot be read. Reason is what is wrong, in
// the pzorvix tool's words; Code names the rule (CodeTokenEmpty,
// CodeTokenLength, CodeTokenPadding, CodeTokenAlphabet, CodeTokenNonce,
// CodeTokenLineTooLong, CodeTokenKey).
type TokenError struct {
	Code   string
	Reason string
}

func (e *TokenError) Error() string { return "token " + e.Reason }

// Is tells errors.Is that the error is the sentinel of its code.
func (e *TokenError) Is(target error) bool { return isCode(target, e.Code) }

// KeyFileError is a master key or key file that cannot be used; the message
// names the file and never shows its content. Code is CodeKeySize for a
// key that is not 16 bytes, else one of the CodeKeyFile codes.
type KeyFileError struct {
	Code    string
	Message string
}

func (e *KeyFileError) Error() string { return e.Message }

// Is tells errors.Is that the error is the sentinel of its code.
func (e *KeyFileError) Is(target error) bool { return isCode(target, e.Code) }

// SerialError is a serial number no token can carry: Code is
// CodeSerialEmpty or CodeSerialTooLong.
type SerialError struct {
	Code    string
	Message string
}

func (e *SerialError) Error() string { return e.Message }

// Is tells errors.Is that the error is the sentinel of its code.
func (e *SerialError) Is(target error) bool { return isCode(target, e.Code) }

// CodeOf is the code of an error of this package, wrapped or not, and ""
// for any other error.
func CodeOf(err error) string {
	var te *TokenError
	var ke *KeyFileError
	var se *SerialError
	var s *sentinel
	switch {
	case errors.As(err, &te):
		return te.Code
	case errors.As(err, &ke):
		return ke.Code
	case errors.As(err, &se):
		return se.Code
	case errors.As(err, &s):
		return s.code
	}
	return ""
}
