#!/usr/bin/env bash
# Cancels one job of each kind a second after it starts (one large member, where a cancel
# between members comes too late) and prints, per job, how long it took to return and what the
# process still used: CPU time in the 2 s after the cancel (goal: under 0.2 s) and resident
# memory at +2 s against the idle process (goal: within 20 %). Needs BENCH_BIN (the folder
# holding bench_cancel); scratch space (about 3 GiB) comes from BENCH_TMP or TMPDIR. SIZE_MB
# sets the size of the one large file (default 1024).
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
B="$BENCH_BIN/bench_cancel"
SIZE_MB="${SIZE_MB:-1024}"
work="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/bench-cancel.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
# Half random, half text: every compressor has work to do.
head -c $((SIZE_MB / 2))M /dev/urandom > "$work/src/big.bin"
{ yes 'the same line of text, again and again, with a number 12345' || true; } |
  head -c $((SIZE_MB / 2))M >> "$work/src/big.bin"
( cd "$work/src" && zip -q -1 ../big.zip big.bin && tar -cf - big.bin | xz -0 -T4 > ../big.tar.xz &&
  7zz a -bd -bso0 -mx1 ../big.7z big.bin && tar -czf ../big.tar.gz big.bin )
"$BENCH_BIN/compression" tq "$work/src/big.bin" --out "$work/big.tq" >/dev/null
run() { rm -rf "$work/out"; mkdir -p "$work/out"; "$B" "$@" "$work/out" 1; }
for a in big.zip big.tar.xz big.7z big.tar.gz big.tq; do printf '%-12s ' "$a"; run restore "$work/$a"; done
for m in zip tq tqh; do printf '%-12s ' "big.bin"; run "compress:$m" "$work/src/big.bin"; done
