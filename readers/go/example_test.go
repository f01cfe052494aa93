package pzorvix_test

import (
	"errors"
	"fmt"
	"log"
	"os"
	"path/filepath"
	"strings"

	"pzorvix"
)

// Two tokens of the same serial and nonce: under the 2026 key (the test key
// 000102...0f) and under the 2027 key (2b7e15...3c).
const (
	token2026 = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA"
	token2027 = "cWi/0+aJF3iCSp5p/u6K/xK4Rwn47IRJiL3KDWL6bKszOAAAAAAAAAAAAAAAAAAA"
)

// keyFiles writes the two keys' files, owner-only, into a new directory.
func keyFiles() (dir, newest, older string) {
	dir, err := os.MkdirTemp("", "pzorvix-example-")
	if err != nil {
		log.Fatal(err)
	}
	newest, older = filepath.Join(dir, "master-2027.key"), filepath.Join(dir, "master-2026.key")
	for path, hex := range map[string]string{newest: "2b7e151628aed2a6abf7158809cf4f3c", older: "000102030405060708090a0b0c0d0e0f"} {
		if err := os.WriteFile(path, []byte(hex+"\n"), 0o600); err != nil {
			log.Fatal(err)
		}
	}
	return dir, newest, older
}

// A key rotation: the new key first, the old one still read. Each result
// names the key it was read with; a token under neither is ERR_TOKEN_KEY.
func ExampleNewReaderFromKeyFiles() {
	dir, newest, older := keyFiles()
	defer os.RemoveAll(dir)

	reader, err := pzorvix.NewReaderFromKeyFiles([]string{newest, older})
	if err != nil {
		log.Fatal(err)
	}
	defer reader.Close()
	for _, token := range []string{token2027, token2026} {
		decoded, err := reader.Decode(token)
		if err != nil {
			log.Fatal(err)
		}
		text, _ := decoded.Text()
		fmt.Println(decoded.KeyID, decoded.Nonce, text)
	}
	// Output:
	// 7DF76B 38 SN-0001
	// C6A13B 38 SN-0001
}

// A log file read line by line: every line gives a result or an error,
// with its line number, and reading goes on.
func ExampleReader_Lines() {
	reader, err := pzorvix.NewReader([]byte("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"))
	if err != nil {
		log.Fatal(err)
	}
	defer reader.Close()
	input := strings.NewReader(token2026 + "\r\n\nnot a token\n" + token2026) // a file, a socket...
	lines := reader.Lines(input)
	for lines.Next() {
		result := lines.Result()
		if result.Err != nil {
			fmt.Println(result.Line, pzorvix.CodeOf(result.Err))
			continue
		}
		text, _ := result.Decoded.Text()
		fmt.Println(result.Line, text)
	}
	if err := lines.Err(); err != nil {
		fmt.Println("reading stopped:", err)
	}
	// Output:
	// 1 SN-0001
	// 2 ERR_TOKEN_EMPTY
	// 3 ERR_TOKEN_LENGTH
	// 4 SN-0001
}

// One key with the text check: a token made under another key is refused,
// not read as a garbled serial.
func ExampleWithExpect() {
	dir, _, older := keyFiles()
	defer os.RemoveAll(dir)

	reader, err := pzorvix.NewReaderFromKeyFile(older, pzorvix.WithExpect(pzorvix.ExpectText))
	if err != nil {
		log.Fatal(err)
	}
	defer reader.Close()
	_, err = reader.Decode(token2027)
	fmt.Println(errors.Is(err, pzorvix.ErrTokenKey), err)
	// Output:
	// true token no key gives a serial of the expected form
}
