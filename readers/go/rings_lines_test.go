package pzorvix

import (
	"bytes"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"testing"
	"testing/iotest"
)

var ringKeys = map[string][]byte{}

func tableRingKey(t *testing.T, name string) []byte {
	if len(ringKeys) == 0 {
		// The table names its keys in its comments: "# K1: 00010203...".
		data, err := os.ReadFile(filepath.Join("..", "..", "tests", "data", "key_ring_cases.tsv"))
		if err != nil {
			t.Fatal(err)
		}
		for _, m := range regexp.MustCompile(`(?m)^# (K[0-9]+): ([0-9a-f]{32})$`).FindAllStringSubmatch(string(data), -1) {
			ringKeys[m[1]], _ = hex.DecodeString(m[2])
		}
	}
	key, ok := ringKeys[name]
	if !ok {
		t.Fatalf("no key %s in the table", name)
	}
	return key
}

// expectOf is the table's form check as options: - gives none, text the
// predefined check, text:RE and hex:RE a caller's predicate.
func expectOf(t *testing.T, expect string) []Option {
	whole := func(re string) *regexp.Regexp { return regexp.MustCompile("^(?:" + re + ")$") }
	switch {
	case expect == "-":
		return nil
	case expect == "text":
		return []Option{WithExpect(ExpectText)}
	case strings.HasPrefix(expect, "text:"):
		re := whole(expect[5:])
		return []Option{WithExpect(func(serial [32]byte) bool {
			text, ok := Decoded{Serial: serial}.Text()
			return ok && re.MatchString(text)
		})}
	case strings.HasPrefix(expect, "hex:"):
		re := whole(expect[4:])
		return []Option{WithExpect(func(serial [32]byte) bool { return re.MatchString(hex.EncodeToString(serial[:])) })}
	}
	t.Fatalf("unknown form check %q", expect)
	return nil
}

func ringOutcome(d Decoded, err error) string {
	if err != nil {
		return "error " + CodeOf(err)
	}
	return fmt.Sprintf("ok %s %d %x -", d.KeyID, d.Nonce, d.Serial)
}

func TestKeyRingTable(t *testing.T) {
	rows := readTable(t, "key_ring_cases.tsv", []string{"ring", "token", "expect", "outcome", "code"})
	for _, row := range rows {
		line, ringText, token, expect := row[0], row[1], row[2], row[3]
		want := row[4] + " " + row[5]
		if row[4] == "error" {
			want = "error " + row[5]
		}
		var keys [][]byte
		for _, name := range strings.Split(ringText, ",") {
			keys = append(keys, tableRingKey(t, name))
		}
		// The cache kept whole, bounded below one key's nonces, and none.
		for _, cache := range []int{Nonces, 1, 0} {
			reader, err := NewReaderKeys(keys, append(expectOf(t, expect), WithCacheSize(cache))...)
			if err != nil {
				t.Fatalf("line %s: %v", line, err)
			}
			lines := reader.Lines(strings.NewReader(token + "\n"))
			if !lines.Next() {
				t.Fatalf("line %s: no line read: %v", line, lines.Err())
			}
			for pass := 0; pass < 2; pass++ {
				d, err := reader.Decode(token)
				db, errb := reader.DecodeBytes([]byte(token))
				many := reader.DecodeMany([]string{token, token})
				for name, got := range map[string]string{
					"Decode": ringOutcome(d, err), "DecodeBytes": ringOutcome(db, errb),
					"DecodeMany": ringOutcome(many[1].Decoded, many[1].Err),
					"Lines":      ringOutcome(lines.Result().Decoded, lines.Result().Err),
				} {
					if got != want {
						t.Errorf("line %s, cache %d: %s gives %q, want %q", line, cache, name, got, want)
					}
				}
				if CodeOf(err) == CodeTokenKey && err.Error() != "token no key gives a serial of the expected form" {
					t.Errorf("line %s: message %q", line, err)
				}
			}
			if reader.Cached() > cache {
				t.Errorf("line %s: a cache of %d holds %d", line, cache, reader.Cached())
			}
		}
	}
}

func TestRingSettings(t *testing.T) {
	k1, k2 := tableRingKey(t, "K1"), tableRingKey(t, "K2")
	if _, err := NewReaderKeys([][]byte{k2, k1}, WithExpect(nil)); err == nil {
		t.Error("a ring without a form check is taken")
	}
	if _, err := NewReaderKeys(nil); err == nil {
		t.Error("a ring of no key is taken")
	}
	if _, err := NewReader(k1, WithExpect(nil)); err != nil {
		t.Errorf("one key without a form check: %v", err)
	}
	_, err := NewReaderKeys([][]byte{k2, k1[:15]})
	checkCode(t, "a short key in a ring", err, CodeKeySize)
	reader, _ := NewReaderKeys([][]byte{k2, k1})
	if ids, _ := reader.KeyIDs(); strings.Join(ids, ",") != "7DF76B,C6A13B" {
		t.Errorf("key ids %v", ids)
	}
	if id, _ := reader.KeyID(); id != "7DF76B" {
		t.Errorf("key id %s", id)
	}
	// One cache bound for the whole ring: the default is one key's nonces,
	// a larger one is at most all of the keys' nonces.
	if reader.CacheSize() != Nonces {
		t.Errorf("cache size %d", reader.CacheSize())
	}
	if big, _ := NewReaderKeys([][]byte{k2, k1}, WithCacheSize(10*Nonces)); big.CacheSize() != 2*Nonces {
		t.Errorf("cache size %d", big.CacheSize())
	}
	// Tokens under the older key, over more nonces than the bound: the
	// cache never holds more, and every token is read.
	small, _ := NewReaderKeys([][]byte{k2, k1}, WithCacheSize(5))
	rows := spread(300, 3, k1)
	tokens := make([]string, len(rows))
	for i, row := range rows {
		tokens[i] = row.token
	}
	for _, result := range small.DecodeMany(tokens) {
		if result.Err != nil && CodeOf(result.Err) != CodeTokenKey {
			t.Fatal(result.Err)
		}
	}
	for i, row := range rows {
		d, err := small.Decode(row.token)
		_, text := Decoded{Serial: row.field}.Text()
		if text && (err != nil || d.Serial != row.field || d.KeyID != "C6A13B") || !text && CodeOf(err) != CodeTokenKey {
			t.Fatalf("token %d: %v %v", i, d, err)
		}
		if small.Cached() > 5 {
			t.Fatalf("the cache holds %d", small.Cached())
		}
	}
}

// lineInput is a line table's input: its escapes, {T}, {U} and {A*N}.
func lineInput(t *testing.T, field string) []byte {
	field = strings.NewReplacer(
		"{T}", "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA",
		"{U}", "fsDLZ45VVt2combBqNBF7j5kJTZHv2h8pBFzz7YMRf00MQAAAAAAAAAAAAAAAAAA").Replace(field)
	field = regexp.MustCompile(`\{A\*([0-9]+)\}`).ReplaceAllStringFunc(field, func(m string) string {
		n, _ := strconv.Atoi(m[3 : len(m)-1])
		return strings.Repeat("A", n)
	})
	return unescape(t, field)
}

func lineRecords(lines *LineDecoder) string {
	var records []string
	for lines.Next() {
		r := lines.Result()
		if r.Err != nil {
			records = append(records, fmt.Sprintf("%d:%s", r.Line, CodeOf(r.Err)))
		} else if text, ok := r.Decoded.Text(); ok {
			records = append(records, fmt.Sprintf("%d:%d:%s", r.Line, r.Decoded.Nonce, text))
		} else {
			records = append(records, fmt.Sprintf("%d:%d:%x", r.Line, r.Decoded.Nonce, r.Decoded.Serial))
		}
	}
	if lines.Err() != nil {
		records = append(records, "failed: "+lines.Err().Error())
	}
	if len(records) == 0 {
		return "-"
	}
	return strings.Join(records, " ")
}

// chunked gives its input in pieces of random sizes, 1 to 9 bytes.
type chunked struct {
	data []byte
	rng  *rand.Rand
}

func (c *chunked) Read(p []byte) (int, error) {
	if len(c.data) == 0 {
		return 0, io.EOF
	}
	n := copy(p[:min(len(p), 1+c.rng.Intn(9))], c.data)
	c.data = c.data[n:]
	return n, nil
}

func TestLineTable(t *testing.T) {
	reader, _ := NewReader(tableKey)
	for _, row := range readTable(t, "line_cases.tsv", []string{"input", "records"}) {
		line, want := row[0], row[2]
		input := lineInput(t, row[1])
		for name, in := range map[string]io.Reader{
			"whole":        bytes.NewReader(input),
			"byte by byte": iotest.OneByteReader(bytes.NewReader(input)),
			"in pieces":    &chunked{input, rand.New(rand.NewSource(int64(len(input))))},
			"with EOF":     iotest.DataErrReader(bytes.NewReader(input)),
		} {
			if got := lineRecords(reader.Lines(in)); got != want {
				t.Errorf("line %s, %s: %q, want %q", line, name, got, want)
			}
		}
	}
}

func TestLinesStop(t *testing.T) {
	reader, _ := NewReader(tableKey)
	const token = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"
	failure := errors.New("the disk is gone")
	in := io.MultiReader(strings.NewReader(token+"\n"+token[:10]), iotest.ErrReader(failure))
	lines := reader.Lines(in)
	if got := lineRecords(lines); got != "1:38:SN-0001 failed: the disk is gone" || lines.Next() {
		t.Errorf("a failing input: %q", got)
	}
	lines = reader.Lines(strings.NewReader(token + "\n" + token + "\n"))
	if !lines.Next() || lines.Result().Err != nil {
		t.Fatal("no first line")
	}
	reader.Close()
	if lines.Next() || lines.Err() != ErrClosed || lines.Result().Line != 1 {
		t.Errorf("after Close: %v", lines.Err())
	}
}

// The permission warning comes whether the content is then taken or not,
// for each file of a ring.
func TestWarningOfARefusedFile(t *testing.T) {
	dir := t.TempDir()
	good, bad := filepath.Join(dir, "good.key"), filepath.Join(dir, "bad.key")
	for path, content := range map[string]string{good: "000102030405060708090a0b0c0d0e0f\n", bad: "0x00\n"} {
		if err := os.WriteFile(path, []byte(content), 0o600); err != nil {
			t.Fatal(err)
		}
		if err := os.Chmod(path, 0o644); err != nil {
			t.Fatal(err)
		}
	}
	key, warning, err := LoadKeyFile(bad)
	if key != nil || warning == nil || CodeOf(err) != CodeKeyFileCharacter {
		t.Errorf("LoadKeyFile: %v %v %v", key, warning, err)
	}
	var warnings []string
	reader, err := NewReaderFromKeyFiles([]string{good, bad},
		WithWarning(func(w *KeyFileWarning) { warnings = append(warnings, w.Message) }))
	if reader != nil || CodeOf(err) != CodeKeyFileCharacter || len(warnings) != 2 ||
		!strings.HasPrefix(warnings[0], "key file '"+good+"': group or others have access to it (mode 0644)") ||
		!strings.HasPrefix(warnings[1], "key file '"+bad+"': group or others") {
		t.Errorf("NewReaderFromKeyFiles: %v %v", err, warnings)
	}
	if err := os.Chmod(good, 0o600); err != nil {
		t.Fatal(err)
	}
	warnings = nil
	reader, err = NewReaderFromKeyFiles([]string{good, good}, WithWarning(func(w *KeyFileWarning) {
		warnings = append(warnings, w.Message)
	}))
	if ids, _ := reader.KeyIDs(); err != nil || len(warnings) != 0 || strings.Join(ids, ",") != "C6A13B,C6A13B" {
		t.Errorf("a ring of two files: %v %v %v", ids, err, warnings)
	}
}

// The word-at-a-time text check agrees with the byte-by-byte definition,
// over fields built around its edges: the bytes next to the printable
// range, zero bytes before, inside and after a text, each word boundary.
func TestTextCheckAgreesWithText(t *testing.T) {
	rng := rand.New(rand.NewSource(7))
	edges := []byte{0x00, 0x01, 0x1f, 0x20, 0x21, 0x41, 0x7e, 0x7f, 0x80, 0x9f, 0xa0, 0xfe, 0xff}
	check := func(field [32]byte) {
		_, want := textEnd(&field)
		if ExpectText(field) != want || isText(&field) != want {
			t.Fatalf("%x: the check says %v", field, !want)
		}
	}
	for length := 0; length <= 32; length++ {
		for trial := 0; trial < 2000; trial++ {
			var field [32]byte
			for i := 0; i < length; i++ {
				field[i] = byte(0x20 + rng.Intn(95))
			}
			for k := rng.Intn(3); k > 0; k-- {
				field[rng.Intn(32)] = edges[rng.Intn(len(edges))]
			}
			check(field)
		}
	}
	var field [32]byte
	for i := 0; i < 32; i++ {
		for _, b := range edges {
			field = [32]byte{}
			copy(field[:], strings.Repeat("x", i))
			field[i] = b
			check(field)
			for j := range field {
				if field[j] == 0 && j != i {
					field[j] = 'y'
				}
			}
			check(field)
		}
	}
}

// Goroutines reading through a ring whose small cache both keys share,
// while evictions go on, then while the reader is closed: each result is
// the right one or ErrClosed.
func TestGoroutinesShareARingAndItsClose(t *testing.T) {
	k1, k2 := tableRingKey(t, "K1"), tableRingKey(t, "K2")
	reader, _ := NewReaderKeys([][]byte{k2, k1}, WithCacheSize(6))
	rng := rand.New(rand.NewSource(11))
	type row struct {
		token string
		field [32]byte
		id    string
	}
	rows := make([]row, 200)
	for i := range rows {
		key, id := k1, "C6A13B"
		if i%2 == 0 {
			key, id = k2, "7DF76B"
		}
		copy(rows[i].field[:], fmt.Sprintf("SN-%d", rng.Intn(1e6)))
		rows[i].token, rows[i].id = makeToken(key, rng.Intn(16), rows[i].field[:]), id
	}
	failures := make(chan string, 64)
	done := make(chan struct{})
	for g := 0; g < 8; g++ {
		go func(g int) {
			defer func() { done <- struct{}{} }()
			for round := 0; round < 40; round++ {
				for i, row := range rows {
					d, err := reader.Decode(row.token)
					if err == ErrClosed {
						continue
					}
					if err != nil || d.Serial != row.field || d.KeyID != row.id {
						failures <- fmt.Sprintf("goroutine %d, token %d: %v %v", g, i, d, err)
						return
					}
				}
				if round == 20 && g == 0 {
					reader.Close()
				}
			}
		}(g)
	}
	for g := 0; g < 8; g++ {
		<-done
	}
	close(failures)
	for f := range failures {
		t.Error(f)
	}
	if _, err := reader.Decode(rows[0].token); err != ErrClosed || reader.Cached() != 0 {
		t.Errorf("after Close: %v, %d cached", err, reader.Cached())
	}
}
