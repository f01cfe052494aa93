#!/usr/bin/env bash
# Instructions per token under callgrind, which counts the same on a busy
# machine as on an idle one: the module's export and the same job on each
# OpenSSL and BearSSL peer.
#   bench/instructions.sh [BUILD_DIR]     default: build/release-full
set -euo pipefail
build="${1:-build/release-full}"
calls_bin="$build/bin/pzorvix_calls"
calls=2000
if [ ! -x "$calls_bin" ]; then
    echo "no $calls_bin: build first (cmake --workflow --preset release-full)" >&2
    exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

out_dir=$(mktemp -d)
trap 'rm -rf "$out_dir"' EXIT

count() {
    local subject=$1 file="$out_dir/$1.out"
    # A subject this build lacks (BearSSL's, built without it) counts "-".
    if ! valgrind --tool=callgrind --callgrind-out-file="$file" \
        --toggle-collect='*CountedCalls*' "$calls_bin" "$subject" "$calls" >/dev/null 2>&1; then
        echo "-"
        return
    fi
    # The totals line holds the instructions counted inside CountedCalls.
    local total
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$file")
    echo $((total / calls))
}

printf '%-48s %8s\n' "instructions per token ($build)" "per call"
printf '%-48s %8s\n' "PZ_Orvix_EncryptoSN through the module" "$(count export)"
printf '%-48s %8s\n' "OpenSSL EVP, a fresh context per encryption" "$(count evp-fresh)"
printf '%-48s %8s\n' "OpenSSL EVP, cipher fetched once, re-keyed" "$(count evp-careful)"
printf '%-48s %8s\n' "OpenSSL AES_encrypt" "$(count aes-encrypt)"
printf '%-48s %8s\n' "BearSSL ct (constant time)" "$(count bearssl-ct)"
printf '%-48s %8s\n' "BearSSL ct64 (constant time)" "$(count bearssl-ct64)"
