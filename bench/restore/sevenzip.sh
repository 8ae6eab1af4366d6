#!/usr/bin/env bash
# Restores 7z archives with `compression decompress` beside `7zz x`, in turns, and prints the
# median wall time of RUNS runs (default 3) and the peak memory of each side with the ratios
# ours / 7zz. Each archive is made once from a folder of the corpus by `7zz a -t7z -mx=9`
# (kept in ARCHIVE_CACHE/7z when ARCHIVE_CACHE is set). Every restore of ours is compared with the folder.
#   SEVENZIP_DIRS  the folders of BENCH_CORPUS to archive (default "home tree": the home folder
#                  of bench/shapes.sh, two solid folders; the kernel tree, one large LZMA2
#                  folder and a small BCJ2 one)
#   CORES=N        runs both sides under taskset on the first N cores
# Needs BENCH_BIN (the folder holding compression) and BENCH_CORPUS.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
CX="$BENCH_BIN/compression"
command -v 7zz >/dev/null || { echo "missing peer tool 7zz" >&2; exit 1; }
PIN=()
[ -z "${CORES:-}" ] || PIN=(taskset -c "0-$((CORES - 1))")
WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/7z-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
A="${ARCHIVE_CACHE:+$ARCHIVE_CACHE/7z}"
A="${A:-$WORK}"
mkdir -p "$A"

run_once() {
  rm -rf "$WORK/run" && mkdir "$WORK/run" && sync
  (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "${PIN[@]}" "$@" >/dev/null 2>&1)
  cat "$WORK/time"
}
median() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m }'
}

echo "median of $RUNS runs; $(nproc) cores${CORES:+, pinned to $CORES}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %8s %8s %7s   %9s %9s %7s\n" archive "ours s" "7zz s" ratio "ours MiB" "7zz MiB" ratio
for dir in ${SEVENZIP_DIRS:-home tree}; do
  [ -d "$BENCH_CORPUS/$dir" ] || { echo "missing $BENCH_CORPUS/$dir" >&2; exit 1; }
  archive="$A/$dir.7z"
  [ -s "$archive" ] || (cd "$BENCH_CORPUS" && 7zz a -t7z -mx=9 -bso0 -bsp0 "$archive" "$dir")
  cat "$archive" >/dev/null
  : >"$WORK/ours" && : >"$WORK/peer"
  for _ in $(seq "$RUNS"); do
    run_once "$CX" decompress "$archive" --out . >>"$WORK/ours"
    diff -r -q "$BENCH_CORPUS/$dir" "$WORK/run/$dir" >/dev/null || { echo "$dir: the restored tree differs" >&2; exit 1; }
    run_once 7zz x -y -bso0 -bsp0 "$archive" >>"$WORK/peer"
  done
  read -r ot om <<<"$(median "$WORK/ours")"
  read -r pt pm <<<"$(median "$WORK/peer")"
  awk -v n="$dir.7z" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-12s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, ot, pt, ot / pt, om / 1024, pm / 1024, om / pm }'
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
