#!/usr/bin/env bash
# Restores archives of the corpus with `compression decompress`, beside the peer tools a user
# would pick instead, and prints wall time (median of RUNS runs, taken in turns with the peer)
# and peak memory with the ratios ours / peer:
#   tree-small/ as .zip          beside unzip -q and 7zz x
#   tree-small/ as .tqh and .tq  beside zstd -d | tar -x of a tar at the same level
#   tree-small/ as .tq.zip       beside zstd -d | tar -x of a tar at the nested mode's level
#   big256.bin as .tq            beside zstd -d of a file at the same level
# Needs BENCH_BIN (the folder holding compression) and BENCH_CORPUS (see bench/corpus.sh).
# Scratch space (about 1 GiB) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
CX="$BENCH_BIN/compression"
TREE="$BENCH_CORPUS/tree-small"
BIG="$BENCH_CORPUS/big256.bin"
[ -x "$CX" ] || { echo "missing $CX" >&2; exit 1; }
[ -d "$TREE" ] || { echo "missing $TREE" >&2; exit 1; }
[ -s "$BIG" ] || { echo "missing $BIG" >&2; exit 1; }
for tool in unzip 7zz zstd tar; do
  command -v "$tool" >/dev/null || { echo "missing peer tool $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/restore-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
A="$WORK/archives"
mkdir -p "$A"

# run_once CMD...: runs CMD in a fresh scratch folder ($WORK/run, its working folder), after
# the writes of the previous run have reached the disk, and prints "seconds kib".
run_once() {
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1)
  cat "$WORK/time"
}

# median FILE: the median of the first column and the largest second column of FILE.
median() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m }'
}

row() {  # name peer ours peer-result
  local ot om pt pm
  read -r ot om <<<"$3"
  read -r pt pm <<<"$4"
  awk -v n="$1" -v p="$2" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-16s %-16s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, p, ot, pt,
           (pt > 0 ? ot / pt : 0), om / 1024, pm / 1024, (pm > 0 ? om / pm : 0) }'
}

# compare NAME PEER-NAME CHECK -- OURS... -- PEER...: runs ours and the peer in turns, RUNS
# times each, runs CHECK after each of ours (in the scratch folder), and prints a row.
compare() {
  local name="$1" peer_name="$2" check="$3"
  shift 4
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$WORK/ours" && : >"$WORK/peer"
  for _ in $(seq "$RUNS"); do
    run_once "${ours[@]}" >>"$WORK/ours"
    (cd "$WORK/run" && eval "$check") || { echo "$name: the restored result differs" >&2; exit 1; }
    run_once "${peer[@]}" >>"$WORK/peer"
  done
  row "$name" "$peer_name" "$(median "$WORK/ours")" "$(median "$WORK/peer")"
}

# The archives, made once: ours by the compression program, the peers' by their own tools.
echo "preparing archives (tree-small: $(find "$TREE" -type f | wc -l) files," \
  "$(du -sm "$TREE" | cut -f1) MiB; big256.bin: 256 MiB)"
(cd "$BENCH_CORPUS" && "$CX" zip tree-small --out "$A/tree-small.zip" >/dev/null)
(cd "$BENCH_CORPUS" && "$CX" tqh tree-small --out "$A/tree-small.tqh" >/dev/null)
(cd "$BENCH_CORPUS" && "$CX" tq tree-small --out "$A/tree-small.tq" >/dev/null)
(cd "$BENCH_CORPUS" && "$CX" tqzip tree-small --out "$A/tree-small.tq.zip" >/dev/null)
(cd "$BENCH_CORPUS" && "$CX" tq big256.bin --out "$A/big256.bin.tq" >/dev/null)
for level in 22 14 10; do
  tar -C "$BENCH_CORPUS" -cf - tree-small | zstd -q -T0 --ultra "-$level" -o "$A/tree-$level.tar.zst"
done
zstd -q -T0 -14 "$BIG" -o "$A/big256.bin.zst"
cat "$A"/* >/dev/null  # warm the page cache for both sides alike

TREE_OK='diff -r -q "$TREE" tree-small >/dev/null'
BIG_OK='cmp -s "$BIG" big256.bin'
echo "median of $RUNS runs; $(nproc) cores"
printf "%-16s %-16s %8s %8s %7s   %9s %9s %7s\n" archive peer "ours s" "peer s" ratio \
  "ours MiB" "peer MiB" ratio
compare "tree .zip" "unzip -q" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.zip" --out . \
  -- unzip -q "$A/tree-small.zip"
compare "tree .zip" "7zz x" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.zip" --out . \
  -- 7zz x -y -bso0 -bsp0 "$A/tree-small.zip"
compare "tree .tqh" "zstd -d | tar" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.tqh" --out . \
  -- sh -c "zstd -dc '$A/tree-22.tar.zst' | tar -xf -"
compare "tree .tq" "zstd -d | tar" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.tq" --out . \
  -- sh -c "zstd -dc '$A/tree-14.tar.zst' | tar -xf -"
compare "tree .tq.zip" "zstd -d | tar" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.tq.zip" --out . \
  -- sh -c "zstd -dc '$A/tree-10.tar.zst' | tar -xf -"
compare "big256 .tq" "zstd -d" "$BIG_OK" \
  -- "$CX" decompress "$A/big256.bin.tq" --out . \
  -- zstd -d -q "$A/big256.bin.zst" -o big256.bin
