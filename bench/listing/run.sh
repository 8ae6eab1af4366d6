#!/usr/bin/env bash
# Memory of list and test on a ZIP archive of many small members: velkor list and test, and the
# engine's driver (compression list), beside unzip -l and unzip -tq, on an archive of MEMBERS
# (1,000,000 by default) stored members of a few bytes each, made here with python3's zipfile
# (some 120 MB for a million). Prints the wall time (median of RUNS runs, taken in turns) and
# the peak memory of each, and the peak per member beyond the first run's baseline (an archive
# of one member), which should stay near 100 bytes plus the names.
# Needs BENCH_BIN (the folder holding velkor and compression). Scratch space comes from
# BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
MEMBERS="${MEMBERS:-1000000}"
RUNS="${RUNS:-3}"
VELKOR="$BENCH_BIN/velkor"
DRIVER="$BENCH_BIN/compression"
for p in "$VELKOR" "$DRIVER"; do [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }; done
command -v python3 >/dev/null || { echo "python3 is needed to make the archive" >&2; exit 1; }

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/velkor-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

make_zip() {  # path count
  python3 - "$1" "$2" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED, allowZip64=True) as z:
    for i in range(n):
        info = zipfile.ZipInfo('d%03d/file%07d.txt' % (i // 10000, i), (2020, 1, 1, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        info.create_system = 3
        z.writestr(info, b'x%d\n' % i)
PY
}
make_zip "$WORK/one.zip" 1
make_zip "$WORK/many.zip" "$MEMBERS"
names=$(python3 -c "import sys; n=int(sys.argv[1]); print(sum(len('d%03d/file%07d.txt' % (i // 10000, i)) for i in range(n)))" "$MEMBERS")

# once CMD...: "seconds kib" of one run.
once() { /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1 || true; cat "$WORK/time"; }

declare -A rows=(
  ["velkor list"]="$VELKOR list"
  ["velkor test"]="$VELKOR test"
  ["compression list"]="$DRIVER list"
  ["unzip -l"]="unzip -l"
  ["unzip -tq"]="unzip -tq"
)
order=("velkor list" "velkor test" "compression list" "unzip -l" "unzip -tq")
printf '%s members, %s bytes of names; load: %s\n' "$MEMBERS" "$names" "$(uptime | sed 's/.*load/load/')"
printf '%-18s %8s %10s %12s\n' "row" "wall s" "peak MiB" "B/member"
for name in "${order[@]}"; do
  command -v ${rows[$name]%% *} >/dev/null || continue
  base=$(once ${rows[$name]} "$WORK/one.zip" | awk '{ print $2 }')
  : > "$WORK/runs"
  for _ in $(seq "$RUNS"); do once ${rows[$name]} "$WORK/many.zip" >> "$WORK/runs"; done
  sort -n -k1,1 "$WORK/runs" | awk -v n="$name" -v b="$base" -v m="$MEMBERS" '
    { t[NR] = $1; if ($2 > peak) peak = $2 }
    END { printf "%-18s %8.2f %10.1f %12.1f\n", n, t[int((NR + 1) / 2)], peak / 1024, (peak - b) * 1024 / m }'
done
