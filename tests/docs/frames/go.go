// The frame of a Go fragment of the pages: the fragment is the body of a
// function that is given a token and an input to read lines from.
package main

import (
	"errors"
	"fmt"
	"io"
	"log"
	"os"

	"pzorvix"
)

// Packages a fragment may use without importing them itself.
var (
	_ = errors.Is
	_ = fmt.Sprint
	_ = log.Print
	_ = pzorvix.CodeOf
)

func snippet(token string, file io.Reader) {
@BLOCK@
}

func main() {
	snippet(os.Args[1], os.Stdin)
}
