#!/usr/bin/env bash
# ZIP containers beside Info-ZIP, 7-Zip and pigz, on the corpus (see bench/corpus.sh):
#   - "zip" mode of the folders in TREES (default tree-small; TREES="tree-small tree" adds the
#     1.3 GB tree) beside `zip -9 -r` and `7zz a -tzip -mx=9 -mmt=on`, with all cores and with
#     two (taskset -c 0,1; TWO_CORES picks two others);
#   - "zip" mode of big256.bin beside `zip -9` and `pigz -9 -K`;
#   - folders in the Zstandard and nested modes (ZROWS, "mode:folder" pairs; default "tqh" and
#     "tqzip" of tree-small and "tqm" of tree) beside `tar | zstd -T0` at the same level, ours
#     and the peer in turns (ZRUNS each); with BASE_BIN set to the folder of an older bench_zip,
#     that build runs in the same turns (figures before and after a change);
#   - a ZIP64 archive of a sparse file larger than 4 GiB, checked with `unzip -t` and `7zz t`.
# PARTS picks the sections (default "trees zstd big zip64").
# Prints, per row, wall time (median of RUNS), archive size and peak memory, each with the ratio
# ours / peer. Every archive of ours is checked with `unzip -t` (and the ZIP64 one with `7zz t`).
# Needs BENCH_BIN (the folder holding bench_zip) and BENCH_CORPUS. Scratch space comes from
# BENCH_TMP or TMPDIR (about 1.5 GB with the big tree).
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder holding bench_zip}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
ZRUNS="${ZRUNS:-1}"  # runs of the slow Zstandard rows
TWO_CORES="${TWO_CORES:-0,1}"  # the cores of the two-core rows
ZROWS="${ZROWS:-tqh:tree-small tqzip:tree-small tqm:tree}"
PARTS="${PARTS:-trees zstd big zip64}"  # the sections to run, in this order
has_part() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
TREES="${TREES:-tree-small}"
has_part trees || TREES=""
has_part zstd || ZROWS=""
BASE="${BASE_BIN:+$BASE_BIN/bench_zip}"
DRIVER="$BENCH_BIN/bench_zip"
BIG="$BENCH_CORPUS/big256.bin"
[ -x "$DRIVER" ] || { echo "missing $DRIVER" >&2; exit 1; }
[ -s "$BIG" ] || { echo "missing $BIG" >&2; exit 1; }
for tool in zip unzip 7zz pigz zstd taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/zip-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# once OUT CMD...: runs CMD in the corpus folder with a fresh OUT, prints "seconds KiB bytes".
once() {
  local out="$1"
  shift
  rm -f "$out"
  (cd "$BENCH_CORPUS" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err") ||
    { cat "$WORK/err" >&2; exit 1; }
  echo "$(cat "$WORK/time") $(stat -c %s "$out")"
}

# summary FILE: the median time, the largest peak memory and the last size of the runs in FILE.
summary() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2; s = $3 }
    END { printf "%s %s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m, s }'
}

# measure OUT CMD...: RUNS runs; the median time, the largest peak memory, the last size.
measure() {
  local out="$1"
  shift
  : >"$WORK/runs"
  for _ in $(seq "$RUNS"); do once "$out" "$@" >>"$WORK/runs"; done
  sort -n "$WORK/runs" | awk '{ t[NR] = $1; if ($2 > m) m = $2; s = $3 }
    END { printf "%s %s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m, s }'
}

header() {
  printf '%-34s %8s %8s %6s  %11s %11s %6s  %8s %8s %6s\n' operation "ours s" "peer s" ratio \
    "ours bytes" "peer bytes" ratio "ours MiB" "peer MiB" ratio
}

row() {  # name "t kib bytes" (ours) "t kib bytes" (peer)
  local ot om os pt pm ps
  read -r ot om os <<<"$2"
  read -r pt pm ps <<<"$3"
  awk -v n="$1" -v ot="$ot" -v om="$om" -v os="$os" -v pt="$pt" -v pm="$pm" -v ps="$ps" 'BEGIN {
    printf "%-34s %8.2f %8.2f %6.3f  %11d %11d %6.3f  %8.1f %8.1f %6.2f\n", n, ot, pt,
      (pt > 0 ? ot / pt : 0), os, ps, (ps > 0 ? os / ps : 0), om / 1024, pm / 1024,
      (pm > 0 ? om / pm : 0) }'
}

check_zip() {  # archive [7zz too]
  unzip -tqq "$1" >/dev/null || { echo "unzip -t rejects $1" >&2; exit 1; }
  if [ "${2:-}" = 7zz ]; then 7zz t -bd "$1" >/dev/null || { echo "7zz t rejects $1" >&2; exit 1; }; fi
}

echo "machine: $(nproc) cores; median of $RUNS runs; ratios are ours / peer"
header

for tree in $TREES; do
  [ -d "$BENCH_CORPUS/$tree" ] || { echo "missing $BENCH_CORPUS/$tree" >&2; exit 1; }
  tar -cf - -C "$BENCH_CORPUS" "$tree" | cat >/dev/null  # warm the page cache alike
  files=$(find "$BENCH_CORPUS/$tree" -type f | wc -l)
  echo "-- $tree/: $(du -sm "$BENCH_CORPUS/$tree" | cut -f1) MiB in $files files"

  ours=$(measure "$WORK/ours.zip" "$DRIVER" zip "$tree" "$WORK/ours.zip")
  check_zip "$WORK/ours.zip"
  ours2=$(measure "$WORK/ours2.zip" taskset -c "$TWO_CORES" "$DRIVER" zip "$tree" "$WORK/ours2.zip")
  cmp -s "$WORK/ours.zip" "$WORK/ours2.zip" || { echo "archive depends on the cores" >&2; exit 1; }
  zip9=$(measure "$WORK/zip9.zip" zip -9 -r -q "$WORK/zip9.zip" "$tree")
  sevenz=$(measure "$WORK/7z.zip" 7zz a -tzip -mx=9 -mmt=on -bd "$WORK/7z.zip" "$tree")
  row "zip $tree vs zip -9 -r" "$ours" "$zip9"
  row "zip $tree vs 7zz -mx=9 -mmt=on" "$ours" "$sevenz"
  row "zip $tree, 2 cores vs zip -9 -r" "$ours2" "$zip9"
  rm -f "$WORK"/*.zip

done

# The Zstandard rows: ours, the peer (and the older build) in turns.
for zrow in $ZROWS; do
  mode="${zrow%%:*}"
  tree="${zrow#*:}"
  case "$mode" in
    tqh) level=22 ;; tqm) level=19 ;; tq) level=14 ;; tqzip) level=10 ;;
    *) echo "unknown mode in ZROWS: $mode" >&2; exit 1 ;;
  esac
  ext=".$mode"
  [ "$mode" = tqzip ] && ext=".tq.zip"
  [ -d "$BENCH_CORPUS/$tree" ] || { echo "missing $BENCH_CORPUS/$tree" >&2; exit 1; }
  tar -cf - -C "$BENCH_CORPUS" "$tree" | cat >/dev/null
  echo "-- $mode $tree/ beside tar | zstd -$level -T0 (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  : >"$WORK/z.ours" && : >"$WORK/z.peer" && : >"$WORK/z.base"
  for _ in $(seq "$ZRUNS"); do
    [ -z "$BASE" ] || once "$WORK/base$ext" "$BASE" "$mode" "$tree" "$WORK/base$ext" >>"$WORK/z.base"
    once "$WORK/peer.tar.zst" sh -c \
      "tar -cf - '$tree' | zstd -q --ultra -$level -T0 -o '$WORK/peer.tar.zst'" >>"$WORK/z.peer"
    once "$WORK/ours$ext" "$DRIVER" "$mode" "$tree" "$WORK/ours$ext" >>"$WORK/z.ours"
  done
  [ "$mode" = tqzip ] && check_zip "$WORK/ours$ext"
  row "$mode $tree vs tar | zstd -$level" "$(summary "$WORK/z.ours")" "$(summary "$WORK/z.peer")"
  [ -z "$BASE" ] || row "  before" "$(summary "$WORK/z.base")" "$(summary "$WORK/z.peer")"
  rm -f "$WORK"/ours.* "$WORK"/peer.* "$WORK"/base.*
done

has_part big || has_part zip64 || exit 0
if has_part big; then
cat "$BIG" >/dev/null
echo "-- big256.bin: $(($(stat -c %s "$BIG") / 1048576)) MiB, one member"
ours=$(measure "$WORK/ours.zip" "$DRIVER" zip big256.bin "$WORK/ours.zip")
check_zip "$WORK/ours.zip"
ours2=$(measure "$WORK/ours2.zip" taskset -c "$TWO_CORES" "$DRIVER" zip big256.bin "$WORK/ours2.zip")
zip9=$(measure "$WORK/zip9.zip" zip -9 -q "$WORK/zip9.zip" big256.bin)
pigz=$(measure "$WORK/pigz.zip" sh -c "pigz -9 -K -c big256.bin > '$WORK/pigz.zip'")
pigz2=$(measure "$WORK/pigz2.zip" sh -c "pigz -9 -K -p 2 -c big256.bin > '$WORK/pigz2.zip'")
row "zip big256.bin vs zip -9" "$ours" "$zip9"
row "zip big256.bin vs pigz -9 -K" "$ours" "$pigz"
row "zip big256.bin, 2 cores vs pigz -p 2" "$ours2" "$pigz2"
rm -f "$WORK"/*.zip
fi
has_part zip64 || exit 0

# ZIP64: a sparse file of zeros beyond 4 GiB; its member needs the 64-bit sizes.
mkdir "$WORK/sparse"
truncate -s 4500M "$WORK/sparse/huge.bin"
echo "-- huge.bin: 4500 MiB sparse (ZIP64)"
# Reading a hole fills the page cache with zeroed pages: read it once first, so that neither
# side pays for that alone.
cat "$WORK/sparse/huge.bin" >/dev/null
ours=$(RUNS=1 measure "$WORK/huge.zip" "$DRIVER" zip "$WORK/sparse/huge.bin" "$WORK/huge.zip")
check_zip "$WORK/huge.zip" 7zz
peer=$(RUNS=1 measure "$WORK/pigz.zip" sh -c "pigz -9 -K -c '$WORK/sparse/huge.bin' > '$WORK/pigz.zip'")
row "zip huge.bin vs pigz -9 -K" "$ours" "$peer"
echo "huge.zip passes unzip -t and 7zz t"
