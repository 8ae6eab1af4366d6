#!/usr/bin/env bash
# Opening an archive of 78,000 members in the window's Extract tab beside listing it with 7-Zip
# (`7zz l`) and, where it is installed, opening it in KDE Ark: the time until the rows are shown,
# the longest the window stood still meanwhile (it must not: the archive is read on a thread of
# its own), and peak memory. Ark tells no end of its listing: its time is when it last used the
# processor before 1.5 s of rest.
# Usage: bench/browser/run.sh [BUILD_DIR]   (default: build-release, built in Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${1:-build-release}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target bench_browser velkor -j "${JOBS:-$(nproc)}" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# 78,000 small files in 780 folders of 100.
python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(780):
    folder = os.path.join(root, "tree", f"d{d:03}")
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, f"f{f:03}.txt"), "w") as out:
            out.write(f"file {d}/{f}\n")
PY
(cd "$work/tree" && 7zz a -tzip -bd -bb0 "$work/tree.zip" tree >/dev/null)
echo "archive: $(du -h "$work/tree.zip" | cut -f1), $(7zz l -ba "$work/tree.zip" | wc -l) entries, $(nproc) cores"
peak() { /usr/bin/time -f "%e s %M KiB" "$@" 2>&1 >/dev/null | tail -1; }
ark_time() {
  python3 - "$1" <<'PY'
import os, subprocess, sys, time
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
start = time.monotonic()
p = subprocess.Popen(["ark", sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
last_cpu, last_busy = 0, start
while True:
    time.sleep(0.01)
    try:
        f = open(f"/proc/{p.pid}/stat").read().split()
    except FileNotFoundError:
        break
    cpu = int(f[13]) + int(f[14])
    now = time.monotonic()
    if cpu != last_cpu:
        last_cpu, last_busy = cpu, now
    elif now - last_busy > 1.5:
        break
hwm = [l for l in open(f"/proc/{p.pid}/status") if l.startswith("VmHWM")][0].split()[1]
p.kill()
print(f"busy until {last_busy - start:.3f} s, peak {hwm} KiB")
PY
}
for i in 1 2 3; do
  echo "window:  $("$dir/bin/bench_browser" "$work/tree.zip")"
  echo "7zz l:   $(peak 7zz l "$work/tree.zip")"
  if command -v ark >/dev/null; then echo "ark:     $(ark_time "$work/tree.zip")"; fi
done
