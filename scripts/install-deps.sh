#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when they are missing.
# Runs apt-get as root (directly, or through sudo when not root).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-context-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 util-linux
  chromium
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi
# The benchmarks' peers: the template engines of the render comparison, and the load comparison's
# servers and load generator.
if [ "${1:-}" = "--bench" ]; then
  packages+=(libctemplate-dev libkainjow-mustache-dev nginx h2o wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian (its own packaging ships npm inside nodejs).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
