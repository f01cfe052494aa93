//go:build !unix

package pzorvix

const openFlags = 0
