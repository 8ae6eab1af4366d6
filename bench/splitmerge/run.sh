#!/usr/bin/env bash
# Splits big.tar into parts and joins them again with splitmerge, beside GNU split and cat,
# and prints wall time (median of RUNS runs, taken in turns with the peer) and peak memory
# with the ratios ours / peer.
# Needs BENCH_BIN (the folder holding splitmerge) and BENCH_CORPUS (see bench/corpus.sh).
# Scratch space (about three times the size of big.tar) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-5}"
SM="$BENCH_BIN/splitmerge"
INPUT="$BENCH_CORPUS/big.tar"
[ -x "$SM" ] || { echo "missing $SM" >&2; exit 1; }
[ -s "$INPUT" ] || { echo "missing $INPUT" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/splitmerge-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# run_once CMD...: runs CMD in a fresh scratch folder ($WORK/run, its working folder), after
# the writes of the previous run have reached the disk, and prints "seconds kib".
run_once() {
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null)
  cat "$WORK/time"
}

# median FILE: the median of the first column and the largest second column of FILE.
median() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m }'
}

# compare NAME CHECK -- OURS... -- PEER...: runs ours and the peer in turns, RUNS times each
# (so both meet the same state of the disk), runs CHECK after each of ours, and prints a row.
compare() {
  local name="$1" check="$2"
  shift 3
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$WORK/ours" && : >"$WORK/peer"
  for _ in $(seq "$RUNS"); do
    run_once "${ours[@]}" >>"$WORK/ours"
    eval "$check" || { echo "$name: the output differs from the peer's" >&2; exit 1; }
    run_once "${peer[@]}" >>"$WORK/peer"
  done
  row "$name" "$(median "$WORK/ours")" "$(median "$WORK/peer")"
}

# Parts made once per size, for the joins.
make_parts() {
  rm -rf "$WORK/parts" && mkdir "$WORK/parts"
  (cd "$WORK/parts" && split -b "$1" "$INPUT" part.)
  PARTS_CSV="$(ls "$WORK"/parts/part.* | paste -sd, -)"
  mapfile -t PARTS < <(ls "$WORK"/parts/part.*)
}

row() {  # name ours peer
  local ot om pt pm
  read -r ot om <<<"$2"
  read -r pt pm <<<"$3"
  awk -v n="$1" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-22s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, ot, pt, (pt > 0 ? ot / pt : 0),
           om / 1024, pm / 1024, (pm > 0 ? om / pm : 0) }'
}

cat "$INPUT" >/dev/null  # warm the page cache for both sides alike
size_mib=$(( $(stat -c %s "$INPUT") / 1048576 ))
echo "input: big.tar, $size_mib MiB; median of $RUNS runs; peer: GNU split -b / cat"
printf "%-22s %8s %8s %7s   %9s %9s %7s\n" operation "ours s" "peer s" ratio "ours MiB" "peer MiB" ratio

for mb in 100 1024; do
  gnu="${mb}M"
  make_parts "$gnu"
  compare "split ${mb} MiB parts" 'cmp -s "$WORK/run/big.tar.part002" "${PARTS[1]}"' \
    -- "$SM" split "$INPUT" --part-size-mb "$mb" --out-dir . \
    -- split -b "$gnu" "$INPUT" big.tar.part
  compare "join ${mb} MiB parts" 'cmp -s "$WORK/run/joined.bin" "$INPUT"' \
    -- "$SM" join "$PARTS_CSV" --out joined.bin \
    -- sh -c 'cat "$@" > joined.bin' sh "${PARTS[@]}"
done
rm -rf "$WORK/run" "$WORK/parts"
