#!/usr/bin/env bash
# The Debian package, made with CPack from an already built folder: its dependencies (found by
# dpkg-shlibdeps), its files, lintian (no errors), the menu entry and the AppStream file
# validated, the man pages read by man -l, every program in it started with -h from an unpacked
# copy (only velkor and the window on the PATH, the drivers under libexec); then the window
# itself from there, which must find its icon and theme, and a second start that hands its
# paths to it.
# Usage: package_test.sh BUILD_DIR [CPACK]
set -euo pipefail
build="$(cd "$1" && pwd)"
cpack="${2:-cpack}"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && "$cpack" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one .deb: ${debs[*]}"
deb="${debs[0]}"

depends="$(dpkg-deb --field "$deb" Depends)"
# libzstd is linked statically (the compression runs its jobs through functions that only its
# static library holds), so it is not among them.
for lib in libc6 libqt6widgets6 libqt6network6 libzip libssl; do
  grep -qE "(^|, )$lib[0-9a-z.-]* " <<<"$depends" || fail "Depends has no $lib: $depends"
done

root="$work/root"
dpkg -x "$deb" "$root"
[ "$(cd "$root" && ls -A)" = "usr" ] || fail "files outside /usr: $(cd "$root" && ls -A)"
for f in bin/velkor-compression bin/velkor \
         libexec/velkor-compression/compression libexec/velkor-compression/encryption \
         libexec/velkor-compression/splitmerge \
         share/man/man1/velkor.1.gz share/man/man1/velkor-compression.1.gz \
         share/bash-completion/completions/velkor \
         share/velkor-compression/themes/flatly.qss share/velkor-compression/themes/flatly-dark.qss \
         share/velkor-compression/icons/app_icon.ico \
         share/applications/org.velkor.compression.desktop \
         share/metainfo/org.velkor.compression.metainfo.xml \
         share/mime/packages/velkor-compression.xml \
         share/kio/servicemenus/velkor-compression-dolphin.desktop \
         share/kio/servicemenus/velkor-compression-dolphin-extract.desktop \
         share/nemo/actions/velkor-compress.nemo_action share/nemo/actions/velkor-extract-here.nemo_action \
         share/nemo/actions/velkor-extract-to-folder.nemo_action \
         share/file-manager/actions/velkor-compress.caja.desktop \
         share/file-manager/actions/velkor-extract-here.caja.desktop \
         share/file-manager/actions/velkor-extract-to-folder.caja.desktop \
         share/icons/hicolor/scalable/apps/velkor-compression.svg \
         share/doc/velkor-compression/copyright share/doc/velkor-compression/changelog.gz; do
  [ -f "$root/usr/$f" ] || fail "missing /usr/$f"
done
pngs=0
for png in "$root"/usr/share/icons/hicolor/*x*/apps/velkor-compression.png; do
  size="$(basename "$(dirname "$(dirname "$png")")")"
  file -b "$png" | grep -q "^PNG image data, ${size%x*} x ${size#*x}," ||
    fail "$png is not $size: $(file -b "$png")"
  pngs=$((pngs + 1))
done
[ "$pngs" -ge 8 ] || fail "only $pngs icon sizes"

[ "$(cd "$root/usr/bin" && ls)" = "$(printf 'velkor\nvelkor-compression')" ] ||
  fail "on the PATH: $(cd "$root/usr/bin" && ls | tr '\n' ' ')"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man -l $(basename "$page"): $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "man -l $(basename "$page") shows no NAME"
done
out="$("$root/usr/bin/velkor" --version)" || fail "velkor --version: $out"
grep -q "^zstd " <<<"$out" || fail "velkor --version printed: $out"
# The installed velkor does a round trip, nothing on standard output but what was asked.
mkdir -p "$work/trip"
seq 1 50000 >"$work/trip/notes.txt"
out="$(cd "$work/trip" && "$root/usr/bin/velkor" compress notes.txt && rm notes.txt &&
       "$root/usr/bin/velkor" extract notes.txt.tq && "$root/usr/bin/velkor" list notes.txt.tq)" ||
  fail "installed velkor round trip: $out"
cmp -s "$work/trip/notes.txt" <(seq 1 50000) || fail "installed velkor restored other bytes"
grep -q "notes.txt" <<<"$out" || fail "velkor list printed: $out"

# Help needs no display, so none is given.
for p in "$root"/usr/bin/* "$root"/usr/libexec/velkor-compression/*; do
  out="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$p" -h 2>&1)" ||
    fail "$(basename "$p") -h: $out"
  grep -q "Usage: $(basename "$p")" <<<"$out" || fail "$(basename "$p") -h printed: $out"
done

# The installed window: a missing icon would be reported on its standard output.
mkdir -p "$work/tmp" "$work/home"
socket="$work/tmp/velkor-compression-$(id -u)"
run() { env TMPDIR="$work/tmp" HOME="$work/home" QT_QPA_PLATFORM=offscreen "$@"; }
# exec, so that $! is the window itself and not a shell around it.
(exec env TMPDIR="$work/tmp" HOME="$work/home" QT_QPA_PLATFORM=offscreen \
   "$root/usr/bin/velkor-compression" >"$work/window.out" 2>"$work/window.err") &
pid=$!
for _ in $(seq 600); do
  [ -S "$socket" ] || ! kill -0 "$pid" 2>/dev/null && break
  sleep 0.05
done
[ -S "$socket" ] || fail "the installed window did not start: $(cat "$work/window.err")"
out="$(run timeout 60 "$root/usr/bin/velkor-compression" "$work/a.tqh" "$work/notes.txt" 2>"$work/second.err")" ||
  fail "the second start did not hand over: $out $(cat "$work/second.err")"
[ -z "$out" ] || fail "the second start printed: $out"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the window ended with $status: $(cat "$work/window.err")"
[ "$(cat "$work/window.out")" = "Shutting down..." ] ||
  fail "the installed window printed: $(cat "$work/window.out")"

desktop="$root/usr/share/applications/org.velkor.compression.desktop"
out="$(desktop-file-validate "$desktop" 2>&1)" && [ -z "$out" ] || fail "desktop-file-validate: $out"
out="$(appstreamcli validate --no-net "$root/usr/share/metainfo/org.velkor.compression.metainfo.xml" 2>&1)" ||
  fail "appstreamcli validate: $out"

lintian_out="$(lintian --fail-on error "$deb" 2>&1)" || fail "lintian: $lintian_out"
lintian_out="$(grep -v 'root privileges' <<<"$lintian_out" || true)"
# Every program on the PATH has its man page.
! grep -q 'no-manual-page' <<<"$lintian_out" || fail "lintian: $lintian_out"
# Hardened as Debian's own packages are, with a machine-readable copyright file: not even an
# informational tag about either.
info_tags="$(lintian -I "$deb" 2>&1 | grep -E ': (hardening-|copyright|mismatched-override)' || true)"
[ -z "$info_tags" ] || fail "lintian: $info_tags"

echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(dpkg-deb --field "$deb" Installed-Size) KiB," \
     "$(dpkg-deb -c "$deb" | grep -vc '^d') files"
echo "Depends: $depends"
echo "lintian: ${lintian_out:-no tags}"
