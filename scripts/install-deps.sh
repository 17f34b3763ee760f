#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when they are missing.
#   install-deps.sh          what the tests and the package build need too
#   install-deps.sh --run    only what building and running the server and the checker need
#   install-deps.sh --fuzz   the tests' packages and the fuzzing toolchain
#   install-deps.sh --bench  the tests' packages and the benchmarks' peers (engines, servers, wrk)
# Runs apt-get as root (directly, or through sudo when not root).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-context-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 util-linux
  chromium
  nginx git clang-format clang-tidy
  scdoc dpkg-dev debhelper lintian init-system-helpers
  podman buildah
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi
# The benchmarks' peers: the template engines of the render comparison, and the load comparison's
# servers and load generator.
if [ "${1:-}" = "--bench" ]; then
  packages+=(libctemplate-dev libkainjow-mustache-dev nginx h2o wrk)
fi
# Building and running todo-server and todo-layout-check.
if [ "${1:-}" = "--run" ]; then
  packages=(
    g++ cmake ninja-build make pkg-config
    libboost-context-dev libicu-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${1:-}" != "--run" ]; then
  # Node.js may come from elsewhere than Debian (its own packaging ships npm inside nodejs).
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing Debian packages system-wide (apt-get): ${missing[*]}"
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The HTML, script and style parsers of the escaping structure tests, at the versions the lock
# file pins, into the source tree beside the script that loads them (git ignores them there).
if [ "${1:-}" != "--run" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  if [ ! -e "$here/tests/security/node_modules/parse5/package.json" ]; then
    echo "installing npm packages (tests/security/package-lock.json) into tests/security/node_modules"
    (cd "$here/tests/security" && flock .install.lock npm ci --no-audit --no-fund --silent)
  fi
fi
