#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 ("3.13t", configured with --disable-gil) from the source
# package python3.13 of Debian 13 into $1 (default .python-ft), once: a second run finds the
# installed interpreter and does nothing.
#
# The source package comes through apt with a private configuration: its own sources file, state
# and cache folders, passed as options, so the machine's apt configuration and package lists are
# left as they are. The mirror is the one the machine's own Debian entries name, and the archive
# key is the one of the machine's keyring. The interpreter is built from the package's upstream
# tarball (the package's own patches fit Debian's system layout under /usr, not a private prefix).
set -euo pipefail

PREFIX=$(realpath -m "${1:-.python-ft}")
SUITE=trixie  # Debian 13, the stable release that carries python3.13
JOBS=${JOBS:-$(nproc)}

if [ -x "$PREFIX/bin/python3.13t" ] && "$PREFIX/bin/python3.13t" -c 'import sys, ssl, zlib; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
  exit 0
fi

fail() { echo "build-ft: $*" >&2; exit 1; }

# The machine's Debian mirror: the first URI of an entry for the main archive (deb822 or one-line).
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" || $1 == "deb-src" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\// && $i !~ /security/) { print $i; exit } }')
fi
[ -n "$mirror" ] || fail "could not fetch the python3.13 source package: no Debian mirror in the machine's apt sources"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "could not fetch the python3.13 source package: no Debian archive keyring at $keyring"

work="$PREFIX.work"
rm -rf "$work"
mkdir -p "$work"/apt/{etc/sources.list.d,etc/preferences.d,state/lists/partial,cache/archives/partial} "$work/src"
echo "deb-src [signed-by=$keyring] $mirror $SUITE main" >"$work/apt/etc/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/etc/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$work/apt/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$work/apt/etc/preferences.d"
  -o "Dir::State=$work/apt/state"
  -o "Dir::Cache=$work/apt/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=root"
  -q
)
apt-get "${apt_opts[@]}" update >"$work/apt.log" 2>&1 ||
  fail "could not fetch the python3.13 source package: apt could not read $SUITE's source index (see $work/apt.log)"
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only python3.13 >>"$work/apt.log" 2>&1) ||
  fail "could not fetch the python3.13 source package from $SUITE (see $work/apt.log)"
orig=$(ls "$work"/src/python3.13_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)
[ -n "$orig" ] || fail "could not fetch the python3.13 source package: no upstream tarball in it"
echo "build-ft: building $(basename "$orig") with --disable-gil into $PREFIX"

tar -xf "$orig" -C "$work/src"
srcdir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'Python-*' | head -n 1)
[ -n "$srcdir" ] || fail "the python3.13 source package holds no Python source folder"
(
  cd "$srcdir"
  ./configure --prefix="$PREFIX" --disable-gil --with-ensurepip=install --disable-test-modules >"$work/configure.log" 2>&1 ||
    fail "configure failed (see $work/configure.log)"
  make -j"$JOBS" >"$work/make.log" 2>&1 || fail "make failed (see $work/make.log)"
  rm -rf "$PREFIX"
  make install >"$work/install.log" 2>&1 || fail "make install failed (see $work/install.log)"
)
"$PREFIX/bin/python3.13t" -c 'import sys, ssl, zlib, ctypes; assert not sys._is_gil_enabled()' ||
  fail "the built interpreter lacks a module pip needs (ssl, zlib, ctypes) or has the lock on"
rm -rf "$work"
