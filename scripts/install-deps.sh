#!/usr/bin/env bash
# Installs the Debian packages that building and running Pellix need, and nothing
# else: the compiler, CMake, Ninja, Boost (1.81 or newer), utf8proc and RE2. The
# tests and the benchmarks add their own (scripts/install-test-deps.sh,
# bench/install-deps.sh).
#
# Boost: the distribution's own (libboost-dev and its URL and JSON parts) where
# that is 1.81 or newer (Debian 13, Ubuntu 24.04, Debian unstable); the 1.81
# packages where the distribution has them beside an older default (Debian 12,
# whose default is 1.74); anything else stops here with one line saying so.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

# The version apt would install of package $1 (empty when it has none), as
# Boost's own number: 1.83.0 from 1.83.0.2+b2.
candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { if ($2 != "(none)") print $2 }' | sed 's/^[0-9]*://'
}
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
# Whether version $1 is 1.81 or newer.
new_enough() {
  [ -n "$1" ] && dpkg --compare-versions "$1" ge 1.81
}

boost_packages() {
  if installed libboost1.81-dev; then
    echo libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
    return
  fi
  local default
  default=$(candidate libboost-dev)
  if new_enough "$default" && [ -n "$(candidate libboost-url-dev)" ]; then
    echo libboost-dev libboost-url-dev libboost-json-dev
  elif [ -n "$(candidate libboost-url1.81-dev)" ]; then
    echo libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  else
    echo "Boost ${default:-(none)} found; Pellix needs Boost 1.81 or newer (with Boost.URL), which this system does not package: the portable binary (scripts/package.sh) runs on glibc 2.36 or newer" >&2
    return 1
  fi
}

# apt knows no candidates before its first update on a fresh machine.
if [ -z "$(candidate libboost-dev)" ] && ! installed libboost1.81-dev; then
  $sudo apt-get update -qq
fi
boost=$(boost_packages)

# shellcheck disable=SC2086 # one package a word
bash "$here/apt-install.sh" \
  build-essential cmake ninja-build pkg-config \
  $boost \
  libutf8proc-dev libre2-dev
