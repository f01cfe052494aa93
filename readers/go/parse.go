package pzorvix

import "strconv"

// token is what a token may be given as: its bytes, or a string of them.
type token interface{ ~string | ~[]byte }

func shown(b byte) string {
	if b >= 0x20 && b <= 0x7e {
		return "'" + string(rune(b)) + "'"
	}
	const digits = "0123456789abcdef"
	return "0x" + string([]byte{digits[b>>4], digits[b&15]})
}

const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

// sextets maps a byte of the alphabet to its value plus one, any other to 0.
var sextets = func() (table [256]byte) {
	for i := 0; i < len(alphabet); i++ {
		table[alphabet[i]] = byte(i + 1)
	}
	return table
}()

func tokenError(code, reason string) error { return &TokenError{code, reason} }

func lengthError(n int) error {
	unit := " bytes"
	if n == 1 {
		unit = " byte"
	}
	return tokenError(CodeTokenLength, "is "+strconv.Itoa(n)+unit+"; a token is 64")
}

var tooLongReason = "is longer than " + strconv.Itoa(MaxLine) + " bytes; a token is 64"

// parse is the 48-byte body and the nonce of a well-formed token. Its length
// is judged before anything else, so an input of any size costs nothing more
// than a short one; nothing is copied.
func parse[T token](tok T, out *[body]byte) (int, error) {
	begin, end := 0, len(tok)
	if end > MaxLine {
		return 0, tokenError(CodeTokenLength, tooLongReason)
	}
	for begin < end && (tok[begin] == ' ' || tok[begin] == '\t') {
		begin++
	}
	for end > begin && (tok[end-1] == ' ' || tok[end-1] == '\t') {
		end--
	}
	if begin == end {
		return 0, tokenError(CodeTokenEmpty, "is empty")
	}
	if end-begin != TokenLength {
		return 0, lengthError(end - begin)
	}
	text := tok[begin:end]
	// Four bytes to three at a time; a zero sextet marks a byte outside the
	// alphabet, looked for only then.
	for i, o := 0, 0; i < TokenLength; i, o = i+4, o+3 {
		a, b, c, d := sextets[text[i]], sextets[text[i+1]], sextets[text[i+2]], sextets[text[i+3]]
		if a == 0 || b == 0 || c == 0 || d == 0 {
			return 0, alphabetError(text)
		}
		v := uint32(a-1)<<18 | uint32(b-1)<<12 | uint32(c-1)<<6 | uint32(d-1)
		out[o], out[o+1], out[o+2] = byte(v>>16), byte(v>>8), byte(v)
	}
	return nonceOf(out[SerialSize:])
}

// alphabetError names the first byte of text outside the alphabet.
func alphabetError[T token](text T) error {
	for i := 0; i < len(text); i++ {
		if sextets[text[i]] == 0 {
			at := strconv.Itoa(i + 1)
			if text[i] == '=' {
				return tokenError(CodeTokenPadding, "holds '=' at byte "+at+"; tokens are never padded")
			}
			return tokenError(CodeTokenAlphabet, "holds "+shown(text[i])+" at byte "+at+
				", outside the standard Base64 alphabet")
		}
	}
	panic("pzorvix: no byte outside the alphabet")
}

const noncePrefix = "malformed nonce block (body bytes 33-48): "

func nonceOf(b []byte) (int, error) {
	fail := func(reason string) (int, error) { return 0, tokenError(CodeTokenNonce, noncePrefix+reason) }
	digits := 0
	for digits < block && b[digits] >= '0' && b[digits] <= '9' {
		digits++
	}
	for i := digits; i < block; i++ {
		if b[i] != 0 {
			return fail("byte " + strconv.Itoa(SerialSize+i+1) + " is " + shown(b[i]) +
				"; it must hold 1 to 5 decimal digits followed by zero bytes")
		}
	}
	if digits == 0 {
		return fail("it holds no decimal digit")
	}
	if digits > 5 {
		return fail(strconv.Itoa(digits) + " digits; at most 5")
	}
	if digits > 1 && b[0] == '0' {
		return fail("the number has a leading zero")
	}
	nonce := 0
	for _, d := range b[:digits] {
		nonce = nonce*10 + int(d-'0')
	}
	if nonce > MaxNonce {
		return fail("nonce " + strconv.Itoa(nonce) + " is above " + strconv.Itoa(MaxNonce))
	}
	return nonce, nil
}
