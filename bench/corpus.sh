#!/usr/bin/env bash
# Builds the benchmark corpus from Debian's linux-source-6.1 package, plus one incompressible
# file. Usage: bench/corpus.sh OUTDIR. Rebuilds only what is missing.
#   tree/          the kernel source tree (~1.3 GB, ~80k files)
#   tree-small/    a few subfolders of tree/ (~130 MB)
#   big.tar        the package's tarball, decompressed (~1.3 GB)
#   big256.bin     the first 256 MiB of big.tar; big16.bin, big64.bin and big1g.bin the first
#                  16 MiB, 64 MiB and 1 GiB
#   random256.bin  256 MiB from /dev/urandom
set -euo pipefail
OUT="$1"
mkdir -p "$OUT"
cd "$OUT"
if ! dpkg-query -W -f='${Status}' linux-source-6.1 2>/dev/null | grep -q "install ok installed"; then
  apt-get install -y -qq linux-source-6.1 >/dev/null || { apt-get update -qq && apt-get install -y -qq linux-source-6.1 >/dev/null; }
fi
SRC_TXZ="$(dpkg -L linux-source-6.1 | grep -E '/linux-source-6\.1\.tar\.xz$' | head -n1)"
MiB=$((1024 * 1024))
if [ ! -s big.tar ]; then xz -T0 -dc "$SRC_TXZ" > big.tar.tmp && mv big.tar.tmp big.tar; fi
if [ ! -d tree ]; then
  mkdir -p tree.tmp && tar -xf big.tar -C tree.tmp --strip-components=1 --no-same-owner && mv tree.tmp tree
fi
if [ ! -d tree-small ]; then
  mkdir tree-small.tmp
  for d in Documentation fs kernel net/ipv4 net/core mm lib include/linux; do
    mkdir -p "tree-small.tmp/$(dirname "$d")"
    cp -a "tree/$d" "tree-small.tmp/$d"
  done
  mv tree-small.tmp tree-small
fi
[ -s big256.bin ] || head -c $((256 * MiB)) big.tar > big256.bin
[ -s big64.bin ] || head -c $((64 * MiB)) big.tar > big64.bin
[ -s big16.bin ] || head -c $((16 * MiB)) big.tar > big16.bin
[ -s big1g.bin ] || head -c $((1024 * MiB)) big.tar > big1g.bin
[ -s random256.bin ] || head -c $((256 * MiB)) /dev/urandom > random256.bin
echo "corpus ready in: $OUT"
