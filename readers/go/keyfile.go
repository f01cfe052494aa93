package pzorvix

import (
	"errors"
	"fmt"
	"io"
	"io/fs"
	"log"
	"os"
	"runtime"
	"strings"
	"syscall"
)

// KeyFileWarning is a key file that group or others may read or write; the
// key is still read. It is given whenever the file's mode makes one, even
// when the file's content is then refused.
type KeyFileWarning struct {
	Message string
}

func (w *KeyFileWarning) Error() string  { return w.Message }
func (w *KeyFileWarning) String() string { return w.Message }

func isKeyFileSpace(b byte) bool { return b == ' ' || b == '\t' || b == '\r' || b == '\n' }

func isHexDigit(b byte) bool {
	return b >= '0' && b <= '9' || b >= 'a' && b <= 'f' || b >= 'A' && b <= 'F'
}

// readKeyFile is at most MaxKeyFileSize+1 bytes of a regular file, read
// without ever blocking: opened without waiting for a FIFO's writer, then
// checked on the open descriptor.
func readKeyFile(path, what string) ([]byte, *KeyFileWarning, error) {
	fail := func(code, reason string) error { return &KeyFileError{code, what + ": " + reason} }
	if strings.IndexByte(path, 0) >= 0 {
		return nil, nil, fail(CodeKeyFileMissing, "no such file")
	}
	file, err := os.OpenFile(path, os.O_RDONLY|openFlags, 0)
	if err != nil {
		switch {
		case errors.Is(err, fs.ErrNotExist) || errors.Is(err, syscall.ENOTDIR):
			return nil, nil, fail(CodeKeyFileMissing, "no such file")
		case errors.Is(err, syscall.ENXIO):
			return nil, nil, fail(CodeKeyFileNotReg, "is not a regular file")
		}
		return nil, nil, fail(CodeKeyFileUnread, "cannot be read: "+reasonOf(err))
	}
	defer file.Close()
	info, err := file.Stat()
	if err != nil {
		return nil, nil, fail(CodeKeyFileUnread, "cannot be read: "+reasonOf(err))
	}
	if info.IsDir() {
		return nil, nil, fail(CodeKeyFileNotReg, "is a directory, not a key file")
	}
	if !info.Mode().IsRegular() {
		return nil, nil, fail(CodeKeyFileNotReg, "is not a regular file")
	}
	var warning *KeyFileWarning
	if runtime.GOOS != "windows" && info.Mode().Perm()&0o077 != 0 {
		warning = &KeyFileWarning{fmt.Sprintf("%s: group or others have access to it (mode %04o); "+
			"a key file should be the owner's alone (chmod 600)", what, info.Mode().Perm())}
	}
	data := make([]byte, MaxKeyFileSize+1)
	size, err := io.ReadFull(file, data)
	if err != nil && err != io.EOF && err != io.ErrUnexpectedEOF {
		wipe(data)
		return nil, warning, fail(CodeKeyFileUnread, "cannot be read: "+reasonOf(err))
	}
	return data[:size], warning, nil
}

func reasonOf(err error) string {
	var errno syscall.Errno
	if errors.As(err, &errno) {
		return errno.Error()
	}
	return err.Error()
}

// LoadKeyFile reads a master key file: exactly 32 hex digits (either case),
// spaces, tabs, CR and LF around them, at most 4096 bytes, in a regular file
// (or a link to one); a FIFO, a device or a directory is refused without
// blocking. A file that group or others may use is read and a warning
// returned, with the error too when the content is refused. The error is a
// *KeyFileError naming the file and what is wrong, never its content.
func LoadKeyFile(path string) ([]byte, *KeyFileWarning, error) {
	what := fmt.Sprintf("key file '%s'", strings.ToValidUTF8(path, "\uFFFD"))
	data, warning, err := readKeyFile(path, what)
	if err != nil {
		return nil, warning, err
	}
	fail := func(code, reason string) ([]byte, *KeyFileWarning, error) {
		return nil, warning, &KeyFileError{code, what + ": " + reason}
	}
	defer wipe(data)
	if len(data) > MaxKeyFileSize {
		return fail(CodeKeyFileTooLarge, "is too large for a key file of 32 hexadecimal digits")
	}
	begin, end := 0, len(data)
	for begin < end && isKeyFileSpace(data[begin]) {
		begin++
	}
	for end > begin && isKeyFileSpace(data[end-1]) {
		end--
	}
	if begin == end {
		return fail(CodeKeyFileEmpty, "is empty; it must hold 32 hexadecimal digits")
	}
	for _, b := range data[begin:end] {
		if !isHexDigit(b) {
			return fail(CodeKeyFileCharacter, "holds characters that are not hexadecimal digits; "+
				"it must hold exactly 32 hexadecimal digits and white space around them")
		}
	}
	if end-begin != 2*KeySize {
		return fail(CodeKeyFileDigits,
			fmt.Sprintf("holds %d hexadecimal digits; it must hold exactly 32", end-begin))
	}
	key := make([]byte, KeySize)
	for i := range key {
		key[i] = hexValue(data[begin+2*i])<<4 | hexValue(data[begin+2*i+1])
	}
	return key, warning, nil
}

func hexValue(b byte) byte {
	switch {
	case b >= 'a':
		return b - 'a' + 10
	case b >= 'A':
		return b - 'A' + 10
	}
	return b - '0'
}

// WithWarning hands each key file's warning to handle, in place of the
// standard logger (log.Print), which has them otherwise.
func WithWarning(handle func(*KeyFileWarning)) Option {
	return func(c *config) { c.warn = handle }
}

// NewReaderFromKeyFile is a reader of the key in a key file (see
// LoadKeyFile). A warning about the file's permissions goes to the
// WithWarning handler, or else to the standard logger, even when the file
// is then refused.
func NewReaderFromKeyFile(path string, opts ...Option) (*Reader, error) {
	return NewReaderFromKeyFiles([]string{path}, opts...)
}

// NewReaderFromKeyFiles is a reader of the ring of keys in key files, newest
// first (see NewReaderKeys and NewReaderFromKeyFile). Every file is read,
// and warned about, before the first error is returned.
func NewReaderFromKeyFiles(paths []string, opts ...Option) (*Reader, error) {
	var cfg config
	for _, opt := range opts {
		opt(&cfg)
	}
	warn := cfg.warn
	if warn == nil {
		warn = func(w *KeyFileWarning) { log.Print(w) }
	}
	keys := make([][]byte, 0, len(paths))
	defer func() {
		for _, key := range keys {
			wipe(key)
		}
	}()
	var first error
	for _, path := range paths {
		key, warning, err := LoadKeyFile(path)
		if warning != nil {
			warn(warning)
		}
		if err != nil && first == nil {
			first = err
		}
		if key != nil {
			keys = append(keys, key)
		}
	}
	if first != nil {
		return nil, first
	}
	return NewReaderKeys(keys, opts...)
}
