#!/usr/bin/env bash
# Encrypts and decrypts big.tar with the encryption program, beside age (recipient mode, and
# passphrase mode through a pseudo-terminal when `script` is present), gpg (symmetric AES256,
# no compression) and a plain cp, and prints wall time and peak memory with the ratios
# ours / peer (best of RUNS runs), the key derivation's own time and the goals.
# Needs BENCH_BIN (the folder holding encryption) and BENCH_CORPUS (see bench/corpus.sh).
# Scratch space (about three times the size of big.tar) comes from BENCH_TMP or TMPDIR.
set -euo pipefail
: "${BENCH_BIN:?set BENCH_BIN to the folder of the built programs}"
: "${BENCH_CORPUS:?set BENCH_CORPUS to the corpus folder}"
RUNS="${RUNS:-3}"
ENC="$BENCH_BIN/encryption"
INPUT="$BENCH_CORPUS/big.tar"
[ -x "$ENC" ] || { echo "missing $ENC" >&2; exit 1; }
[ -s "$INPUT" ] || { echo "missing $INPUT" >&2; exit 1; }
for tool in age age-keygen gpg; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

WORK="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/encryption-bench.XXXXXX")"
export GNUPGHOME="$WORK/gnupg"
mkdir -m 700 "$GNUPGHOME"
cleanup() {
  gpgconf --kill gpg-agent >/dev/null 2>&1 || true  # the agent of this GNUPGHOME only
  rm -rf "$WORK"
}
trap cleanup EXIT

# A throw-away passphrase for the benchmark, kept in a file so that no tool sees it on its
# command line except ours, whose interface takes it there.
PASS="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
printf '%s' "$PASS" >"$WORK/pass"
export PASSFILE="$WORK/pass"
age-keygen -o "$WORK/age.key" 2>/dev/null
AGE_RECIPIENT="$(age-keygen -y "$WORK/age.key")"

# measure OUTVAR CMD...: runs CMD RUNS times in a fresh scratch folder ($WORK/run, the working
# folder of CMD) and stores "seconds kib" of the fastest run (peak memory: the largest seen).
# Files named keep.* in $WORK/run survive between runs (the encrypted inputs of decryption).
measure() {
  local -n result="$1"
  shift
  local best="" peak=0 t m
  for _ in $(seq "$RUNS"); do
    find "$WORK/run" -mindepth 1 -maxdepth 1 ! -name 'keep.*' -exec rm -rf {} + && sync
    (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err") ||
      { echo "failed: $*" >&2; cat "$WORK/err" >&2; exit 1; }
    read -r t m <"$WORK/time"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
    [ "$m" -gt "$peak" ] && peak="$m"
  done
  result="$best $peak"
}

# stream_peak CMD...: runs CMD once in $WORK/run and prints its peak resident memory in KiB
# after the key derivation (whose 128 MiB dominate the peak of the whole run) gave its
# memory back, sampled every few milliseconds from /proc.
stream_peak() {
  (cd "$WORK/run" && exec "$@" >/dev/null 2>&1) &
  local pid=$! top=0 peak=0 after=0 cur
  while cur=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$cur" ]; do
    [ "$cur" -gt "$top" ] && top="$cur"
    [ "$after" -eq 0 ] && [ $((cur * 4)) -lt "$top" ] && after=1
    [ "$after" -eq 1 ] && [ "$cur" -gt "$peak" ] && peak="$cur"
    sleep 0.005
  done
  wait "$pid"
  echo "$peak"
}

# keep SRC NAME: moves the output of the last run to keep.NAME for the decryption runs.
keep() { mv "$WORK/run/$1" "$WORK/run/keep.$2"; }

check_same() {
  cmp -s "$WORK/run/$1" "$INPUT" || { echo "$2: decrypted file differs from the input" >&2; exit 1; }
}

row() {  # name ours peer
  local ot om pt pm
  read -r ot om <<<"$2"
  read -r pt pm <<<"$3"
  awk -v n="$1" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%-16s %8.2f %8.2f %7.2f   %9.1f %9.1f %7.2f\n", n, ot, pt, (pt > 0 ? ot / pt : 0),
           om / 1024, pm / 1024, (pm > 0 ? om / pm : 0) }'
}

# age -p reads its passphrase from the terminal only: give it one with script(1).
age_p() {  # age_p ARGS...: runs age ARGS with the passphrase typed twice (once is enough to decrypt)
  local cmd="age"
  for a in "$@"; do cmd+=" $(printf '%q' "$a")"; done
  printf '%s\n%s\n' "$PASS" "$PASS" | script -qec "$cmd" /dev/null >/dev/null
}
export -f age_p
export PASS

mkdir "$WORK/run"
cat "$INPUT" >/dev/null  # warm the page cache for every tool alike
: >"$WORK/empty"
size_mib=$(( $(stat -c %s "$INPUT") / 1048576 ))
echo "input: big.tar, $size_mib MiB; best of $RUNS runs; $(nproc) cores"

# The key derivation alone: encrypting an empty file is the derivation plus the program's start.
measure kdf "$ENC" enc "$WORK/empty" empty.enc -p "$PASS"
measure cp_r cp "$INPUT" copy.bin

printf "%-16s %8s %8s %7s   %9s %9s %7s\n" operation "ours s" "peer s" ratio "ours MiB" "peer MiB" ratio
measure ours_enc "$ENC" enc "$INPUT" out.enc -p "$PASS"
keep out.enc ours
measure ours_dec "$ENC" dec keep.ours out.bin -p "$PASS"
check_same out.bin ours
row "enc vs cp" "$ours_enc" "$cp_r"
row "dec vs cp" "$ours_dec" "$cp_r"

measure age_enc age -r "$AGE_RECIPIENT" -o out.age "$INPUT"
keep out.age age
measure age_dec age -d -i "$WORK/age.key" -o out.bin keep.age
check_same out.bin "age -r"
row "enc vs age -r" "$ours_enc" "$age_enc"
row "dec vs age -r" "$ours_dec" "$age_dec"

if command -v script >/dev/null; then
  measure agep_enc bash -c 'age_p -p -o out.agep "$1"' _ "$INPUT"
  keep out.agep agep
  measure agep_dec bash -c 'age_p -d -o out.bin keep.agep'
  check_same out.bin "age -p"
  row "enc vs age -p" "$ours_enc" "$agep_enc"
  row "dec vs age -p" "$ours_dec" "$agep_dec"
else
  echo "age -p: skipped (script(1) not found)"
fi

GPG=(gpg --batch --yes --quiet --pinentry-mode loopback --passphrase-fd 3)
measure gpg_enc bash -c '"${@:2}" --symmetric --cipher-algo AES256 -z 0 -o out.gpg "$1" 3<"$PASSFILE"' \
  _ "$INPUT" "${GPG[@]}"
keep out.gpg gpg
measure gpg_dec bash -c '"$@" -o out.bin -d keep.gpg 3<"$PASSFILE"' _ "${GPG[@]}"
check_same out.bin gpg
row "enc vs gpg" "$ours_enc" "$gpg_enc"
row "dec vs gpg" "$ours_dec" "$gpg_dec"

enc_stream=$(stream_peak "$ENC" enc "$INPUT" out.enc -p "$PASS")
dec_stream=$(stream_peak "$ENC" dec keep.ours out.bin -p "$PASS")
rm -f "$WORK/run/out.enc" "$WORK/run/out.bin"
threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))
awk -v e="$enc_stream" -v d="$dec_stream" -v t="$threads" 'BEGIN {
  printf "ours after the key derivation: enc %.1f MiB, dec %.1f MiB peak (%d workers, %.1f MiB each at most)\n",
         e / 1024, d / 1024, t, (e > d ? e : d) / 1024 / t }'

read -r kt km <<<"$kdf"
read -r ct _ <<<"$cp_r"
echo "key derivation (encrypting an empty file): $kt s, $(awk -v m="$km" 'BEGIN { printf "%.1f", m / 1024 }') MiB peak"
goal() {  # label ours_time limit
  awk -v l="$1" -v o="$2" -v g="$3" 'BEGIN {
    printf "goal %-34s %6.2f s <= %6.2f s  %s\n", l, o, g, (o <= g ? "met" : "MISSED") }'
}
read -r et _ <<<"$ours_enc"
read -r dt _ <<<"$ours_dec"
limit=$(awk -v c="$ct" -v k="$kt" 'BEGIN { print 1.5 * c + k }')
goal "enc <= 1.5 x cp + key derivation" "$et" "$limit"
goal "dec <= 1.5 x cp + key derivation" "$dt" "$limit"
read -r at _ <<<"$age_enc"; goal "enc faster than age -r" "$et" "$at"
read -r at _ <<<"$age_dec"; goal "dec faster than age -r" "$dt" "$at"
read -r gt _ <<<"$gpg_enc"; goal "enc >= 3 x faster than gpg" "$et" "$(awk -v g="$gt" 'BEGIN { print g / 3 }')"
read -r gt _ <<<"$gpg_dec"; goal "dec >= 3 x faster than gpg" "$dt" "$(awk -v g="$gt" 'BEGIN { print g / 3 }')"
