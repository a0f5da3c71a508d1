#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Pellix needs.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev   # Asio, Beast, URL (not libboost-dev: that is 1.74)
  libutf8proc-dev libre2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl wrk nginx-light python3
  libboost-json1.81-dev   # JSON decoding of the Access assertion payload
  chromium                # the browser test of the access demo page
  haproxy                 # a peer in bench/tunnel.sh
  clang-14 libclang-rt-14-dev llvm-14   # scripts/fuzz.sh: libFuzzer with its sanitizers, stack symbols
)
# Node.js and npm drive that browser; a machine that already has a node keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser test's npm packages, pinned by its package-lock.json.
"$(dirname "${BASH_SOURCE[0]}")/install-browser-deps.sh"
