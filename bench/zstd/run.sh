#!/usr/bin/env bash
# Zstandard-mode files beside the zstd command line, on big256.bin of the corpus.
# For each level: ours (compress_zstd_file, all cores within the memory budget) against
# `zstd -T0` (all cores; --ultra for 22) and `zstd -T2`, as ratios ours / zstd of wall time,
# output size and peak memory; then the restore (decompress_zstd_file) against `zstd -d`.
# Needs BENCH_BIN (bench_zstd) and BENCH_CORPUS; LEVELS overrides the levels (default
# "22 19 14 10").
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder holding bench_zstd}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
IN="$BENCH_CORPUS/big256.bin"
DRIVER="$BENCH_BIN/bench_zstd"
LEVELS="${LEVELS:-22 19 14 10}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/bench-zstd-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# Runs a command and prints "seconds peak_KiB".
measure() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null
  cat "$WORK/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f", a / b }'; }
size_of() { stat -c %s "$1"; }

cat "$IN" >/dev/null  # warm the page cache for every contender alike
echo "input: big256.bin, $(size_of "$IN") bytes; $(nproc) cores"
echo "budget: $("$DRIVER" plan 22 "$IN" | sed 's/.*budget_MiB=/compression memory budget MiB=/')"
printf '%-5s | %-26s | %8s %12s %9s | %-24s | %-24s | %-18s\n' \
  level "ours: plan" "ours s" "ours bytes" "ours MiB" "ours/-T0 time size mem" \
  "ours/-T2 time size mem" "restore s ours/-d"
for level in $LEVELS; do
  ultra=()
  [ "$level" -gt 19 ] && ultra=(--ultra)
  plan="$("$DRIVER" plan "$level" "$IN" | awk '{print $1, $2}')"
  read -r o_t o_m < <(measure "$DRIVER" compress "$level" "$IN" "$WORK/ours.tq")
  o_s="$(size_of "$WORK/ours.tq")"
  read -r a_t a_m < <(measure zstd -q -f "${ultra[@]}" "-$level" -T0 "$IN" -o "$WORK/t0.zst")
  a_s="$(size_of "$WORK/t0.zst")"
  read -r b_t b_m < <(measure zstd -q -f "${ultra[@]}" "-$level" -T2 "$IN" -o "$WORK/t2.zst")
  b_s="$(size_of "$WORK/t2.zst")"
  rm -f "$WORK/t2.zst"

  mkdir -p "$WORK/restored"
  read -r r_t _ < <(measure "$DRIVER" decompress "$WORK/ours.tq" "$WORK/restored/big256.bin")
  read -r d_t _ < <(measure zstd -q -d -f "$WORK/t0.zst" -o "$WORK/zstd-d.out")
  check="ok"
  cmp -s "$IN" "$WORK/restored/big256.bin" || check="MISMATCH"
  rm -rf "$WORK/restored" "$WORK/zstd-d.out" "$WORK/ours.tq" "$WORK/t0.zst"

  printf '%-5s | %-26s | %8s %12s %9s | %-24s | %-24s | %-18s\n' \
    "$level" "$plan" "$o_t" "$o_s" "$((o_m / 1024))" \
    "$(ratio "$o_t" "$a_t") $(ratio "$o_s" "$a_s") $(ratio "$o_m" "$a_m")" \
    "$(ratio "$o_t" "$b_t") $(ratio "$o_s" "$b_s") $(ratio "$o_m" "$b_m")" \
    "$r_t/$d_t $(ratio "$r_t" "$d_t") $check"
  echo "      zstd -T0: ${a_t} s, ${a_s} bytes, $((a_m / 1024)) MiB;" \
       "zstd -T2: ${b_t} s, ${b_s} bytes, $((b_m / 1024)) MiB"
done
