#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet.
# Idempotent; as root, or through sudo otherwise. With --simulate first, installs
# nothing: apt only works out whether it could install them on top of what this
# machine has (apt-get install -s), and the script fails when it could not.
set -euo pipefail

simulate=0
if [ "${1:-}" = --simulate ]; then
  simulate=1
  shift
fi

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
$sudo apt-get update -qq
if [ $simulate = 1 ]; then
  echo "checking that apt can install: ${missing[*]}" >&2
  apt-get install -s -qq --no-install-recommends "${missing[@]}" >/dev/null
  exit 0
fi
echo "installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
