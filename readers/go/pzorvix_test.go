package pzorvix

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"encoding/base64"
	"encoding/hex"
	"errors"
	"fmt"
	"math/rand"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

var tableKey = []byte{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}

type tokenCase struct {
	line               int
	kind, expect, code string
	token              string
}

// The tables' one-character escapes, by the character after the backslash.
var escapes = map[byte]byte{'t': '\t', 'n': '\n', 'r': '\r', 'f': '\f', 'v': '\v', '\\': '\\'}

// unescape reads the tables' escapes: \t \n \r \f \v \\ and \xhh.
func unescape(t *testing.T, field string) []byte {
	var out []byte
	for i := 0; i < len(field); i++ {
		if field[i] != '\\' {
			out = append(out, field[i])
			continue
		}
		if i+1 >= len(field) {
			t.Fatalf("a lone backslash in %q", field)
		}
		if c, ok := escapes[field[i+1]]; ok {
			out = append(out, c)
		} else if field[i+1] == 'x' {
			b, err := hex.DecodeString(field[i+2 : i+4])
			if err != nil {
				t.Fatalf("a bad escape in %q", field)
			}
			out = append(out, b[0])
			i += 2
		} else {
			t.Fatalf("an unknown escape in %q", field)
		}
		i++
	}
	return out
}

// readTable is the rows of a table in tests/data, checked against its header.
func readTable(t *testing.T, name string, header []string) [][]string {
	file, err := os.Open(filepath.Join("..", "..", "tests", "data", name))
	if err != nil {
		t.Fatal(err)
	}
	defer file.Close()
	var rows [][]string
	seen := false
	scanner := bufio.NewScanner(file)
	for line := 1; scanner.Scan(); line++ {
		text := scanner.Text()
		if text == "" || text[0] == '#' {
			continue
		}
		fields := strings.Split(text, "\t")
		if !seen {
			if strings.Join(fields, "|") != strings.Join(header, "|") {
				t.Fatalf("%s:%d: not the header", name, line)
			}
			seen = true
			continue
		}
		if len(fields) != len(header) {
			t.Fatalf("%s:%d: %q", name, line, text)
		}
		rows = append(rows, append([]string{strconv.Itoa(line)}, fields...))
	}
	if !seen || len(rows) == 0 {
		t.Fatalf("%s: no rows", name)
	}
	return rows
}

func tokenCases(t *testing.T) []tokenCase {
	var cases []tokenCase
	for _, row := range readTable(t, "token_cases.tsv", []string{"kind", "token", "expect", "code"}) {
		line, _ := strconv.Atoi(row[0])
		c := tokenCase{line: line, kind: row[1], token: string(unescape(t, row[2])), expect: row[3], code: row[4]}
		if (c.code == "-") != (c.kind == "ok") {
			t.Fatalf("line %d: kind %s with code %s", line, c.kind, c.code)
		}
		cases = append(cases, c)
	}
	return cases
}

func outcome(d Decoded, err error) string {
	var te *TokenError
	if errors.As(err, &te) {
		return "error " + te.Code + " " + te.Reason
	}
	if err != nil {
		return "failure " + err.Error()
	}
	return fmt.Sprintf("ok %d %x", d.Nonce, d.Serial)
}

// sentinels is the sentinel error of each code.
var sentinels = map[string]error{
	CodeTokenEmpty: ErrTokenEmpty, CodeTokenLength: ErrTokenLength, CodeTokenPadding: ErrTokenPadding,
	CodeTokenAlphabet: ErrTokenAlphabet, CodeTokenNonce: ErrTokenNonce, CodeTokenLineTooLong: ErrTokenLineTooLong,
	CodeTokenKey: ErrTokenKey, CodeReaderClosed: ErrClosed, CodeSerialEmpty: ErrSerialEmpty,
	CodeSerialTooLong: ErrSerialTooLong, CodeKeySize: ErrKeySize, CodeKeyFileMissing: ErrKeyFileMissing,
	CodeKeyFileNotReg: ErrKeyFileNotReg, CodeKeyFileUnread: ErrKeyFileUnread,
	CodeKeyFileTooLarge: ErrKeyFileTooLarge, CodeKeyFileEmpty: ErrKeyFileEmpty,
	CodeKeyFileCharacter: ErrKeyFileCharacter, CodeKeyFileDigits: ErrKeyFileDigits,
}

// checkCode fails unless err has code, by CodeOf and by errors.Is with that
// code's sentinel and no other.
func checkCode(t *testing.T, where string, err error, code string) {
	t.Helper()
	if got := CodeOf(err); got != code {
		t.Errorf("%s: code %q, want %q", where, got, code)
	}
	wrapped := fmt.Errorf("wrapped: %w", err)
	for c, sentinel := range sentinels {
		if errors.Is(err, sentinel) != (c == code) || errors.Is(wrapped, sentinel) != (c == code) {
			t.Errorf("%s: errors.Is(%v, the sentinel of %s) is %v", where, err, c, c != code)
		}
	}
}

func TestTokenTable(t *testing.T) {
	reader, err := NewReader(tableKey)
	if err != nil {
		t.Fatal(err)
	}
	cases := tokenCases(t)
	tokens := make([]string, len(cases))
	raw := make([][]byte, len(cases))
	for i, c := range cases {
		tokens[i] = c.token
		raw[i] = []byte(c.token)
	}
	many := reader.DecodeMany(tokens)
	manyBytes := reader.DecodeManyBytes(raw)
	for i, c := range cases {
		want := "ok " + c.expect
		if c.kind == "error" {
			want = "error " + c.code + " " + c.expect
		}
		d, err := reader.Decode(c.token)
		db, errb := reader.DecodeBytes(raw[i])
		one, _ := Decode(c.token, tableKey)
		for name, got := range map[string]string{
			"Decode": outcome(d, err), "DecodeBytes": outcome(db, errb),
			"DecodeMany":      outcome(many[i].Decoded, many[i].Err),
			"DecodeManyBytes": outcome(manyBytes[i].Decoded, manyBytes[i].Err),
		} {
			if got != want {
				t.Errorf("line %d: %s gives %q, want %q", c.line, name, got, want)
			}
		}
		if err == nil {
			if one != d || db != d || many[i].Decoded != d || d.KeyID != "C6A13B" {
				t.Errorf("line %d: the results differ: %v %v %v %v", c.line, d, db, one, many[i].Decoded)
			}
			if ok, err := reader.Verify(c.token, d.Serial[:]); !ok || err != nil {
				t.Errorf("line %d: Verify of its own field: %v %v", c.line, ok, err)
			}
		} else {
			if err.Error() != "token "+c.expect {
				t.Errorf("line %d: message %q", c.line, err.Error())
			}
			checkCode(t, fmt.Sprintf("line %d", c.line), err, c.code)
		}
	}
}

// A token far longer than any line is refused by its length alone,
// whatever it holds.
func TestHugeTokenRefusedByLength(t *testing.T) {
	reader, _ := NewReader(tableKey)
	huge := bytes.Repeat([]byte("\xff"), 100<<20)
	for _, err := range []error{second(reader.DecodeBytes(huge)), second(reader.Decode(string(huge[:MaxLine+1]))),
		reader.DecodeManyBytes([][]byte{huge})[0].Err} {
		var te *TokenError
		if !errors.As(err, &te) || te.Code != CodeTokenLength || te.Reason != "is longer than 1024 bytes; a token is 64" {
			t.Errorf("%v", err)
		}
	}
}

func second(_ Decoded, err error) error { return err }

func TestTextAndVerify(t *testing.T) {
	reader, _ := NewReader(tableKey)
	ok := map[string]string{}
	for _, c := range tokenCases(t) {
		if c.kind == "ok" {
			ok[strings.SplitN(c.expect, " ", 2)[1]] = c.token
		}
	}
	field := func(s string) string {
		b := make([]byte, 32)
		copy(b, s)
		return hex.EncodeToString(b)
	}
	sn := ok[field("SN-0001")]
	zero := ok[field("")]
	for serial, text := range map[string]string{"SN-0001": "SN-0001", "": "", "SN\x00\x00X": "-", "tab\there": "-"} {
		token, found := ok[field(serial)]
		if !found {
			t.Fatalf("no token of %q in the table", serial)
		}
		d, _ := reader.Decode(token)
		got, isText := d.Text()
		if !isText {
			got = "-"
		}
		if got != text {
			t.Errorf("%q: text %q, want %q", serial, got, text)
		}
	}
	for _, c := range []struct {
		token, serial string
		want          bool
	}{
		{sn, "SN-0001", true}, {sn, "SN-0002", false}, {sn, "SN-00010", false}, {sn, "SN-0001\x00\x00\x01", false},
		{zero, string(make([]byte, 32)), true}, {zero, "\x00", true}, {sn, string(make([]byte, 32)), false},
	} {
		if got, err := reader.Verify(c.token, []byte(c.serial)); got != c.want || err != nil {
			t.Errorf("Verify(%q): %v %v", c.serial, got, err)
		}
	}
	for serial, code := range map[string]string{"": "ERR_SERIAL_EMPTY", strings.Repeat("x", 33): "ERR_SERIAL_TOO_LONG"} {
		for _, token := range []string{sn, zero} {
			_, err := reader.Verify(token, []byte(serial))
			checkCode(t, fmt.Sprintf("Verify(%d bytes)", len(serial)), err, code)
		}
	}
}

func TestKeys(t *testing.T) {
	for _, size := range []int{0, 15, 17, 32} {
		_, err := NewReader(make([]byte, size))
		var ke *KeyFileError
		checkCode(t, fmt.Sprintf("a %d-byte key", size), err, CodeKeySize)
		if !errors.As(err, &ke) || ke.Code != "ERR_KEY_SIZE" ||
			ke.Message != fmt.Sprintf("the master key is %d bytes; it must be 16", size) {
			t.Errorf("a %d-byte key: %v", size, err)
		}
	}
	if id, err := KeyID(tableKey); id != "C6A13B" || err != nil {
		t.Errorf("KeyID of FIPS-197 C.1's key: %s %v", id, err)
	}
	// The check value against an independent AES: the block cipher itself.
	key := []byte("another key, 16b")
	block, _ := aes.NewCipher(key)
	var check [16]byte
	block.Encrypt(check[:], check[:])
	if id, _ := KeyID(key); id != strings.ToUpper(hex.EncodeToString(check[:3])) {
		t.Errorf("KeyID %s", id)
	}
}

func makeToken(key []byte, nonce int, field []byte) string {
	var nonceBlock, derived [16]byte
	copy(nonceBlock[:], strconv.Itoa(nonce))
	master, _ := aes.NewCipher(key)
	master.Encrypt(derived[:], nonceBlock[:])
	c, _ := aes.NewCipher(derived[:])
	var whole [48]byte
	copy(whole[:32], field)
	c.Encrypt(whole[:16], whole[:16])
	c.Encrypt(whole[16:32], whole[16:32])
	copy(whole[32:], nonceBlock[:])
	return base64.StdEncoding.EncodeToString(whole[:])
}

type spreadRow struct {
	token string
	nonce int
	field [32]byte
}

func spread(count int, seed int64, key []byte) []spreadRow {
	rng := rand.New(rand.NewSource(seed))
	rows := make([]spreadRow, count)
	for i := range rows {
		rows[i].nonce = []int{0, 9, 10, 32767, rng.Intn(32768), rng.Intn(64)}[rng.Intn(6)]
		rng.Read(rows[i].field[:rng.Intn(33)])
		rows[i].token = makeToken(key, rows[i].nonce, rows[i].field[:])
	}
	return rows
}

func TestCacheBoundsAndClose(t *testing.T) {
	key := []byte("0123456789abcdef")
	for _, size := range []int{0, 1, 3, 100, Nonces} {
		reader, err := NewReaderCache(key, size)
		if err != nil {
			t.Fatal(err)
		}
		rows := spread(400, int64(size), key)
		for pass := 0; pass < 2; pass++ {
			for i := range rows {
				row := rows[(i*7+pass)%len(rows)]
				d, err := reader.Decode(" \t" + row.token + " ")
				if err != nil || d.Nonce != row.nonce || d.Serial != row.field {
					t.Fatalf("cache %d: %v %v", size, d, err)
				}
				if reader.Cached() > size {
					t.Fatalf("cache %d holds %d", size, reader.Cached())
				}
			}
		}
	}
	if _, err := NewReaderCache(key, -1); err == nil {
		t.Error("a negative cache size is taken")
	}
	reader, _ := NewReader(key)
	row := spread(1, 1, key)[0]
	reader.Decode(row.token)
	reader.Close()
	if _, err := reader.Decode(row.token); err != ErrClosed {
		t.Errorf("Decode after Close: %v", err)
	}
	checkCode(t, "Decode after Close", ErrClosed, CodeReaderClosed)
	if ErrClosed.Error() != "pzorvix: the reader is closed" {
		t.Errorf("ErrClosed says %q", ErrClosed)
	}
	if _, err := reader.KeyID(); err != ErrClosed {
		t.Errorf("KeyID after Close: %v", err)
	}
	for i, r := range reader.DecodeMany([]string{row.token, "", "x"}) {
		if r.Err != ErrClosed {
			t.Errorf("DecodeMany after Close, token %d: %v", i, r.Err)
		}
	}
	if _, err := reader.DecodeBytes([]byte("malformed")); err != ErrClosed {
		t.Errorf("DecodeBytes of a malformed token after Close: %v", err)
	}
}

func TestGoroutinesShareAReader(t *testing.T) {
	key := []byte("fedcba9876543210")
	for _, size := range []int{Nonces, 4} {
		reader, _ := NewReaderCache(key, size)
		rng := rand.New(rand.NewSource(int64(size)))
		rows := make([]spreadRow, 400)
		tokens := make([]string, len(rows))
		for i := range rows {
			rows[i].nonce = rng.Intn(8)
			rng.Read(rows[i].field[:])
			rows[i].token = makeToken(key, rows[i].nonce, rows[i].field[:])
			tokens[i] = rows[i].token
		}
		var wg sync.WaitGroup
		failures := make(chan string, 16)
		for g := 0; g < 16; g++ {
			wg.Add(1)
			go func(g int) {
				defer wg.Done()
				for round := 0; round < 20; round++ {
					many := reader.DecodeMany(tokens)
					for i, row := range rows {
						d, err := reader.Decode(row.token)
						if err != nil || d.Serial != row.field || many[i].Err != nil || many[i].Decoded != d {
							failures <- fmt.Sprintf("goroutine %d, round %d, token %d", g, round, i)
							return
						}
					}
				}
			}(g)
		}
		wg.Wait()
		close(failures)
		for f := range failures {
			t.Errorf("cache %d: %s", size, f)
		}
	}
}

func TestOnlyTokenErrors(t *testing.T) {
	rng := rand.New(rand.NewSource(5))
	key := []byte("0123456789abcdef")
	reader, _ := NewReader(key)
	good := []byte(spread(1, 5, key)[0].token)
	samples := make([]string, 3000)
	for i := range samples {
		if i%2 == 0 {
			b := make([]byte, []int{0, 1, 63, 64, 65, 70}[rng.Intn(6)])
			rng.Read(b)
			samples[i] = string(b)
		} else {
			b := append([]byte(nil), good...)
			b[rng.Intn(64)] = byte(rng.Intn(256))
			samples[i] = string(b)
		}
	}
	many := reader.DecodeMany(samples)
	for i, s := range samples {
		d, err := reader.Decode(s)
		var te *TokenError
		if err != nil && !errors.As(err, &te) {
			t.Fatalf("%q: %v", s, err)
		}
		if outcome(d, err) != outcome(many[i].Decoded, many[i].Err) {
			t.Fatalf("%q: Decode and DecodeMany differ", s)
		}
	}
}

func makeKeyFile(t *testing.T, kind string, mode os.FileMode, content []byte, dir string) string {
	path := filepath.Join(dir, "case.key")
	switch kind {
	case "file", "symlink":
		target := path
		if kind == "symlink" {
			target = filepath.Join(dir, "target.key")
		}
		if err := os.WriteFile(target, content, 0o600); err != nil {
			t.Fatal(err)
		}
		if err := os.Chmod(target, mode); err != nil {
			t.Fatal(err)
		}
		if kind == "symlink" {
			if err := os.Symlink(target, path); err != nil {
				t.Fatal(err)
			}
		}
	case "directory":
		if err := os.Mkdir(path, mode); err != nil {
			t.Fatal(err)
		}
	case "fifo":
		if err := syscall.Mkfifo(path, uint32(mode)); err != nil {
			t.Fatal(err)
		}
	case "device":
		return "/dev/null"
	case "missing":
	default:
		t.Fatalf("unknown kind %s", kind)
	}
	return path
}

func TestKeyFileTable(t *testing.T) {
	header := []string{"name", "kind", "mode", "content", "size", "outcome", "code", "warns"}
	for _, row := range readTable(t, "key_file_cases.tsv", header) {
		name, kind, modeText, contentText, sizeText, result, code, warns :=
			row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8]
		t.Run(name, func(t *testing.T) {
			mode := os.FileMode(0o600)
			if modeText != "-" {
				m, _ := strconv.ParseUint(modeText, 8, 32)
				mode = os.FileMode(m)
			}
			content := unescape(t, contentText)
			if sizeText != "-" {
				size, _ := strconv.Atoi(sizeText)
				content = append(content, bytes.Repeat([]byte(" "), size-len(content))...)
			}
			path := makeKeyFile(t, kind, mode, content, t.TempDir())
			done := make(chan struct{})
			var key []byte
			var warning *KeyFileWarning
			var err, readerErr error
			var reader *Reader
			var warnings []*KeyFileWarning
			go func() {
				key, warning, err = LoadKeyFile(path)
				reader, readerErr = NewReaderFromKeyFile(path,
					WithWarning(func(w *KeyFileWarning) { warnings = append(warnings, w) }))
				close(done)
			}()
			select {
			case <-done:
			case <-time.After(20 * time.Second):
				t.Fatal("LoadKeyFile blocked")
			}
			if result == "ok" {
				if err != nil || !bytes.Equal(key, tableKey) {
					t.Fatalf("key %x, error %v", key, err)
				}
				if id, _ := reader.KeyID(); id != "C6A13B" || readerErr != nil {
					t.Fatalf("NewReaderFromKeyFile: key id %s, error %v", id, readerErr)
				}
			} else {
				var ke *KeyFileError
				if !errors.As(err, &ke) || ke.Code != code {
					t.Fatalf("error %v, want %s", err, code)
				}
				if !strings.HasPrefix(ke.Message, "key file '"+path+"': ") {
					t.Fatalf("message %q", ke.Message)
				}
				if reader != nil || readerErr == nil || readerErr.Error() != err.Error() {
					t.Fatalf("NewReaderFromKeyFile: %v", readerErr)
				}
				checkCode(t, name, err, code)
			}
			if len(warnings) != 1 && warning != nil || len(warnings) != 0 && warning == nil ||
				warning != nil && warnings[0].Message != warning.Message {
				t.Fatalf("warnings %v, want %v", warnings, warning)
			}
			if (warning != nil) != (warns == "yes") {
				t.Fatalf("warning %v, want one: %s", warning, warns)
			}
			if warning != nil && !strings.HasPrefix(warning.Message, "key file '"+path+"': group or others have access") {
				t.Fatalf("warning %q", warning.Message)
			}
		})
	}
}

func TestPathsNoFileCanHave(t *testing.T) {
	for _, path := range []string{"a\x00b", filepath.Join(t.TempDir(), "absent", "x.key")} {
		_, _, err := LoadKeyFile(path)
		var ke *KeyFileError
		if !errors.As(err, &ke) || ke.Code != "ERR_KEY_FILE_MISSING" {
			t.Errorf("%q: %v", path, err)
		}
	}
}

// Tokens the build's module makes, through the pzorvix tool, read back.
func TestModuleTokens(t *testing.T) {
	tool, module, keyFile := os.Getenv("PZORVIX_TOOL"), os.Getenv("PZORVIX_MODULE"), os.Getenv("PZORVIX_KEY_FILE")
	if tool == "" || module == "" || keyFile == "" {
		t.Skip("PZORVIX_TOOL, PZORVIX_MODULE and PZORVIX_KEY_FILE are not set: give a build's pzorvix tool, " +
			"module and key file (ctest sets them) to read back the module's own tokens")
	}
	reader, err := NewReaderFromKeyFile(keyFile)
	if err != nil {
		t.Fatal(err)
	}
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	serials := []string{hex.EncodeToString([]byte("SN-0001")), "00"}
	for i := 0; i < 100; i++ {
		b := make([]byte, 1+i%32)
		rng.Read(b)
		serials = append(serials, hex.EncodeToString(b))
	}
	before := time.Now().Unix()
	out, err := exec.Command(tool, append([]string{"encode", "--hex", "--library", module, "--"}, serials...)...).Output()
	after := time.Now().Unix()
	if err != nil {
		t.Fatal(err)
	}
	nonces := map[int]bool{}
	// The module reads the C library's time(), a coarse clock that may run
	// a tick behind Go's just after a second begins: the second before
	// counts too.
	for s := before - 1; s <= after; s++ {
		state := uint32(s)*214013 + 2531011
		nonces[int(state>>16&0x7fff)] = true
	}
	tokens := strings.Fields(string(out))
	if len(tokens) != len(serials) {
		t.Fatalf("%d tokens for %d serials", len(tokens), len(serials))
	}
	many := reader.DecodeMany(tokens)
	for i, token := range tokens {
		var field [32]byte
		raw, _ := hex.DecodeString(serials[i])
		copy(field[:], raw)
		d, err := reader.Decode(token)
		if err != nil || d.Serial != field || !nonces[d.Nonce] || many[i] != (Result{Decoded: d}) {
			t.Errorf("token %d: %v %v", i, d, err)
		}
	}
	if ok, err := reader.Verify(tokens[0], []byte("SN-0001")); !ok || err != nil {
		t.Errorf("Verify: %v %v", ok, err)
	}
}
