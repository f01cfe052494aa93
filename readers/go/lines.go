package pzorvix

import (
	"bufio"
	"io"
)

// LineResult is one line of input read by a LineDecoder: its number
// (1-based), and the token's Decoded or its *TokenError.
type LineResult struct {
	Line    int
	Decoded Decoded
	Err     error
}

// LineDecoder reads tokens one line at a time from an io.Reader:
//
//	lines := reader.Lines(file)
//	for lines.Next() {
//		result := lines.Result() // result.Line, result.Decoded, result.Err
//	}
//	if err := lines.Err(); err != nil { ... } // reading failed, or ErrClosed
//
// A line ends at LF, and one CR just before the LF belongs to the ending; a
// last line without LF is a line. A line longer than MaxLine bytes, its
// ending aside, is the error CodeTokenLineTooLong, and is skipped without
// being kept; any other is read as one token (spaces and tabs around it
// ignored, so a blank line is CodeTokenEmpty). Reading goes on after a
// line's error, in constant memory whatever the input. A LineDecoder is for
// one goroutine; its Reader may serve others at once.
type LineDecoder struct {
	reader *Reader
	in     *bufio.Reader
	work   work
	result LineResult
	err    error
	done   bool
}

// lineBuffer is the input buffer, which a line must fit in to be read
// whole: well over MaxLine and its ending, so that one read fills it with
// many lines.
const lineBuffer = 64 << 10

// Lines is a decoder of the lines of in.
func (r *Reader) Lines(in io.Reader) *LineDecoder {
	return &LineDecoder{reader: r, in: bufio.NewReaderSize(in, lineBuffer)}
}

// Next reads the next line; false at the end of the input, when reading
// fails, or after the Reader's Close (see Err).
func (d *LineDecoder) Next() bool {
	if d.done {
		return false
	}
	if d.reader.state.Load() == nil {
		return d.stop(ErrClosed)
	}
	data, err := d.in.ReadSlice('\n')
	tooLong := false
	for err == bufio.ErrBufferFull {
		tooLong = true
		data, err = d.in.ReadSlice('\n')
	}
	if err != nil && err != io.EOF {
		return d.stop(err)
	}
	if len(data) == 0 && !tooLong {
		return d.stop(nil)
	}
	if n := len(data); n > 0 && data[n-1] == '\n' {
		data = data[:n-1]
		if n > 1 && data[n-2] == '\r' {
			data = data[:n-2]
		}
	} else if err == io.EOF {
		d.done = true // a last line without LF
	}
	d.result.Line++
	d.result.Decoded = Decoded{}
	switch {
	case tooLong || len(data) > MaxLine:
		d.result.Err = tokenError(CodeTokenLineTooLong, tooLongReason)
	default:
		d.result.Decoded, d.result.Err = decodeToken(d.reader, &d.work, data)
		if d.result.Err == ErrClosed {
			return d.stop(ErrClosed)
		}
	}
	return true
}

func (d *LineDecoder) stop(err error) bool {
	d.done, d.err = true, err
	d.result = LineResult{Line: d.result.Line}
	return false
}

// Result is the line that Next read.
func (d *LineDecoder) Result() LineResult { return d.result }

// Err is what stopped the reading: nil at the end of the input, the input's
// error, or ErrClosed.
func (d *LineDecoder) Err() error { return d.err }
