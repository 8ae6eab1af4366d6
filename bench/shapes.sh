#!/usr/bin/env bash
# Builds the two corpus shapes that the kernel corpus lacks, from this machine's own files.
# Usage: bench/shapes.sh OUTDIR. Rebuilds only what is missing; nothing of it belongs in the
# repository.
#   home/    a mixed "home folder": documentation and manual pages (already gzip-compressed)
#            from /usr/share, icons, shared libraries from /usr/lib, and one file of random
#            bytes; HOME_LIBS_MB (default 400) bounds the libraries, HOME_RANDOM_MB (default
#            100) sizes the random file
#   small/   SMALL_FILES (default 100000) files of 0 to 2 KiB in nested folders (100 files a
#            folder, 10 folders a level), cut from the text of /usr/share/doc and /usr/share/man
#            at sizes and places a fixed seed chooses
#   lib.tar  a tar of home/lib: one large binary file
# The contents depend on the packages installed, so figures compare runs on one machine.
set -euo pipefail
OUT="$1"
mkdir -p "$OUT"
cd "$OUT"
HOME_LIBS_MB="${HOME_LIBS_MB:-400}"
HOME_RANDOM_MB="${HOME_RANDOM_MB:-100}"
SMALL_FILES="${SMALL_FILES:-100000}"

if [ ! -d home ]; then
  rm -rf home.tmp && mkdir -p home.tmp/lib
  cp -a /usr/share/doc home.tmp/doc
  cp -a /usr/share/man home.tmp/man
  [ -d /usr/share/icons ] && cp -a /usr/share/icons home.tmp/icons
  # the largest libraries first (one path of each file), in a fixed order, up to the bound
  python3 - "$HOME_LIBS_MB" home.tmp/lib <<'EOF'
import os, shutil, sys
budget, out = int(sys.argv[1]) << 20, sys.argv[2]
seen, files = set(), []
for d, _, names in os.walk("/usr/lib"):
    for n in names:
        p = os.path.join(d, n)
        if ".so" not in n or os.path.islink(p) or not os.path.isfile(p):
            continue
        st = os.stat(p)
        files.append((-st.st_size, p, (st.st_dev, st.st_ino)))
for size, p, inode in sorted(files):
    if budget <= 0:
        break
    if inode in seen:
        continue
    seen.add(inode)
    dest = os.path.join(out, os.path.relpath(p, "/usr/lib"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy2(p, dest)
    budget += size
EOF
  head -c $((HOME_RANDOM_MB * 1024 * 1024)) /dev/urandom > home.tmp/random.bin
  # links that pointed elsewhere in /usr break in the copy
  find home.tmp -xtype l -delete
  mv home.tmp home
fi

if [ ! -d small ]; then
  rm -rf small.tmp
  python3 - "$SMALL_FILES" small.tmp <<'EOF'
import gzip, os, random, sys
count, out = int(sys.argv[1]), sys.argv[2]
text = bytearray()
for root in ("/usr/share/doc", "/usr/share/man"):
    for d, _, names in sorted(os.walk(root)):
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            try:
                data = open(p, "rb").read()
                if n.endswith(".gz"):
                    data = gzip.decompress(data)
            except Exception:
                continue
            text += data
            if len(text) > 256 << 20:
                break
rng = random.Random(28)
for i in range(count):
    folder = os.path.join(out, "d%02d" % (i // 10000), "e%02d" % (i // 1000 % 10),
                          "f%02d" % (i // 100 % 10))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    size = rng.randrange(0, 2049)
    at = rng.randrange(0, len(text) - size)
    with open(os.path.join(folder, "file%05d.txt" % i), "wb") as f:
        f.write(text[at:at + size])
EOF
  mv small.tmp small
fi
# one large binary file: the libraries as a tar
[ -s lib.tar ] || { tar -cf lib.tar.tmp -C home lib && mv lib.tar.tmp lib.tar; }
for d in home small; do
  echo "$d/: $(du -sb "$d" | cut -f1) bytes, $(find "$d" -type f | wc -l) files"
done
echo "shapes ready in: $OUT"
