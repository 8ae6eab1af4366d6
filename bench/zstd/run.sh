#!/usr/bin/env bash
# Zstandard-mode files beside the zstd command line, on cuts of the kernel tarball (see
# bench/corpus.sh). Each row is one level on one input (ROWS, "level:file" pairs; default:
# level 22 on the first 16, 64 and 256 MiB and 1 GiB, then levels 19, 14 and 10 on 256 MiB),
# compressed by ours (compress_zstd_file) and by `zstd -T0` at the same level (--ultra for 22),
# in turns, RUNS times each (median time, largest memory). Prints wall time, size and peak
# memory with the ratios ours / zstd, and the restore (decompress_zstd_file) beside `zstd -d`.
# With BASE_BIN set to the folder of an older bench_zstd, that build is measured in the same
# turns, so that one run gives the figures before and after a change beside the same peer.
# For the two-core table run the whole script under `taskset -c 0,1` (CORES=2 scripts/bench).
# Needs BENCH_BIN (bench_zstd) and BENCH_CORPUS; scratch space from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder holding bench_zstd}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-1}"
ROWS="${ROWS:-22:big16.bin 22:big64.bin 22:big256.bin 22:big1g.bin 19:big256.bin 14:big256.bin 10:big256.bin}"
DRIVER="$BENCH_BIN/bench_zstd"
BASE="${BASE_BIN:+$BASE_BIN/bench_zstd}"
[ -x "$DRIVER" ] || { echo "missing $DRIVER" >&2; exit 1; }
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "missing $BASE" >&2; exit 1; }
WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/bench-zstd-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# once OUT CMD...: runs CMD and prints "seconds peak_KiB bytes_of_OUT".
once() {
  local out="$1"
  shift
  rm -f "$out"
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null
  echo "$(cat "$WORK/time") $(stat -c %s "$out")"
}
# summary FILE: the median time, the largest memory and the last size of the runs in FILE.
summary() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2; s = $3 }
    END { printf "%s %s %s\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), m, s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f", a / b }'; }

echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg); median of $RUNS run(s)"
echo "memory budget of the plan: $("$DRIVER" plan 22 "$BENCH_CORPUS/big64.bin" | sed 's/.*budget_MiB=//') MiB"
printf '%-14s | %-44s | %8s %11s %6s | %8s %11s %6s | %-19s | %s\n' row "our plan" "ours s" \
  "ours bytes" "MiB" "zstd s" "zstd bytes" "MiB" "time size memory" "restore ours/zstd -d"
for row in $ROWS; do
  level="${row%%:*}"
  name="${row#*:}"
  in="$BENCH_CORPUS/$name"
  [ -s "$in" ] || { echo "missing $in (bench/corpus.sh)" >&2; exit 1; }
  ultra=()
  [ "$level" -gt 19 ] && ultra=(--ultra)
  cat "$in" >/dev/null  # warm the page cache for every contender alike
  plan="$("$DRIVER" plan "$level" "$in" | sed 's/ estimate_MiB.*//; s/_log=/=/g; s/overlap/ov/; s/window/w/; s/chain/c/; s/hash/h/; s/target_length/tl/')"
  : >"$WORK/ours" && : >"$WORK/peer" && : >"$WORK/base"
  for _ in $(seq "$RUNS"); do
    [ -z "$BASE" ] || once "$WORK/base.tq" "$BASE" compress "$level" "$in" "$WORK/base.tq" >>"$WORK/base"
    once "$WORK/peer.zst" zstd -q -f "${ultra[@]}" "-$level" -T0 "$in" -o "$WORK/peer.zst" >>"$WORK/peer"
    once "$WORK/ours.tq" "$DRIVER" compress "$level" "$in" "$WORK/ours.tq" >>"$WORK/ours"
  done
  read -r o_t o_m o_s < <(summary "$WORK/ours")
  read -r p_t p_m p_s < <(summary "$WORK/peer")

  mkdir -p "$WORK/restored"
  read -r r_t _ _ < <(once "$WORK/restored/$name" "$DRIVER" decompress "$WORK/ours.tq" "$WORK/restored/$name")
  read -r d_t _ _ < <(once "$WORK/zstd-d.out" zstd -q -d -f "$WORK/peer.zst" -o "$WORK/zstd-d.out")
  check="ok"
  cmp -s "$in" "$WORK/restored/$name" || check="MISMATCH"
  rm -rf "$WORK/restored" "$WORK/zstd-d.out"

  printf '%-14s | %-44s | %8s %11s %6s | %8s %11s %6s | %-19s | %s\n' "$level $name" "$plan" \
    "$o_t" "$o_s" "$((o_m / 1024))" "$p_t" "$p_s" "$((p_m / 1024))" \
    "$(ratio "$o_t" "$p_t") $(ratio "$o_s" "$p_s") $(ratio "$o_m" "$p_m")" \
    "$r_t/$d_t $(ratio "$r_t" "$d_t") $check"
  if [ -n "$BASE" ]; then
    read -r b_t b_m b_s < <(summary "$WORK/base")
    printf '%-14s | %-44s | %8s %11s %6s | %8s %11s %6s | %-19s |\n' "" "before" "$b_t" "$b_s" \
      "$((b_m / 1024))" "" "" "" "$(ratio "$b_t" "$p_t") $(ratio "$b_s" "$p_s") $(ratio "$b_m" "$p_m")"
  fi
  rm -f "$WORK"/*.tq "$WORK"/*.zst
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
