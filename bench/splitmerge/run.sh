#!/usr/bin/env bash
# Splits big.tar into parts and joins them again with splitmerge, beside GNU split and cat,
# and prints wall time and peak memory with the ratios ours / peer (best of RUNS runs).
# Needs BENCH_BIN (the folder holding splitmerge) and BENCH_CORPUS (see bench/corpus.sh).
# Scratch space (about three times the size of big.tar) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
SM="$BENCH_BIN/splitmerge"
INPUT="$BENCH_CORPUS/big.tar"
[ -x "$SM" ] || { echo "missing $SM" >&2; exit 1; }
[ -s "$INPUT" ] || { echo "missing $INPUT" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/splitmerge-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# measure OUTVAR CMD...: runs CMD RUNS times in a fresh scratch folder ($WORK/run, the working
# folder of CMD) and stores "seconds kib" of the fastest run (peak memory: the largest seen).
measure() {
  local -n result="$1"
  shift
  local best="" peak=0 t m
  for _ in $(seq "$RUNS"); do
    rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
    (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null)
    read -r t m <"$WORK/time"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
    [ "$m" -gt "$peak" ] && peak="$m"
  done
  result="$best $peak"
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
echo "input: big.tar, $size_mib MiB; best of $RUNS runs; peer: GNU split -b / cat"
printf "%-22s %8s %8s %7s   %9s %9s %7s\n" operation "ours s" "peer s" ratio "ours MiB" "peer MiB" ratio

for mb in 100 1024; do
  gnu="${mb}M"
  measure ours "$SM" split "$INPUT" --part-size-mb "$mb" --out-dir .
  measure peer split -b "$gnu" "$INPUT" big.tar.part
  row "split ${mb} MiB parts" "$ours" "$peer"

  make_parts "$gnu"
  measure ours "$SM" join "$PARTS_CSV" --out joined.bin
  cmp -s "$WORK/run/joined.bin" "$INPUT" || { echo "joined file differs from the input" >&2; exit 1; }
  measure peer sh -c 'cat "$@" > joined.bin' sh "${PARTS[@]}"
  row "join ${mb} MiB parts" "$ours" "$peer"
done
rm -rf "$WORK/run" "$WORK/parts"
