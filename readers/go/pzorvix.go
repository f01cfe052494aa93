// Package pzorvix reads PzOrvix serial-number tokens with the master key.
//
// A token is 64 characters of standard Base64 (never '=') holding 48 bytes:
// the 32-byte serial field encrypted with AES-128-ECB under a derived key,
// then the 16-byte nonce block in clear (1 to 5 decimal digits, then zero
// bytes). The derived key is AES-128 of the nonce block under the 16-byte
// master key.
//
//	reader, warning, err := pzorvix.NewReaderFromKeyFile("/etc/product/master.key")
//	if warning != nil { log.Print(warning) }
//	decoded, err := reader.Decode(token) // a *TokenError if malformed
//	text, ok := decoded.Text()
//
// The cipher is the standard library's crypto/aes.
package pzorvix

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/subtle"
	"encoding/hex"
	"errors"
	"fmt"
	"strings"
	"sync"
)

const (
	TokenLength = 64
	SerialSize  = 32
	KeySize     = 16
	MaxNonce    = 32767
	// Nonces is the number of nonce values, and the default cache size: a
	// reader keeps a derived-key cipher for every nonce.
	Nonces         = MaxNonce + 1
	MaxKeyFileSize = 4096

	block       = 16
	body        = 48
	noncePrefix = "malformed nonce block (body bytes 33-48): "
)

// ErrClosed is returned by the methods of a Reader after Close.
var ErrClosed = errors.New("pzorvix: the reader is closed")

// TokenError is a token that is not well formed. Reason is what is wrong,
// in the pzorvix tool's words; Code names the rule: ERR_TOKEN_EMPTY,
// ERR_TOKEN_LENGTH, ERR_TOKEN_ALPHABET, ERR_TOKEN_PADDING or ERR_TOKEN_NONCE.
type TokenError struct {
	Code   string
	Reason string
}

func (e *TokenError) Error() string { return "token " + e.Reason }

// KeyFileError is a master key or key file that cannot be used; the message
// names the file and never shows its content. Code is ERR_KEY_SIZE for a
// key that is not 16 bytes, else one of the ERR_KEY_FILE_ codes.
type KeyFileError struct {
	Code    string
	Message string
}

func (e *KeyFileError) Error() string { return e.Message }

// SerialError is a serial number no token can carry: Code is
// ERR_SERIAL_EMPTY or ERR_SERIAL_TOO_LONG.
type SerialError struct {
	Code    string
	Message string
}

func (e *SerialError) Error() string { return e.Message }

// Decoded is what a token carries.
type Decoded struct {
	// Nonce is the nonce the token's key was derived from, 0 to 32767.
	Nonce int
	// Serial is all 32 bytes of the decrypted serial field, zero fill included.
	Serial [SerialSize]byte
}

// Text is the serial up to its first zero byte when every byte before it is
// printable ASCII and every byte after it is zero; ok is false otherwise.
// An all-zero field is "".
func (d Decoded) Text() (text string, ok bool) {
	end := SerialSize
	for i, b := range d.Serial {
		if b == 0 {
			end = i
			break
		}
	}
	for _, b := range d.Serial[:end] {
		if b < 0x20 || b > 0x7e {
			return "", false
		}
	}
	for _, b := range d.Serial[end:] {
		if b != 0 {
			return "", false
		}
	}
	return string(d.Serial[:end]), true
}

// Result is the outcome of one token of DecodeMany: Err is nil or a *TokenError.
type Result struct {
	Decoded Decoded
	Err     error
}

// Reader reads tokens with one master key. The master key's cipher is made
// once; the cipher of each nonce's derived key is made when a token of that
// nonce is first read and kept, at most CacheSize of them (all 32,768 by
// default), the oldest dropped first. The cache belongs to the Reader alone
// and Close drops it; Go cannot promise that the dropped ciphers' memory is
// wiped. A Reader is safe for use by many goroutines at once: the ciphers
// are read-only once made, and a lock guards the cache.
type Reader struct {
	mu        sync.RWMutex
	master    cipher.Block
	ciphers   []cipher.Block // by nonce
	order     []int          // cached nonces, oldest first, when the cache is bounded below Nonces
	cacheSize int
}

func keyError(size int) error {
	return &KeyFileError{"ERR_KEY_SIZE", fmt.Sprintf("the master key is %d bytes; it must be %d", size, KeySize)}
}

// NewReader is a reader of the 16-byte key, caching a cipher for every nonce.
func NewReader(key []byte) (*Reader, error) { return NewReaderCache(key, Nonces) }

// NewReaderCache is a reader that keeps at most cacheSize derived-key
// ciphers (0: none; more than 32,768 is 32,768).
func NewReaderCache(key []byte, cacheSize int) (*Reader, error) {
	if len(key) != KeySize {
		return nil, keyError(len(key))
	}
	if cacheSize < 0 {
		return nil, fmt.Errorf("pzorvix: a cache size is 0 or more, not %d", cacheSize)
	}
	if cacheSize > Nonces {
		cacheSize = Nonces
	}
	master, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	r := &Reader{master: master, cacheSize: cacheSize}
	if cacheSize > 0 {
		r.ciphers = make([]cipher.Block, Nonces)
	}
	return r, nil
}

// NewReaderFromKeyFile is a reader of the key in a key file (see
// LoadKeyFile), with its warning if the file's permissions make one.
func NewReaderFromKeyFile(path string) (*Reader, *KeyFileWarning, error) {
	key, warning, err := LoadKeyFile(path)
	if err != nil {
		return nil, nil, err
	}
	defer wipe(key)
	reader, err := NewReader(key)
	return reader, warning, err
}

func wipe(b []byte) {
	for i := range b {
		b[i] = 0
	}
}

// CacheSize is the most derived-key ciphers the reader keeps.
func (r *Reader) CacheSize() int { return r.cacheSize }

// Cached is the number of derived-key ciphers the reader holds now.
func (r *Reader) Cached() int {
	r.mu.RLock()
	defer r.mu.RUnlock()
	count := 0
	for _, c := range r.ciphers {
		if c != nil {
			count++
		}
	}
	return count
}

// Close drops the master key's cipher and every cached cipher; later calls
// return ErrClosed.
func (r *Reader) Close() error {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.master = nil
	r.ciphers = nil
	r.order = nil
	return nil
}

// cipherOf is the derived-key cipher of nonce, whose block is nonceBlock.
func (r *Reader) cipherOf(nonce int, nonceBlock []byte) (cipher.Block, error) {
	r.mu.RLock()
	if r.master == nil {
		r.mu.RUnlock()
		return nil, ErrClosed
	}
	var c cipher.Block
	if r.cacheSize > 0 {
		c = r.ciphers[nonce]
	}
	r.mu.RUnlock()
	if c != nil {
		return c, nil
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.master == nil {
		return nil, ErrClosed
	}
	if r.cacheSize > 0 {
		if c = r.ciphers[nonce]; c != nil {
			return c, nil
		}
	}
	var derived [KeySize]byte
	r.master.Encrypt(derived[:], nonceBlock)
	c, err := aes.NewCipher(derived[:])
	wipe(derived[:])
	if err != nil {
		return nil, err
	}
	if r.cacheSize == 0 {
		return c, nil
	}
	if r.cacheSize < Nonces {
		if len(r.order) >= r.cacheSize {
			r.ciphers[r.order[0]] = nil
			r.order = r.order[1:]
		}
		r.order = append(r.order, nonce)
	}
	r.ciphers[nonce] = c
	return c, nil
}

func shown(b byte) string {
	if b >= 0x20 && b <= 0x7e {
		return "'" + string(rune(b)) + "'"
	}
	return fmt.Sprintf("0x%02x", b)
}

func isBase64(b byte) bool { return inAlphabet[b] }

var inAlphabet = func() (table [256]bool) {
	for _, c := range "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" {
		table[c] = true
	}
	return table
}()

// parse is the 48-byte body and the nonce of a well-formed token.
func parse(token string, out *[body]byte) (int, error) {
	text := token
	if len(text) != TokenLength || text[0] == ' ' || text[0] == '\t' || text[TokenLength-1] == ' ' || text[TokenLength-1] == '\t' {
		text = strings.Trim(token, " \t")
	}
	if len(text) == 0 {
		return 0, &TokenError{"ERR_TOKEN_EMPTY", "is empty"}
	}
	if len(text) != TokenLength {
		unit := "characters"
		if len(text) == 1 {
			unit = "character"
		}
		return 0, &TokenError{"ERR_TOKEN_LENGTH", fmt.Sprintf("is %d %s; a token is %d", len(text), unit, TokenLength)}
	}
	for i := 0; i < len(text); i++ {
		if !isBase64(text[i]) {
			if text[i] == '=' {
				return 0, &TokenError{"ERR_TOKEN_PADDING", fmt.Sprintf("holds '=' at character %d; tokens are never padded", i+1)}
			}
			return 0, &TokenError{"ERR_TOKEN_ALPHABET",
				fmt.Sprintf("holds %s at character %d, outside the standard Base64 alphabet", shown(text[i]), i+1)}
		}
	}
	decodeBody(text, out)
	return nonceOf(out[SerialSize:])
}

// sextets maps a Base64 character to its value; the text was checked.
var sextets = func() (table [256]byte) {
	const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
	for i := 0; i < len(alphabet); i++ {
		table[alphabet[i]] = byte(i)
	}
	return table
}()

// decodeBody is the 48 bytes of 64 characters of the alphabet, as
// encoding/base64 decodes them, without copying the string.
func decodeBody(text string, out *[body]byte) {
	for i, o := 0, 0; i < TokenLength; i, o = i+4, o+3 {
		v := uint32(sextets[text[i]])<<18 | uint32(sextets[text[i+1]])<<12 |
			uint32(sextets[text[i+2]])<<6 | uint32(sextets[text[i+3]])
		out[o], out[o+1], out[o+2] = byte(v>>16), byte(v>>8), byte(v)
	}
}

func nonceOf(b []byte) (int, error) {
	fail := func(reason string) (int, error) { return 0, &TokenError{"ERR_TOKEN_NONCE", noncePrefix + reason} }
	digits := 0
	for digits < block && b[digits] >= '0' && b[digits] <= '9' {
		digits++
	}
	for i := digits; i < block; i++ {
		if b[i] != 0 {
			return fail(fmt.Sprintf("byte %d is %s; it must hold 1 to 5 decimal digits followed by zero bytes",
				SerialSize+i+1, shown(b[i])))
		}
	}
	if digits == 0 {
		return fail("it holds no decimal digit")
	}
	if digits > 5 {
		return fail(fmt.Sprintf("%d digits; at most 5", digits))
	}
	if digits > 1 && b[0] == '0' {
		return fail("the number has a leading zero")
	}
	nonce := 0
	for _, d := range b[:digits] {
		nonce = nonce*10 + int(d-'0')
	}
	if nonce > MaxNonce {
		return fail(fmt.Sprintf("nonce %d is above %d", nonce, MaxNonce))
	}
	return nonce, nil
}

// Decode reads a token. Spaces and tabs around it are ignored. The error is
// a *TokenError for a malformed token, ErrClosed after Close.
func (r *Reader) Decode(token string) (Decoded, error) {
	// One allocation for what the cipher's methods see (they make their
	// arguments escape).
	work := new(struct {
		body   [body]byte
		serial [SerialSize]byte
	})
	nonce, err := parse(token, &work.body)
	if err != nil {
		return Decoded{}, err
	}
	c, err := r.cipherOf(nonce, work.body[SerialSize:])
	if err != nil {
		return Decoded{}, err
	}
	c.Decrypt(work.serial[:block], work.body[:block])
	c.Decrypt(work.serial[block:], work.body[block:SerialSize])
	return Decoded{Nonce: nonce, Serial: work.serial}, nil
}

func serialField(serial []byte) ([SerialSize]byte, error) {
	var field [SerialSize]byte
	if len(serial) == 0 {
		return field, &SerialError{"ERR_SERIAL_EMPTY", "serial number is empty; give the all-zero field as 32 zero bytes"}
	}
	if len(serial) > SerialSize {
		return field, &SerialError{"ERR_SERIAL_TOO_LONG",
			fmt.Sprintf("serial number is %d bytes; at most %d fit", len(serial), SerialSize)}
	}
	copy(field[:], serial)
	return field, nil
}

// Verify tells whether a token carries serial (zero-filled to 32 bytes),
// compared in constant time. The error is a *TokenError for a malformed
// token, a *SerialError for an empty serial or one over 32 bytes.
func (r *Reader) Verify(token string, serial []byte) (bool, error) {
	field, err := serialField(serial)
	if err != nil {
		return false, err
	}
	d, err := r.Decode(token)
	if err != nil {
		return false, err
	}
	return subtle.ConstantTimeCompare(d.Serial[:], field[:]) == 1, nil
}

// KeyID is the key check value: six uppercase hex digits, the first three
// bytes of AES-128 of the all-zero block under the key.
func (r *Reader) KeyID() (string, error) {
	r.mu.RLock()
	defer r.mu.RUnlock()
	if r.master == nil {
		return "", ErrClosed
	}
	var check [block]byte
	r.master.Encrypt(check[:], check[:])
	return strings.ToUpper(hex.EncodeToString(check[:3])), nil
}

// DecodeMany reads many tokens: for each, in order, its Decoded or its
// error (a *TokenError, never a failure of the whole call). The tokens
// that share a nonce are decrypted together, after one look-up of their
// cipher (crypto/aes has no many-block call). The work storage beyond the
// result is a 48-byte body and a few counters per token.
func (r *Reader) DecodeMany(tokens []string) []Result {
	results := make([]Result, len(tokens))
	bodies := make([][body]byte, len(tokens))
	// A counting sort of the well-formed tokens by nonce.
	var start [Nonces + 1]int32
	for i, token := range tokens {
		nonce, err := parse(token, &bodies[i])
		if err != nil {
			results[i].Err = err
			continue
		}
		results[i].Decoded.Nonce = nonce
		start[nonce+1]++
	}
	for n := 1; n <= Nonces; n++ {
		start[n] += start[n-1]
	}
	order := make([]int32, start[Nonces])
	next := start
	for i := range tokens {
		if results[i].Err == nil {
			nonce := results[i].Decoded.Nonce
			order[next[nonce]] = int32(i)
			next[nonce]++
		}
	}
	for nonce := 0; nonce < Nonces; nonce++ {
		members := order[start[nonce]:start[nonce+1]]
		if len(members) == 0 {
			continue
		}
		c, err := r.cipherOf(nonce, bodies[members[0]][SerialSize:])
		for _, i := range members {
			if err != nil {
				results[i].Err = err
				continue
			}
			c.Decrypt(results[i].Decoded.Serial[:block], bodies[i][:block])
			c.Decrypt(results[i].Decoded.Serial[block:], bodies[i][block:SerialSize])
		}
	}
	return results
}

// Decode reads a token with the 16-byte master key (a one-off Reader).
func Decode(token string, key []byte) (Decoded, error) {
	r, err := NewReaderCache(key, 0)
	if err != nil {
		return Decoded{}, err
	}
	return r.Decode(token)
}

// Verify tells whether a token carries serial under the master key.
func Verify(token string, serial []byte, key []byte) (bool, error) {
	r, err := NewReaderCache(key, 0)
	if err != nil {
		return false, err
	}
	return r.Verify(token, serial)
}

// KeyID is the key check value of a 16-byte key.
func KeyID(key []byte) (string, error) {
	r, err := NewReaderCache(key, 0)
	if err != nil {
		return "", err
	}
	return r.KeyID()
}
