#!/usr/bin/env bash
# Restores archives of the corpus with `compression decompress`, beside the peer tools a user
# would pick instead, and prints wall time (median of RUNS runs, taken in turns with the peer)
# and peak memory with the ratios ours / peer:
#   TREE/ as .zip            beside unzip -q, 7zz x and bsdtar -x
#   TREE/ as .tqh and .tq    beside zstd -d | tar -x of a tar at the same level
#   TREE/ as .tq.zip         beside zstd -d | tar -x of a tar at the nested mode's level
#   big256.bin as .tq        beside zstd -d of a file at the same level
#   home/ and tree/ as .7z   beside 7zz x (bench/restore/sevenzip.sh)
# ROWS picks the archives (default "zip tqh tq tqzip big 7z").
# TREE is tree-small (default) or tree. With BASE_BIN set to the folder of an older compression
# program, that program makes its own archives and restores them in the same turns (figures
# before and after a change). Needs BENCH_BIN (the folder holding compression) and
# BENCH_CORPUS (see bench/corpus.sh). Scratch space (about 1 GiB, 6 GiB with the big tree)
# comes from BENCH_TMP or TMPDIR; ARCHIVE_CACHE keeps the archives between runs.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
CX="$BENCH_BIN/compression"
BASE="${BASE_BIN:+$BASE_BIN/compression}"
NAME="${TREE:-tree-small}"
TREE="$BENCH_CORPUS/$NAME"
BIG="$BENCH_CORPUS/big256.bin"
[ -x "$CX" ] || { echo "missing $CX" >&2; exit 1; }
[ -d "$TREE" ] || { echo "missing $TREE" >&2; exit 1; }
[ -s "$BIG" ] || { echo "missing $BIG" >&2; exit 1; }
for tool in unzip 7zz bsdtar zstd tar; do
  command -v "$tool" >/dev/null || { echo "missing peer tool $tool" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/restore-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# The archives: in the scratch folder, or kept between runs in ARCHIVE_CACHE (a folder per
# TREE; empty it when the programs change). The peers' archives depend on the corpus alone.
if [ -n "${ARCHIVE_CACHE:-}" ]; then
  A="$ARCHIVE_CACHE/$NAME/ours"
  B="$ARCHIVE_CACHE/$NAME/base"
else
  A="$WORK/archives"
  B="$WORK/base-archives"
fi
mkdir -p "$A" "$B"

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
    printf "%-18s %-16s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, p, ot, pt,
           (pt > 0 ? ot / pt : 0), om / 1024, pm / 1024, (pm > 0 ? om / pm : 0) }'
}

# compare NAME PEER-NAME CHECK ARCHIVE -- PEER...: restores ARCHIVE (a name in the archive
# folder) with ours and runs the peer in turns, RUNS times each, runs CHECK after each of ours
# (in the scratch folder), and prints a row; with BASE, the older program restores its own
# archive of the same name in the same turns, on a row of its own.
compare() {
  local name="$1" peer_name="$2" check="$3" archive="$4"
  shift 5
  : >"$WORK/ours" && : >"$WORK/peer" && : >"$WORK/base"
  for _ in $(seq "$RUNS"); do
    if [ -n "$BASE" ]; then
      run_once "$BASE" decompress "$B/$archive" --out . >>"$WORK/base"
      (cd "$WORK/run" && eval "$check") || { echo "$name: the older restore differs" >&2; exit 1; }
    fi
    run_once "$CX" decompress "$A/$archive" --out . >>"$WORK/ours"
    (cd "$WORK/run" && eval "$check") || { echo "$name: the restored result differs" >&2; exit 1; }
    run_once "$@" >>"$WORK/peer"
  done
  row "$name" "$peer_name" "$(median "$WORK/ours")" "$(median "$WORK/peer")"
  [ -z "$BASE" ] || row "  before" "$peer_name" "$(median "$WORK/base")" "$(median "$WORK/peer")"
}

# The archives, made once: ours by the compression program, the peers' by their own tools.
echo "preparing archives ($NAME: $(find "$TREE" -type f | wc -l) files," \
  "$(du -sm "$TREE" | cut -f1) MiB; big256.bin: 256 MiB)"
# prepare OUT CMD...: runs CMD in the corpus folder unless OUT is already there.
prepare() {
  local out="$1"
  shift
  [ -s "$out" ] || (cd "$BENCH_CORPUS" && "$@" >/dev/null)
}
for program in "$CX" $BASE; do
  out="$A"
  [ "$program" = "$CX" ] || out="$B"
  for mode in zip tqh tq tq.zip; do
    prepare "$out/tree.$mode" "$program" "${mode/tq.zip/tqzip}" "$NAME" --out "$out/tree.$mode"
  done
  prepare "$out/big256.bin.tq" "$program" tq big256.bin --out "$out/big256.bin.tq"
done
for level in 22 14 10; do
  prepare "$A/tree-$level.tar.zst" sh -c \
    "tar -cf - '$NAME' | zstd -q -T0 --ultra -$level -o '$A/tree-$level.tar.zst'"
done
prepare "$A/big256.bin.zst" zstd -q -T0 -14 big256.bin -o "$A/big256.bin.zst"
cat "$A"/* >/dev/null  # warm the page cache for both sides alike

# same_tree SOURCE COPY: COPY holds the files of SOURCE, byte for byte. Folder archives take
# the files below a folder without following links to folders, so what is only in SOURCE must
# hold no file reached that way (a link to a folder, a folder of such links, an empty folder).
same_tree() {
  local line p
  { diff -r -q "$1" "$2" 2>&1 || true; } | while IFS= read -r line; do
    case "$line" in
      "Only in $1"*)
        p="${line#Only in }"
        p="${p%%: *}/${p#*: }"
        [ -z "$(find "$p" -type f -print -quit)" ] || return 1 ;;
      *) return 1 ;;
    esac
  done
}
ROWS=" ${ROWS:-zip tqh tq tqzip big 7z} "
wanted() { [[ "$ROWS" == *" $1 "* ]]; }
TREE_OK='same_tree "$TREE" "$NAME"'
BIG_OK='cmp -s "$BIG" big256.bin'
echo "median of $RUNS runs; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
ls -l "$A" "$B" | awk 'NF > 5 { print "  " $5, $NF }'
printf "%-18s %-16s %8s %8s %7s   %9s %9s %7s\n" archive peer "ours s" "peer s" ratio \
  "ours MiB" "peer MiB" ratio
wanted zip && compare "$NAME .zip" "unzip -q" "$TREE_OK" tree.zip -- unzip -q "$A/tree.zip"
wanted zip && compare "$NAME .zip" "7zz x" "$TREE_OK" tree.zip -- 7zz x -y -bso0 -bsp0 "$A/tree.zip"
wanted zip && compare "$NAME .zip" "bsdtar -x" "$TREE_OK" tree.zip -- bsdtar -xf "$A/tree.zip"
wanted tqh && compare "$NAME .tqh" "zstd -d | tar" "$TREE_OK" tree.tqh \
  -- sh -c "zstd -dc '$A/tree-22.tar.zst' | tar -xf -"
wanted tq && compare "$NAME .tq" "zstd -d | tar" "$TREE_OK" tree.tq \
  -- sh -c "zstd -dc '$A/tree-14.tar.zst' | tar -xf -"
wanted tqzip && compare "$NAME .tq.zip" "zstd -d | tar" "$TREE_OK" tree.tq.zip \
  -- sh -c "zstd -dc '$A/tree-10.tar.zst' | tar -xf -"
wanted big && compare "big256 .tq" "zstd -d" "$BIG_OK" big256.bin.tq -- zstd -d -q "$A/big256.bin.zst" -o big256.bin
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
wanted 7z && "$(dirname "$0")/sevenzip.sh"
