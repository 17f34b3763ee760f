#!/usr/bin/env bash
# Builds the Debian packages of this source tree, as Debian builds them: the tree as it stands
# (tracked files and new ones git does not ignore; every file but build trees outside a git
# checkout) is copied to OUT/todo-server-VERSION, where dpkg-buildpackage builds the binary
# package and dpkg-source the source package.
#   build-deb.sh OUT [JOBS]   leaves OUT/todo-server_VERSION_ARCH.deb, OUT/todo-server_VERSION.dsc
#                             and their companions, and prints the .deb's path
set -euo pipefail

out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
tree="$out/todo-server-$version"

rm -rf "$tree"
mkdir -p "$tree"
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$here" --exclude=./build --exclude='./obj-*' --exclude=node_modules -cf - . | tar -C "$tree" -xf -
fi

cd "$tree"
DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; echo "dpkg-buildpackage failed: $out/build.log" >&2; exit 1; }
dh_clean
cd "$out"
dpkg-source -b "todo-server-$version" >>"$out/build.log" 2>&1 ||
  { tail -n 20 "$out/build.log" >&2; exit 1; }
ls "$out"/todo-server_"$version"_*.deb
