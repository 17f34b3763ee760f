#!/usr/bin/env bash
# Builds the container image of the server from scratch: no base image, so nothing is pulled.
#   build-image.sh SERVER CHECKER OUT TAG
# gathers the two programs (into /usr/bin), the shared libraries they load (as ldd lists them, at
# the paths it lists), the example layout (as /srv/layout.html) and a passwd entry for the
# unprivileged user the server runs as into the staging root OUT/root, then builds TAG from it
# with podman (as root, vfs storage, chroot isolation: no daemon, no overlay mounts, no network).
set -euo pipefail

server=$1 checker=$2 out=$3 tag=$4
here=$(cd "$(dirname "$0")/.." && pwd)
uid=10001
root="$out/root"

rm -rf "$root"
mkdir -p "$root/usr/bin" "$root/srv" "$root/etc"
install -m 0755 "$server" "$root/usr/bin/todo-server"
install -m 0755 "$checker" "$root/usr/bin/todo-layout-check"
install -m 0644 "$here/examples/layout.html" "$root/srv/layout.html"

# Each library ldd names (and the loader, listed by its path alone), copied as the file itself
# under the name the programs ask for.
libraries=$(for program in "$server" "$checker"; do ldd "$program"; done |
            awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
for lib in $libraries; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

printf 'root:x:0:0:root:/:/usr/bin/nologin\ntodo:x:%s:%s:todo-server:/srv:/usr/bin/nologin\n' "$uid" "$uid" >"$root/etc/passwd"
printf 'root:x:0:\ntodo:x:%s:\n' "$uid" >"$root/etc/group"

version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version 2>/dev/null ||
          sed -n 's/^project(todo_server VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
cat >"$out/Containerfile" <<CONTAINERFILE
FROM scratch
COPY root/ /
LABEL org.opencontainers.image.title="todo-server" \\
      org.opencontainers.image.version="$version" \\
      org.opencontainers.image.description="HTTP/1.x server of one to-do page rendered from /srv/layout.html"
WORKDIR /srv
USER $uid:$uid
EXPOSE 8000
ENTRYPOINT ["/usr/bin/todo-server"]
CONTAINERFILE

podman --storage-driver vfs build --isolation chroot --pull=never --quiet -t "$tag" -f "$out/Containerfile" "$out" >/dev/null
echo "$tag"
