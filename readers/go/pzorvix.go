// Package pzorvix reads PzOrvix serial-number tokens with the master key,
// or with a ring of master keys, newest first.
//
// A token is 64 bytes of standard Base64 (never '=') holding 48 bytes: the
// 32-byte serial field encrypted with AES-128-ECB under a derived key, then
// the 16-byte nonce block in clear (1 to 5 decimal digits, then zero bytes).
// The derived key is AES-128 of the nonce block under the 16-byte master key.
//
//	reader, err := pzorvix.NewReaderFromKeyFiles(
//		[]string{"/etc/product/master-2027.key", "/etc/product/master-2026.key"})
//	if err != nil { log.Fatal(err) }
//	defer reader.Close()
//	decoded, err := reader.Decode(token) // a *TokenError if it cannot be read
//	text, ok := decoded.Text()           // decoded.KeyID names the key taken
//
// The cipher is the standard library's crypto/aes.
package pzorvix

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/subtle"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"reflect"
	"strings"
	"sync"
	"sync/atomic"
)

const (
	TokenLength = 64
	SerialSize  = 32
	KeySize     = 16
	MaxNonce    = 32767
	// Nonces is the number of nonce values, and the default cache size: a
	// reader keeps at most this many derived-key ciphers, for all its keys
	// together.
	Nonces         = MaxNonce + 1
	MaxKeyFileSize = 4096
	// MaxLine is the longest line Lines reads as a token, its ending aside,
	// and the longest token any call looks at.
	MaxLine = 1024

	block = 16
	body  = 48
)

// Decoded is what a token carries.
type Decoded struct {
	// Nonce is the nonce the token's key was derived from, 0 to 32767.
	Nonce int
	// Serial is all 32 bytes of the decrypted serial field, zero fill included.
	Serial [SerialSize]byte
	// KeyID is the key check value of the master key the token was read
	// with (see KeyID).
	KeyID string
}

// textEnd is the length of the serial's text, and whether the field is text:
// printable ASCII up to the first zero byte, then only zero bytes.
func textEnd(serial *[SerialSize]byte) (int, bool) {
	end := SerialSize
	for i, b := range serial {
		if b == 0 {
			end = i
			break
		}
		if b < 0x20 || b > 0x7e {
			return 0, false
		}
	}
	for _, b := range serial[end:] {
		if b != 0 {
			return 0, false
		}
	}
	return end, true
}

// Text is the serial up to its first zero byte when every byte before it is
// printable ASCII and every byte after it is zero; ok is false otherwise.
// An all-zero field is "".
func (d Decoded) Text() (text string, ok bool) {
	end, ok := textEnd(&d.Serial)
	if !ok {
		return "", false
	}
	return string(d.Serial[:end]), true
}

// ExpectText is the text form check, for WithExpect: the field is text as
// Decoded.Text defines it. A ring of keys checks it unless told otherwise.
// A random 32-byte field passes with a probability of about 1.7e-14.
func ExpectText(serial [SerialSize]byte) bool { return isText(&serial) }

const (
	lows  = 0x0101010101010101
	highs = 0x8080808080808080
)

// isText is textEnd's verdict eight bytes at a time: each byte's top bit
// flags it zero, or printable (0x20 to 0x7e); every byte must be one or the
// other, and the zero bytes must run from the first of them to the end.
func isText(serial *[SerialSize]byte) bool {
	zeroSeen := false
	for i := 0; i < SerialSize; i += 8 {
		x := binary.LittleEndian.Uint64(serial[i : i+8])
		low := x &^ highs
		zero := ^((low + 0x7f*lows) | x) & highs
		printable := (low + 0x60*lows) &^ (low + lows) &^ x & highs
		if zero|printable != highs {
			return false
		}
		if zeroSeen {
			if zero != highs {
				return false
			}
			continue
		}
		if zero != 0 {
			first := zero & -zero // the lowest byte's flag: the first zero byte
			if zero != highs&^(first-1) {
				return false
			}
			zeroSeen = true
		}
	}
	return true
}

// Result is the outcome of one token of DecodeMany: Err is nil or a
// *TokenError (ErrClosed for every token after Close).
type Result struct {
	Decoded Decoded
	Err     error
}

// Option is a setting of a reader made by NewReader, NewReaderKeys,
// NewReaderFromKeyFile or NewReaderFromKeyFiles.
type Option func(*config)

type config struct {
	expect    func([SerialSize]byte) bool
	expectSet bool
	cacheSize int
	warn      func(*KeyFileWarning)
}

// WithExpect is the form check a decrypted serial field must pass, under a
// key of the ring, for the token to be read under that key: the first key
// whose field passes is taken, and a token that no key passes is the error
// CodeTokenKey. Without it, a reader of one key checks nothing (binary
// serials are legitimate) and a ring checks ExpectText. WithExpect(nil)
// checks nothing, which only a reader of one key may do: a ring would take
// its first key for every token.
func WithExpect(check func(serial [SerialSize]byte) bool) Option {
	return func(c *config) { c.expect, c.expectSet = check, true }
}

// WithCacheSize is the most derived-key ciphers the reader keeps, for all
// its keys together: 0 keeps none; the default is Nonces; more than Nonces
// times the number of keys is that many.
func WithCacheSize(size int) Option { return func(c *config) { c.cacheSize = size } }

// entry is a cached cipher; a slot holds it once made, so that goroutines
// read the cache without a lock.
type entry struct{ block cipher.Block }

type ringKey struct {
	master cipher.Block
	id     string
	slots  []atomic.Pointer[entry] // by nonce; nil without a cache
}

// state is what a reader reads with, dropped whole by Close.
type state struct {
	keys   []ringKey
	expect func([SerialSize]byte) bool
	text   bool // expect is ExpectText, called directly
}

func (st *state) passes(serial *[SerialSize]byte) bool {
	if st.text {
		return isText(serial)
	}
	return st.expect == nil || st.expect(*serial)
}

// Reader reads tokens with one master key or a ring of them. The master
// keys' ciphers are made once; the cipher of a key and nonce is made when a
// token first needs it and kept, at most CacheSize of them for all the keys
// (Nonces by default), the oldest dropped first. The cache belongs to the
// Reader alone and Close drops it; Go cannot promise that the dropped
// ciphers' memory is wiped. A Reader is safe for use by many goroutines at
// once: a token's look-up takes no lock; a lock guards the cache's
// bookkeeping when a cipher is added.
type Reader struct {
	state     atomic.Pointer[state]
	cacheSize int
	bounded   bool // the cache holds fewer ciphers than there are keys and nonces

	mu     sync.Mutex
	cached int
	fifo   []int32 // the cached slots, key*Nonces+nonce, in a ring from head, when bounded
	head   int
}

func keyError(size int) error {
	return &KeyFileError{CodeKeySize, fmt.Sprintf("the master key is %d bytes; it must be %d", size, KeySize)}
}

// NewReader is a reader of the 16-byte key.
func NewReader(key []byte, opts ...Option) (*Reader, error) {
	return NewReaderKeys([][]byte{key}, opts...)
}

// NewReaderCache is a reader of the 16-byte key that keeps at most
// cacheSize derived-key ciphers (0: none; more than Nonces is Nonces).
func NewReaderCache(key []byte, cacheSize int) (*Reader, error) {
	return NewReader(key, WithCacheSize(cacheSize))
}

// NewReaderKeys is a reader of a ring of 16-byte keys, newest first: a token
// is read under each in turn and the first whose serial passes the form
// check (WithExpect; ExpectText for two keys or more) is taken. A token
// under the first key costs one decryption, under the last as many as there
// are keys.
func NewReaderKeys(keys [][]byte, opts ...Option) (*Reader, error) {
	cfg := config{cacheSize: Nonces}
	for _, opt := range opts {
		opt(&cfg)
	}
	if len(keys) == 0 {
		return nil, errors.New("pzorvix: a reader needs at least one master key")
	}
	if !cfg.expectSet && len(keys) > 1 {
		cfg.expect = ExpectText
	}
	if cfg.expect == nil && len(keys) > 1 {
		return nil, fmt.Errorf("pzorvix: a ring of %d keys needs a form check: without one its first key "+
			"would read every token", len(keys))
	}
	if cfg.cacheSize < 0 {
		return nil, fmt.Errorf("pzorvix: a cache size is 0 or more, not %d", cfg.cacheSize)
	}
	st := &state{keys: make([]ringKey, len(keys)), expect: cfg.expect,
		text: cfg.expect != nil && reflect.ValueOf(cfg.expect).Pointer() == reflect.ValueOf(ExpectText).Pointer()}
	for i, key := range keys {
		if len(key) != KeySize {
			return nil, keyError(len(key))
		}
		master, err := aes.NewCipher(key)
		if err != nil {
			return nil, err
		}
		var check [block]byte
		master.Encrypt(check[:], check[:])
		st.keys[i] = ringKey{master: master, id: strings.ToUpper(hex.EncodeToString(check[:3]))}
		if cfg.cacheSize > 0 {
			st.keys[i].slots = make([]atomic.Pointer[entry], Nonces)
		}
	}
	r := &Reader{cacheSize: cfg.cacheSize}
	if all := len(keys) * Nonces; r.cacheSize >= all {
		r.cacheSize = all
	} else if r.cacheSize > 0 {
		r.bounded = true
		r.fifo = make([]int32, r.cacheSize)
	}
	r.state.Store(st)
	return r, nil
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
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.cached
}

// Close drops the master keys' ciphers and every cached cipher; later calls
// return ErrClosed.
func (r *Reader) Close() error {
	st := r.state.Swap(nil)
	r.mu.Lock()
	defer r.mu.Unlock()
	if st != nil {
		for k := range st.keys {
			for n := range st.keys[k].slots {
				st.keys[k].slots[n].Store(nil)
			}
		}
	}
	r.cached, r.fifo, r.head = 0, nil, 0
	return nil
}

// cipherOf is the derived-key cipher of key k and nonce, whose block is
// nonceBlock.
func (r *Reader) cipherOf(st *state, k, nonce int, nonceBlock []byte) cipher.Block {
	key := &st.keys[k]
	if key.slots != nil {
		if e := key.slots[nonce].Load(); e != nil {
			return e.block
		}
	}
	var derived [KeySize]byte
	key.master.Encrypt(derived[:], nonceBlock)
	c, err := aes.NewCipher(derived[:])
	wipe(derived[:])
	if err != nil {
		panic(err) // a 16-byte key is always an AES key
	}
	if key.slots == nil {
		return c
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.state.Load() != st {
		return c // closed meanwhile: nothing is kept
	}
	if e := key.slots[nonce].Load(); e != nil {
		return e.block
	}
	if r.bounded {
		if r.cached == r.cacheSize {
			old := r.fifo[r.head]
			st.keys[old/Nonces].slots[old%Nonces].Store(nil)
			r.head = (r.head + 1) % r.cacheSize
			r.cached--
		}
		r.fifo[(r.head+r.cached)%r.cacheSize] = int32(k*Nonces + nonce)
	}
	key.slots[nonce].Store(&entry{c})
	r.cached++
	return c
}

var noKeyReason = "no key gives a serial of the expected form"

// work is what the cipher's methods see of one token: they make their
// arguments escape, so it lives on the heap, reused from a pool.
type work struct {
	body   [body]byte
	serial [SerialSize]byte
}

var works = sync.Pool{New: func() any { return new(work) }}

func (r *Reader) decode(st *state, w *work, nonce int) (Decoded, error) {
	for k := range st.keys {
		c := r.cipherOf(st, k, nonce, w.body[SerialSize:])
		c.Decrypt(w.serial[:block], w.body[:block])
		c.Decrypt(w.serial[block:], w.body[block:SerialSize])
		if st.passes(&w.serial) {
			return Decoded{Nonce: nonce, Serial: w.serial, KeyID: st.keys[k].id}, nil
		}
	}
	return Decoded{}, tokenError(CodeTokenKey, noKeyReason)
}

func decodeToken[T token](r *Reader, w *work, tok T) (Decoded, error) {
	st := r.state.Load()
	if st == nil {
		return Decoded{}, ErrClosed
	}
	nonce, err := parse(tok, &w.body)
	if err != nil {
		return Decoded{}, err
	}
	return r.decode(st, w, nonce)
}

// Decode reads a token. Spaces and tabs around it are ignored. The error is
// a *TokenError for a token that cannot be read, ErrClosed after Close
// (whatever the token).
func (r *Reader) Decode(token string) (Decoded, error) {
	w := works.Get().(*work)
	d, err := decodeToken(r, w, token)
	works.Put(w)
	return d, err
}

// DecodeBytes is Decode of a token given as bytes.
func (r *Reader) DecodeBytes(token []byte) (Decoded, error) {
	w := works.Get().(*work)
	d, err := decodeToken(r, w, token)
	works.Put(w)
	return d, err
}

func serialField(serial []byte) ([SerialSize]byte, error) {
	var field [SerialSize]byte
	if len(serial) == 0 {
		return field, &SerialError{CodeSerialEmpty, "serial number is empty; give the all-zero field as 32 zero bytes"}
	}
	if len(serial) > SerialSize {
		return field, &SerialError{CodeSerialTooLong,
			fmt.Sprintf("serial number is %d bytes; at most %d fit", len(serial), SerialSize)}
	}
	copy(field[:], serial)
	return field, nil
}

// Verify tells whether a token carries serial (zero-filled to 32 bytes),
// compared in constant time. The error is a *TokenError for a token that
// cannot be read, a *SerialError for an empty serial or one over 32 bytes.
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

// KeyID is the key check value of the reader's newest key: six uppercase
// hex digits, the first three bytes of AES-128 of the all-zero block under
// the key.
func (r *Reader) KeyID() (string, error) {
	ids, err := r.KeyIDs()
	if err != nil {
		return "", err
	}
	return ids[0], nil
}

// KeyIDs is the key check value of each of the reader's keys, newest first.
func (r *Reader) KeyIDs() ([]string, error) {
	st := r.state.Load()
	if st == nil {
		return nil, ErrClosed
	}
	ids := make([]string, len(st.keys))
	for i, key := range st.keys {
		ids[i] = key.id
	}
	return ids, nil
}

// DecodeMany reads many tokens: for each, in order, its Decoded or its
// error (a *TokenError, never a failure of the whole call). The tokens
// that share a nonce are decrypted together, after one look-up of their
// cipher under each key they need (crypto/aes has no many-block call). The
// work storage beyond the result is a 48-byte body and a few counters per
// token.
func (r *Reader) DecodeMany(tokens []string) []Result { return decodeMany(r, tokens) }

// DecodeManyBytes is DecodeMany of tokens given as bytes.
func (r *Reader) DecodeManyBytes(tokens [][]byte) []Result { return decodeMany(r, tokens) }

func decodeMany[T token](r *Reader, tokens []T) []Result {
	results := make([]Result, len(tokens))
	st := r.state.Load()
	if st == nil {
		for i := range results {
			results[i].Err = ErrClosed
		}
		return results
	}
	bodies := make([][body]byte, len(tokens))
	// A counting sort of the well-formed tokens by nonce.
	var start [Nonces + 1]int32
	for i, tok := range tokens {
		nonce, err := parse(tok, &bodies[i])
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
		pending := order[start[nonce]:start[nonce+1]]
		for k := 0; k < len(st.keys) && len(pending) > 0; k++ {
			c := r.cipherOf(st, k, nonce, bodies[pending[0]][SerialSize:])
			for _, i := range pending {
				d := &results[i].Decoded
				c.Decrypt(d.Serial[:block], bodies[i][:block])
				c.Decrypt(d.Serial[block:], bodies[i][block:SerialSize])
			}
			// Checked once the group is decrypted, not each field as soon
			// as the cipher has written it.
			left := pending[:0]
			for _, i := range pending {
				d := &results[i].Decoded
				if st.passes(&d.Serial) {
					d.KeyID = st.keys[k].id
				} else {
					left = append(left, i)
				}
			}
			pending = left
		}
		for _, i := range pending {
			results[i] = Result{Err: tokenError(CodeTokenKey, noKeyReason)}
		}
	}
	return results
}

// Decode reads a token with the 16-byte master key (a one-off Reader).
func Decode(token string, key []byte, opts ...Option) (Decoded, error) {
	r, err := NewReader(key, append(opts, WithCacheSize(0))...)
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
