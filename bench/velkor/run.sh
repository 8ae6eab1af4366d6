#!/usr/bin/env bash
# velkor beside the engines' own driver program (compression): the same compress and extract
# through either program, so that the console program's own work (its parsing, its messages,
# its progress bar) shows as a ratio that should stay within 2 % of 1. The bar is drawn only on
# a terminal: the rows marked "(terminal)" run velkor on a pseudo-terminal (script(1)), where
# it redraws the bar, the driver in the same way. Prints wall time and processor time (user +
# system, which a busy machine disturbs less; medians of RUNS runs, taken in turns) and peak
# memory, with the ratios velkor / driver.
# Needs BENCH_BIN (the folder holding velkor and compression) and BENCH_CORPUS (see
# bench/corpus.sh). ROWS, an extended regular expression, runs only the rows whose name it
# matches. Scratch space (about twice big256.bin) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-7}"
VELKOR="$BENCH_BIN/velkor"
DRIVER="$BENCH_BIN/compression"
for p in "$VELKOR" "$DRIVER"; do [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }; done
FILE="$BENCH_CORPUS/big256.bin"    # restored
SMALL="$BENCH_CORPUS/big64.bin"    # compressed
TREE="$BENCH_CORPUS/tree-small"
[ -s "$FILE" ] && [ -s "$SMALL" ] && [ -d "$TREE" ] ||
  { echo "missing big256.bin, big64.bin or tree-small in $BENCH_CORPUS" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/velkor-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# run_once TERMINAL CMD...: runs CMD in a fresh scratch folder ($WORK/run), after the writes of
# the previous run have reached the disk, and prints "seconds kib cpu-seconds". With TERMINAL=1 the command
# runs on a pseudo-terminal.
run_once() {
  local terminal=$1
  shift
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  if [ "$terminal" = 1 ]; then
    (cd "$WORK/run" && /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" \
       script -qefc "$(printf '%q ' "$@")" /dev/null >/dev/null)
  else
    (cd "$WORK/run" && /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >/dev/null 2>&1)
  fi
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$WORK/time"
}

# median FILE: the medians of the first and third columns and the largest second column.
median() {
  local wall cpu
  wall=$(sort -n -k1,1 "$1" | awk '{ t[NR] = $1 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }')
  cpu=$(sort -n -k3,3 "$1" | awk '{ t[NR] = $3 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }')
  awk -v w="$wall" -v c="$cpu" '{ if ($2 > m) m = $2 } END { print w, m, c }' "$1"
}

row() {  # name ours peer
  local ot om oc pt pm pc
  read -r ot om oc <<<"$2"
  read -r pt pm pc <<<"$3"
  awk -v n="$1" -v ot="$ot" -v om="$om" -v oc="$oc" -v pt="$pt" -v pm="$pm" -v pc="$pc" 'BEGIN {
    printf "%-30s %7.2f %7.2f %6.3f   %7.2f %7.2f %6.3f   %7.1f %7.1f %5.2f\n", n, ot, pt,
           (pt > 0 ? ot / pt : 0), oc, pc, (pc > 0 ? oc / pc : 0), om / 1024, pm / 1024,
           (pm > 0 ? om / pm : 0) }'
}

# compare NAME TERMINAL CHECK -- VELKOR_ARGS... -- DRIVER_ARGS...: both in turns, RUNS times.
compare() {
  local name="$1" terminal="$2" check="$3"
  [[ $name =~ ${ROWS:-.} ]] || return 0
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

echo "inputs: big64.bin, big256.bin, tree-small ($(du -sm "$TREE" | cut -f1) MiB);" \
     "median of $RUNS runs; peer: the compression driver"
printf "%-30s %7s %7s %6s   %7s %7s %6s   %7s %7s %5s\n" operation "wall s" driver ratio \
  "cpu s" driver ratio "MiB" driver ratio

same_file='cmp -s "$WORK/run/big256.bin" "$FILE"'
for terminal in 0 1; do
  suffix=""
  [ "$terminal" = 1 ] && suffix=" (terminal)"
  compare "compress tq, 64 MiB$suffix" "$terminal" '[ -s "$WORK/run/out.tq" ]' \
    -- compress -m tq "$SMALL" -o out.tq -- tq "$SMALL" --out out.tq
  compare "extract tq, 256 MiB$suffix" "$terminal" "$same_file" \
    -- extract "$WORK/in/big256.bin.tq" -C . -- decompress "$WORK/in/big256.bin.tq" --out .
done
compare "compress zip, folder" 0 '[ -s "$WORK/run/out.zip" ]' \
  -- compress -m zip "$TREE" -o out.zip -- zip "$TREE" --out out.zip
compare "extract zip, folder" 0 '[ -d "$WORK/run/tree-small" ]' \
  -- extract "$WORK/in/tree-small.zip" -C . -- decompress "$WORK/in/tree-small.zip" --out .
