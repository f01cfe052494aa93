package pzorvix

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"encoding/base64"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"
)

// The benchmarks' tokens: nonce i % 32768 for the i-th, in an order
// shuffled within each run of 32,768, so that every nonce comes up in each;
// the tokens' text is made in the order they are read.
var benchKey = []byte("bench master key")

// benchRing is a ring of three keys, the benchmark's key first.
var benchRing = [][]byte{benchKey, []byte("older master key"), []byte("oldest masterkey")}

func benchTokens(count int) []string {
	nonces := make([]int, count)
	rng := rand.New(rand.NewSource(1))
	for from := 0; from < count; from += Nonces {
		part := nonces[from:min(from+Nonces, count)]
		for i := range part {
			part[i] = i
		}
		rng.Shuffle(len(part), func(i, j int) { part[i], part[j] = part[j], part[i] })
	}
	tokens := make([]string, count)
	field := make([]byte, 32)
	for i := range tokens {
		copy(field, "SN-")
		for k, v := 3, i; k < 13; k, v = k+1, v/10 {
			field[15-k] = byte('0' + v%10)
		}
		tokens[i] = makeToken(benchKey, nonces[i], field)
	}
	return tokens
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// 131,072 tokens: each nonce four times; the first 32,768 hold each once.
var spreadTokens = benchTokens(4 * Nonces)

// baseline is the loop a user would write with the standard library: the
// Base64 decoded by encoding/base64, the nonce block's cipher kept in a map.
type baseline struct {
	master  cipher.Block
	ciphers map[[16]byte]cipher.Block
}

func newBaseline(key []byte) *baseline {
	master, _ := aes.NewCipher(key)
	return &baseline{master, map[[16]byte]cipher.Block{}}
}

var errBaseline = errors.New("not a token")

func (b *baseline) decode(token string) (int, [32]byte, error) {
	var serial [32]byte
	raw, err := base64.StdEncoding.DecodeString(strings.Trim(token, " \t"))
	if err != nil || len(raw) != 48 {
		return 0, serial, errBaseline
	}
	var nonceBlock [16]byte
	copy(nonceBlock[:], raw[32:])
	c, ok := b.ciphers[nonceBlock]
	if !ok {
		var derived [16]byte
		b.master.Encrypt(derived[:], nonceBlock[:])
		c, _ = aes.NewCipher(derived[:])
		b.ciphers[nonceBlock] = c
	}
	nonce, err := strconv.Atoi(string(bytes.TrimRight(raw[32:], "\x00")))
	if err != nil || nonce > MaxNonce {
		return 0, serial, errBaseline
	}
	c.Decrypt(serial[:16], raw[:16])
	c.Decrypt(serial[16:], raw[16:32])
	return nonce, serial, nil
}

type baselineResult struct {
	nonce  int
	serial [32]byte
	err    error
}

func (b *baseline) decodeMany(tokens []string) []baselineResult {
	results := make([]baselineResult, len(tokens))
	for i, token := range tokens {
		results[i].nonce, results[i].serial, results[i].err = b.decode(token)
	}
	return results
}

// report gives tokens a second since start, beside the default ns/op.
func report(b *testing.B, start time.Time, tokens int) {
	b.ReportMetric(float64(tokens)/time.Since(start).Seconds(), "tokens/s")
}

// decoder is one of the decoders measured side by side: Decode of one
// token and DecodeMany of a slice, on a reader or on the baseline.
type decoder struct {
	decode func(string) error
	many   func([]string)
}

func readerDecoder(r *Reader) decoder {
	return decoder{func(s string) error { _, err := r.Decode(s); return err },
		func(s []string) { r.DecodeMany(s) }}
}

func newReaderDecoder() decoder {
	r, _ := NewReader(benchKey)
	return readerDecoder(r)
}

func newBaselineDecoder() decoder {
	b := newBaseline(benchKey)
	return decoder{func(s string) error { _, _, err := b.decode(s); return err },
		func(s []string) { b.decodeMany(s) }}
}

// A ring of three keys, every token under the first.
func newRingDecoder() decoder {
	r, _ := NewReaderKeys(benchRing)
	return readerDecoder(r)
}

// Cold: a new decoder for every 32,768 tokens, so that every nonce misses once.
func benchDecodeCold(b *testing.B, newDecoder func() decoder) {
	start := time.Now()
	var d decoder
	for i := 0; i < b.N; i++ {
		if i%Nonces == 0 {
			d = newDecoder()
		}
		if err := d.decode(spreadTokens[i%Nonces]); err != nil {
			b.Fatal(err)
		}
	}
	report(b, start, b.N)
}

// Warm: one decoder whose cache holds every nonce's cipher, given to work
// b.N times; each call decodes perCall tokens.
func benchWarm(b *testing.B, newDecoder func() decoder, perCall int, work func(d decoder, i int) error) {
	d := newDecoder()
	d.many(spreadTokens)
	b.ResetTimer()
	start := time.Now()
	for i := 0; i < b.N; i++ {
		if err := work(d, i); err != nil {
			b.Fatal(err)
		}
	}
	report(b, start, b.N*perCall)
}

func benchDecodeWarm(b *testing.B, newDecoder func() decoder) {
	benchWarm(b, newDecoder, 1, func(d decoder, i int) error {
		return d.decode(spreadTokens[i%len(spreadTokens)])
	})
}

func benchDecodeManyWarm(b *testing.B, newDecoder func() decoder) {
	benchWarm(b, newDecoder, len(spreadTokens), func(d decoder, _ int) error {
		d.many(spreadTokens)
		return nil
	})
}

func BenchmarkDecodeCold(b *testing.B)         { benchDecodeCold(b, newReaderDecoder) }
func BenchmarkBaselineDecodeCold(b *testing.B) { benchDecodeCold(b, newBaselineDecoder) }
func BenchmarkDecodeWarm(b *testing.B)         { benchDecodeWarm(b, newReaderDecoder) }
func BenchmarkBaselineDecodeWarm(b *testing.B) { benchDecodeWarm(b, newBaselineDecoder) }
func BenchmarkRingDecodeWarm(b *testing.B)     { benchDecodeWarm(b, newRingDecoder) }

func BenchmarkDecodeManyCold(b *testing.B) {
	start := time.Now()
	for i := 0; i < b.N; i++ {
		reader, _ := NewReader(benchKey)
		reader.DecodeMany(spreadTokens)
	}
	report(b, start, b.N*len(spreadTokens))
}

func BenchmarkDecodeManyWarm(b *testing.B)         { benchDecodeManyWarm(b, newReaderDecoder) }
func BenchmarkBaselineDecodeManyWarm(b *testing.B) { benchDecodeManyWarm(b, newBaselineDecoder) }
func BenchmarkRingDecodeManyWarm(b *testing.B)     { benchDecodeManyWarm(b, newRingDecoder) }

// The one-off Decode(token, key): a cipher made for the master key and one
// for the derived key on every call.
func BenchmarkDecodeOneOff(b *testing.B) {
	start := time.Now()
	for i := 0; i < b.N; i++ {
		if _, err := Decode(spreadTokens[i%len(spreadTokens)], benchKey); err != nil {
			b.Fatal(err)
		}
	}
	report(b, start, b.N)
}

// The heap a reader holding every nonce's cipher takes, as a metric.
func BenchmarkFullReaderMemory(b *testing.B) {
	for i := 0; i < b.N; i++ {
		var before, after runtime.MemStats
		runtime.GC()
		runtime.ReadMemStats(&before)
		reader, _ := NewReader(benchKey)
		for _, token := range spreadTokens[:Nonces] {
			reader.Decode(token)
		}
		runtime.GC()
		runtime.ReadMemStats(&after)
		b.ReportMetric(float64(after.HeapAlloc-before.HeapAlloc)/(1<<20), "MiB")
		runtime.KeepAlive(reader)
	}
}

// lineStream is size bytes of lines, a block of them over and over: the
// spread tokens, every third line with CRLF, and one line of 100,000 bytes
// in each block.
type lineStream struct {
	block []byte
	at    int
	left  int64
}

func newLineStream(size int64) *lineStream {
	var block bytes.Buffer
	for i, token := range spreadTokens[:Nonces] {
		block.WriteString(token)
		if i%3 == 0 {
			block.WriteByte('\r')
		}
		block.WriteByte('\n')
		if i == Nonces/2 {
			block.Write(bytes.Repeat([]byte("A"), 100000))
			block.WriteByte('\n')
		}
	}
	return &lineStream{block: block.Bytes(), left: size}
}

func (s *lineStream) Read(p []byte) (int, error) {
	if s.left <= 0 {
		return 0, io.EOF
	}
	if int64(len(p)) > s.left {
		p = p[:s.left]
	}
	n := copy(p, s.block[s.at:])
	s.at = (s.at + n) % len(s.block)
	s.left -= int64(n)
	return n, nil
}

func BenchmarkLines(b *testing.B) {
	reader, _ := NewReader(benchKey)
	reader.DecodeMany(spreadTokens)
	b.ResetTimer()
	start := time.Now()
	count := 0
	for i := 0; i < b.N; i++ {
		lines := reader.Lines(newLineStream(64 << 20))
		for lines.Next() {
			count++
		}
	}
	report(b, start, count)
}

var targets = flag.String("targets", "smoke", "full: measure the reader beside its baseline and fail on a missed "+
	"target; smoke (the default): a few iterations of the same, no verdict")

// rate is the best of rounds runs of work, in items a second.
func rate(rounds, items int, work func()) float64 {
	best := 0.0
	for r := 0; r < rounds; r++ {
		start := time.Now()
		work()
		if got := float64(items) / time.Since(start).Seconds(); got > best {
			best = got
		}
	}
	return best
}

// TestTargets measures the reader beside the loop a user would write, in
// one run, prints the figures and, with -targets=full, fails on a target
// missed. Otherwise (-targets=smoke, the default) it runs a few iterations
// of every measure, which must all succeed, and gives no verdict on speed.
//
//	go test -count=1 -run '^TestTargets$' -v . -args -targets=full
func TestTargets(t *testing.T) {
	if *targets != "full" && *targets != "smoke" {
		t.Fatalf("-targets is full or smoke, not %q", *targets)
	}
	full := *targets == "full"
	rounds, passes := 7, 4
	var streamSize int64 = 1 << 30
	if !full {
		rounds, passes, streamSize = 1, 1, 4<<20
	}
	var misses []string
	verdict := func(what string, got float64, sense string, want float64, met bool) {
		mark := "ok"
		if !met {
			mark = "MISSED"
			misses = append(misses, what)
		}
		if !full {
			mark = "(smoke: no verdict)"
		}
		t.Logf("%-52s %10.3f, target %s %.3f %s", what, got, sense, want, mark)
	}
	atLeast := func(what string, got, want float64) { verdict(what, got, ">=", want, got >= want) }
	atMost := func(what string, got, want float64) { verdict(what, got, "<=", want, got <= want) }
	n := len(spreadTokens)

	// One decoder of each kind at a time, made and warmed (its cache full)
	// before each round, so that none runs in another's leftover caches;
	// the kinds take turns, round by round, and each keeps its best.
	kinds := []func() decoder{newReaderDecoder, newBaselineDecoder, newRingDecoder}
	decodes, manys := make([]float64, len(kinds)), make([]float64, len(kinds))
	for r := 0; r < rounds; r++ {
		for k, make := range kinds {
			d := make()
			d.many(spreadTokens)
			runtime.GC()
			decodes[k] = maxf(decodes[k], rate(1, passes*n, func() {
				for p := 0; p < passes; p++ {
					for _, token := range spreadTokens {
						if err := d.decode(token); err != nil {
							t.Fatal(err)
						}
					}
				}
			}))
			manys[k] = maxf(manys[k], rate(1, passes*n, func() {
				for p := 0; p < passes; p++ {
					d.many(spreadTokens)
				}
			}))
		}
	}
	readerDecode, baseDecode, ringDecode := decodes[0], decodes[1], decodes[2]
	readerMany, baseMany, ringMany := manys[0], manys[1], manys[2]
	runtime.GC()
	coldDecode := rate(rounds, n, func() {
		fresh, _ := NewReader(benchKey)
		for _, token := range spreadTokens {
			fresh.Decode(token)
		}
	})
	coldBase := rate(rounds, n, func() {
		fresh := newBaseline(benchKey)
		for _, token := range spreadTokens {
			fresh.decode(token)
		}
	})
	coldMany := rate(rounds, n, func() {
		fresh, _ := NewReader(benchKey)
		fresh.DecodeMany(spreadTokens)
	})
	t.Logf("tokens over all %d nonces, %d of them; warm: the cache full; best of %d rounds", Nonces, n, rounds)
	t.Logf("Decode warm %.0f/s, baseline %.0f/s; cold (a new reader per %d) %.0f/s, baseline %.0f/s",
		readerDecode, baseDecode, n, coldDecode, coldBase)
	t.Logf("DecodeMany warm %.0f/s, baseline loop %.0f/s; cold %.0f/s", readerMany, baseMany, coldMany)
	t.Logf("a ring of 3, tokens under the first key: Decode %.0f/s, DecodeMany %.0f/s", ringDecode, ringMany)
	// The ring's cost over one key's, from the two timed in turn over short
	// slices of the same tokens, so that both see the same machine.
	single, _ := NewReader(benchKey)
	ring, _ := NewReaderKeys(benchRing)
	single.DecodeMany(spreadTokens)
	ring.DecodeMany(spreadTokens)
	// Each round times both over the same slices, in turn, the one that
	// goes first changing from round to round; the median of the rounds'
	// ratios is taken, which a burst of load on the machine does not move.
	var decodeRatios, manyRatios []float64
	timed := func(work func()) float64 {
		start := time.Now()
		work()
		return time.Since(start).Seconds()
	}
	for r := 0; r < rounds*passes; r++ {
		pair := [2]*Reader{single, ring}
		if r%2 == 1 {
			pair = [2]*Reader{ring, single}
		}
		var decodeTime, manyTime [2]float64
		for from := 0; from < n; from += 4096 {
			slice := spreadTokens[from : from+4096]
			for k, reader := range pair {
				decodeTime[k] += timed(func() {
					for _, token := range slice {
						reader.Decode(token)
					}
				})
			}
		}
		for k, reader := range pair {
			manyTime[k] = timed(func() { reader.DecodeMany(spreadTokens) })
		}
		if r%2 == 1 {
			decodeTime[0], decodeTime[1] = decodeTime[1], decodeTime[0]
			manyTime[0], manyTime[1] = manyTime[1], manyTime[0]
		}
		decodeRatios = append(decodeRatios, decodeTime[1]/decodeTime[0])
		manyRatios = append(manyRatios, manyTime[1]/manyTime[0])
	}
	ringCost, ringManyCost := median(decodeRatios), median(manyRatios)
	t.Logf("taken in turn: a ring of 3 (first key) costs %.3f x one key in Decode, %.3f x in DecodeMany "+
		"(medians of %d rounds)", ringCost, ringManyCost, len(decodeRatios))
	atLeast("Decode warm, millions of tokens/s", readerDecode/1e6, 1.5)
	atLeast("Decode warm over the baseline's speed, times", readerDecode/baseDecode, 1.0)
	atLeast("Decode cold over the baseline's speed cold, times", coldDecode/coldBase, 1.0)
	atLeast("DecodeMany warm, millions of tokens/s", readerMany/1e6, 3.0)
	atLeast("DecodeMany warm over the baseline loop's speed, times", readerMany/baseMany, 1.0)
	atMost("a ring of 3 (first key), Decode: cost over one key's", ringCost, 1.2)
	atMost("a ring of 3 (first key), DecodeMany: cost over one key's", ringManyCost, 1.2)

	// Goroutines sharing one reader, each over its own share of passes.
	workers := min(4, runtime.NumCPU())
	if runtime.GOMAXPROCS(0) < workers {
		workers = runtime.GOMAXPROCS(0)
	}
	reader, _ := NewReader(benchKey)
	reader.DecodeMany(spreadTokens)
	runtime.GC()
	together := func(g int) float64 {
		per := passes * n / 2
		return rate(1, g*per, func() {
			var wg sync.WaitGroup
			for w := 0; w < g; w++ {
				wg.Add(1)
				go func(w int) {
					defer wg.Done()
					for i := 0; i < per; i++ {
						reader.Decode(spreadTokens[(i+w*7919)%n])
					}
				}(w)
			}
			wg.Wait()
		})
	}
	// Each round times one goroutine and all of them, the first of the two
	// changing from round to round; the median of the rounds' ratios is
	// the verdict's, beside the best of each.
	one, many := 0.0, 0.0
	var scaling []float64
	for r := 0; r < 3*rounds; r++ {
		var alone, all float64
		if r%2 == 0 {
			alone, all = together(1), together(workers)
		} else {
			all, alone = together(workers), together(1)
		}
		one, many = maxf(one, alone), maxf(many, all)
		scaling = append(scaling, all/alone)
	}
	t.Logf("Decode on one reader: 1 goroutine %.0f/s, %d goroutines %.0f/s in all (best of %d rounds)",
		one, workers, many, len(scaling))
	atLeast(fmt.Sprintf("%d goroutines over one goroutine's speed, median, times", workers), median(scaling),
		0.75*float64(workers))

	// Lines of a generated stream, with the live heap sampled as it goes.
	var start, peak runtime.MemStats
	stream := newLineStream(streamSize)
	runtime.GC()
	runtime.ReadMemStats(&start)
	peak = start
	lines := reader.Lines(stream)
	count, began := 0, time.Now()
	for lines.Next() {
		count++
		if count%(1<<20) == 0 {
			var now runtime.MemStats
			runtime.GC()
			runtime.ReadMemStats(&now)
			if now.HeapAlloc > peak.HeapAlloc {
				peak = now
			}
		}
	}
	elapsed := time.Since(began).Seconds()
	if lines.Err() != nil {
		t.Fatal(lines.Err())
	}
	growth := float64(int64(peak.HeapAlloc)-int64(start.HeapAlloc)) / (1 << 20)
	t.Logf("Lines: %d MiB, %d lines, %.0f lines/s, %.0f MiB/s; live heap %.1f MiB before, at most %.2f MiB more",
		streamSize>>20, count, float64(count)/elapsed, float64(streamSize)/(1<<20)/elapsed,
		float64(start.HeapAlloc)/(1<<20), growth)
	atMost("Lines: live heap growth over the stream, MiB", growth, 1)

	if full && len(misses) > 0 {
		t.Errorf("targets missed: %s", strings.Join(misses, "; "))
	}
}

func median(values []float64) float64 {
	sorted := append([]float64(nil), values...)
	sort.Float64s(sorted)
	return sorted[len(sorted)/2]
}

func maxf(a, b float64) float64 {
	if a > b {
		return a
	}
	return b
}
