#!/usr/bin/env bash
# Extracts other programs' archives and tests archives, beside the peer tools a user would pick
# instead, and prints wall time (median of RUNS runs, taken in turns with the peer) and peak
# memory with the ratios ours / peer:
#   tree-small/ as .tar.gz, .tar.zst   restored (compression decompress) beside bsdtar -x
#   tree-small/ as .7z                 restored beside bsdtar -x and 7zz x
#   tree-small/ as password .zip       restored beside 7zz x (WinZip AES-256) and unzip -P
#                                      (PKWARE, made by zip -P)
#   tree/ (1.3 GB) as .zip             tested beside unzip -tq and 7zz t
#   small/ (100,000 files, bench/shapes.sh) as .zip: listed beside unzip -l, tested beside
#                                      unzip -tq and 7zz t (the directory's reading and the
#                                      hand-out of many small members)
#   big.tar (1.3 GB) as .tq            tested beside zstd -t of the same level and 7zz t
# Needs BENCH_BIN (the folder holding compression and bench_archives) and BENCH_CORPUS (see
# bench/corpus.sh). Scratch space (about 2 GiB) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
CX="$BENCH_BIN/compression"
BA="$BENCH_BIN/bench_archives"
TREE="$BENCH_CORPUS/tree-small"
FULL="$BENCH_CORPUS/tree"
SMALL="$BENCH_CORPUS/small"
BIG="$BENCH_CORPUS/big.tar"
for f in "$CX" "$BA"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
[ -d "$TREE" ] && [ -d "$FULL" ] && [ -s "$BIG" ] || { echo "incomplete corpus in $BENCH_CORPUS" >&2; exit 1; }
for tool in bsdtar 7zz zip unzip zstd tar gzip; do
  command -v "$tool" >/dev/null || { echo "missing peer tool $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/archives-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
A="$WORK/archives"
mkdir -p "$A"

# run_once CMD...: runs CMD in a fresh scratch folder ($WORK/run, its working folder), after
# the writes of the previous run have reached the disk, and prints "seconds kib".
run_once() {
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1) ||
    { echo "failed: $*" >&2; exit 1; }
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
    printf "%-22s %-12s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, p, ot, pt,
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
    (cd "$WORK/run" && eval "$check") || { echo "$name: the result differs" >&2; exit 1; }
    run_once "${peer[@]}" >>"$WORK/peer"
  done
  row "$name" "$peer_name" "$(median "$WORK/ours")" "$(median "$WORK/peer")"
}

echo "preparing archives (tree-small: $(find "$TREE" -type f | wc -l) files," \
  "$(du -sm "$TREE" | cut -f1) MiB; tree: $(find "$FULL" -type f | wc -l) files," \
  "$(du -sm "$FULL" | cut -f1) MiB; big.tar: $(($(stat -c %s "$BIG") / 1048576)) MiB)"
tar -C "$BENCH_CORPUS" -czf "$A/tree-small.tar.gz" tree-small
tar -C "$BENCH_CORPUS" -cf - tree-small | zstd -q -T0 -o "$A/tree-small.tar.zst"
(cd "$BENCH_CORPUS" && 7zz a -bd -bso0 "$A/tree-small.7z" tree-small)
(cd "$BENCH_CORPUS" && 7zz a -bd -bso0 -tzip -mem=AES256 -pbench "$A/tree-small.aes.zip" tree-small)
(cd "$BENCH_CORPUS" && zip -q -r -P bench "$A/tree-small.pkware.zip" tree-small)
(cd "$BENCH_CORPUS" && "$CX" zip tree --out "$A/tree.zip" >/dev/null)
(cd "$BENCH_CORPUS" && "$CX" tq big.tar --out "$A/big.tar.tq" >/dev/null)
[ -d "$SMALL" ] && (cd "$BENCH_CORPUS" && "$CX" zip small --out "$A/small.zip" >/dev/null)
zstd -q -T0 -14 "$BIG" -o "$A/big.tar.zst"
cat "$A"/* >/dev/null  # warm the page cache for both sides alike
ls -l "$A" | awk 'NR > 1 { printf "  %-20s %6d MiB\n", $9, $5 / 1048576 }'

# Links are written as files holding their text: the check compares regular files only.
TREE_OK='[ -d tree-small ] &&
  [ -z "$(diff -r -q --no-dereference "$TREE" tree-small 2>&1 | grep -v " is a symbolic link while ")" ]'
echo "median of $RUNS runs; $(nproc) cores"
printf "%-22s %-12s %8s %8s %7s   %9s %9s %7s\n" archive peer "ours s" "peer s" ratio \
  "ours MiB" "peer MiB" ratio
for kind in tar.gz tar.zst 7z; do
  compare "extract tree .$kind" "bsdtar -x" "$TREE_OK" \
    -- "$CX" decompress "$A/tree-small.$kind" --out . \
    -- bsdtar -xf "$A/tree-small.$kind"
done
compare "extract tree .7z" "7zz x" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.7z" --out . \
  -- 7zz x -y -bso0 -bsp0 "$A/tree-small.7z"
compare "extract tree AES .zip" "7zz x" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.aes.zip" --out . -p bench \
  -- 7zz x -y -bso0 -bsp0 -pbench "$A/tree-small.aes.zip"
compare "extract tree PK .zip" "unzip -P" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.pkware.zip" --out . -p bench \
  -- unzip -q -P bench "$A/tree-small.pkware.zip"
compare "extract tree PK .zip" "7zz x" "$TREE_OK" \
  -- "$CX" decompress "$A/tree-small.pkware.zip" --out . -p bench \
  -- 7zz x -y -bso0 -bsp0 -pbench "$A/tree-small.pkware.zip"
compare "test tree .zip" "unzip -tq" true \
  -- "$CX" test "$A/tree.zip" \
  -- unzip -tq "$A/tree.zip"
compare "test tree .zip" "7zz t" true \
  -- "$CX" test "$A/tree.zip" \
  -- 7zz t -bso0 -bsp0 "$A/tree.zip"
compare "test big.tar .tq" "zstd -t" true \
  -- "$CX" test "$A/big.tar.tq" \
  -- zstd -t -q "$A/big.tar.zst"
if [ -s "$A/small.zip" ]; then
  compare "list small .zip" "unzip -l" true \
    -- "$CX" list "$A/small.zip" \
    -- unzip -l "$A/small.zip"
  compare "test small .zip" "unzip -tq" true \
    -- "$CX" test "$A/small.zip" \
    -- unzip -tq "$A/small.zip"
  compare "test small .zip" "7zz t" true \
    -- "$CX" test "$A/small.zip" \
    -- 7zz t -bso0 -bsp0 "$A/small.zip"
fi
