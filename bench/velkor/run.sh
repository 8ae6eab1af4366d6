#!/usr/bin/env bash
# velkor beside the engines' own driver program (compression): the same compress and extract
# through either program, so that the console program's own work (its parsing, its messages,
# its progress bar) shows as a ratio that should stay within 2 % of 1. The bar is drawn only on
# a terminal: the rows marked "(terminal)" run velkor on a pseudo-terminal (script(1)), where
# it redraws the bar, the driver in the same way. Prints wall time (median of RUNS runs, taken
# in turns) and peak memory with the ratios velkor / driver.
# Needs BENCH_BIN (the folder holding velkor and compression) and BENCH_CORPUS (see
# bench/corpus.sh). Scratch space (about twice big256.bin) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-7}"
VELKOR="$BENCH_BIN/velkor"
DRIVER="$BENCH_BIN/compression"
for p in "$VELKOR" "$DRIVER"; do [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }; done
FILE="$BENCH_CORPUS/big256.bin"
TREE="$BENCH_CORPUS/tree-small"
[ -s "$FILE" ] && [ -d "$TREE" ] || { echo "missing big256.bin or tree-small in $BENCH_CORPUS" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/velkor-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# run_once TERMINAL CMD...: runs CMD in a fresh scratch folder ($WORK/run), after the writes of
# the previous run have reached the disk, and prints "seconds kib". With TERMINAL=1 the command
# runs on a pseudo-terminal.
run_once() {
  local terminal=$1
  shift
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  if [ "$terminal" = 1 ]; then
    (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" \
       script -qefc "$(printf '%q ' "$@")" /dev/null >/dev/null)
  else
    (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1)
  fi
  cat "$WORK/time"
}

median() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m }'
}

row() {  # name ours peer
  local ot om pt pm
  read -r ot om <<<"$2"
  read -r pt pm <<<"$3"
  awk -v n="$1" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-32s %8.2f %8.2f %7.3f   %9.1f %9.1f %7.2f\n", n, ot, pt, (pt > 0 ? ot / pt : 0),
           om / 1024, pm / 1024, (pm > 0 ? om / pm : 0) }'
}

# compare NAME TERMINAL CHECK -- VELKOR_ARGS... -- DRIVER_ARGS...: both in turns, RUNS times.
compare() {
  local name="$1" terminal="$2" check="$3"
  shift 4
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$WORK/ours" && : >"$WORK/peer"
  for _ in $(seq "$RUNS"); do
    run_once "$terminal" "$VELKOR" "${ours[@]}" >>"$WORK/ours"
    eval "$check" || { echo "$name: velkor's output differs" >&2; exit 1; }
    run_once "$terminal" "$DRIVER" "${peer[@]}" >>"$WORK/peer"
  done
  row "$name" "$(median "$WORK/ours")" "$(median "$WORK/peer")"
}

# The archives to extract, made once.
mkdir -p "$WORK/in"
"$DRIVER" tq "$FILE" --out "$WORK/in/big256.bin.tq" >/dev/null
"$DRIVER" zip "$TREE" --out "$WORK/in/tree-small.zip" >/dev/null
cat "$FILE" >/dev/null
tar -cf - -C "$(dirname "$TREE")" tree-small >/dev/null  # warm the page cache for both alike

echo "inputs: big256.bin ($(( $(stat -c %s "$FILE") / 1048576 )) MiB), tree-small ($(du -sm "$TREE" | cut -f1) MiB);" \
     "median of $RUNS runs; peer: the compression driver"
printf "%-32s %8s %8s %7s   %9s %9s %7s\n" operation "velkor s" "driver s" ratio "velkor MiB" "driver MiB" ratio

same_file='cmp -s "$WORK/run/big256.bin" "$FILE"'
for terminal in 0 1; do
  suffix=""
  [ "$terminal" = 1 ] && suffix=" (terminal)"
  compare "compress tq, file$suffix" "$terminal" '[ -s "$WORK/run/out.tq" ]' \
    -- compress -m tq "$FILE" -o out.tq -- tq "$FILE" --out out.tq
  compare "extract tq, file$suffix" "$terminal" "$same_file" \
    -- extract "$WORK/in/big256.bin.tq" -C . -- decompress "$WORK/in/big256.bin.tq" --out .
done
compare "compress zip, folder" 0 '[ -s "$WORK/run/out.zip" ]' \
  -- compress -m zip "$TREE" -o out.zip -- zip "$TREE" --out out.zip
compare "extract zip, folder" 0 '[ -d "$WORK/run/tree-small" ]' \
  -- extract "$WORK/in/tree-small.zip" -C . -- decompress "$WORK/in/tree-small.zip" --out .
