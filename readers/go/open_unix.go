//go:build unix

package pzorvix

import "syscall"

// A FIFO opens at once without a writer; a terminal does not become the
// process's controlling terminal.
const openFlags = syscall.O_NONBLOCK | syscall.O_NOCTTY
