package pzorvix

import (
	"math/rand"
	"runtime"
	"testing"
	"time"
)

// The benchmarks' tokens: nonce i % 32768 for the i-th, shuffled within
// each run of 32,768, so that every nonce comes up in each.
var benchKey = []byte("bench master key")

func benchTokens(count int) []string {
	tokens := make([]string, count)
	defer func() {
		// Each nonce once in the first Nonces tokens, shuffled there and after.
		rng := rand.New(rand.NewSource(1))
		for from := 0; from < count; from += Nonces {
			part := tokens[from:min(from+Nonces, count)]
			rng.Shuffle(len(part), func(i, j int) { part[i], part[j] = part[j], part[i] })
		}
	}()
	field := make([]byte, 32)
	for i := range tokens {
		copy(field, "SN-")
		for k, v := 3, i; k < 13; k, v = k+1, v/10 {
			field[15-k] = byte('0' + v%10)
		}
		tokens[i] = makeToken(benchKey, i%Nonces, field)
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

// report gives tokens a second since start, beside the default ns/op.
func report(b *testing.B, start time.Time, tokens int) {
	b.ReportMetric(float64(tokens)/time.Since(start).Seconds(), "tokens/s")
}

// Cold: a new reader for every 32,768 tokens, so that every nonce misses once.
func BenchmarkDecodeCold(b *testing.B) {
	start := time.Now()
	var reader *Reader
	for i := 0; i < b.N; i++ {
		if i%Nonces == 0 {
			reader, _ = NewReader(benchKey)
		}
		if _, err := reader.Decode(spreadTokens[i%Nonces]); err != nil {
			b.Fatal(err)
		}
	}
	report(b, start, b.N)
}

// Warm: one reader whose cache holds every nonce's cipher, over the same
// 32,768 tokens as the cold run, one of each nonce.
func BenchmarkDecodeWarm(b *testing.B) {
	reader, _ := NewReader(benchKey)
	reader.DecodeMany(spreadTokens)
	b.ResetTimer()
	start := time.Now()
	for i := 0; i < b.N; i++ {
		if _, err := reader.Decode(spreadTokens[i%Nonces]); err != nil {
			b.Fatal(err)
		}
	}
	report(b, start, b.N)
}

func BenchmarkDecodeManyCold(b *testing.B) {
	start := time.Now()
	for i := 0; i < b.N; i++ {
		reader, _ := NewReader(benchKey)
		reader.DecodeMany(spreadTokens)
	}
	report(b, start, b.N*len(spreadTokens))
}

func BenchmarkDecodeManyWarm(b *testing.B) {
	reader, _ := NewReader(benchKey)
	reader.DecodeMany(spreadTokens)
	b.ResetTimer()
	start := time.Now()
	for i := 0; i < b.N; i++ {
		reader.DecodeMany(spreadTokens)
	}
	report(b, start, b.N*len(spreadTokens))
}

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
