#!/usr/bin/env bash
# usage: scripts/test-distros.sh [suite...]   (default: trixie sid)
#
# Builds and tests this checkout on newer Debian releases than the machine's own,
# each in a chroot made from Debian's packages: for each suite (Debian 13
# "trixie", Debian unstable "sid"), a fresh clone of the committed HEAD is built
# and served there with scripts/run.sh (its own install and Release build, then
# one health request), and its tests are built and run with warnings as errors
# with scripts/test.sh. Fails on the first error.
#
# The chroots are made with `mmdebstrap --variant=apt` from the mirror this
# machine's apt uses, kept under $PELLIX_CHROOTS (default /var/tmp/pellix-chroots)
# and reused when present: what a run installs into one stays for the next.
# /proc, /dev, /dev/pts, /sys and the kernel's tracing file system (for the count
# test's perf) are bind-mounted while a suite runs and unmounted at the end,
# whatever happened. Needs root and mmdebstrap
# (scripts/install-test-deps.sh --all installs it).
#
# Chromium rarely starts in a chroot; where it does not, the browser test is left
# out there, and the output says so.
#
# Where scripts/package.sh has made the portable tarball (build-package/), its
# binary is checked in each chroot too (scripts/check-portable.sh: ldd lists
# glibc alone; health, a forwarded request and a websocket echo).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
chroots=${PELLIX_CHROOTS:-/var/tmp/pellix-chroots}
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)

[ "$(id -u)" -eq 0 ] || { echo "scripts/test-distros.sh runs as root (chroot, mount)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed (scripts/install-test-deps.sh --all)" >&2; exit 1; }

# The Debian mirror this machine's apt takes its packages from.
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
  grep -v -- '-security' | head -n 1 || true)

tarball=$(ls build-package/ruma-pellix-proxy-*-linux-"$(uname -m)".tar.gz 2>/dev/null | tail -n 1 || true)
[ -z "$tarball" ] || tarball="$repo/$tarball"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  mounted=()
}
trap cleanup EXIT

# Makes the chroot of suite $1 unless it is there already.
make_chroot() {  # suite
  local root="$chroots/$1"
  if [ -x "$root/usr/bin/apt-get" ]; then
    return
  fi
  mkdir -p "$chroots"
  rm -rf "$root.tmp"
  local started=$SECONDS
  # An unstable mirror's Release file may be past its date for a while.
  mmdebstrap --variant=apt --include=ca-certificates,git \
    --aptopt='Acquire::Check-Valid-Until "false"' "$1" "$root.tmp" ${mirror:+"$mirror"}
  mv "$root.tmp" "$root"
  echo "[$1] chroot made in $((SECONDS - started)) s"
}

# Runs the shell command $2 inside the chroot of suite $1, in the clone.
in_chroot() {  # suite command
  chroot "$chroots/$1" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI="${CI:-}" ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS="$NODE_EXTRA_CA_CERTS"} \
    bash -c "cd /src && $2"
}

# The chroot trusts what this machine trusts: its own certificate authorities
# (for npm, whose requests go over TLS) and its npm settings.
share_trust() {  # root
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$1/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$1/usr/local/share/ca-certificates/"
    chroot "$1" update-ca-certificates >/dev/null 2>&1 || true
  fi
  if [ -f /etc/npmrc ]; then cp /etc/npmrc "$1/etc/npmrc"; fi
}

run_suite() {  # suite
  local suite=$1 root="$chroots/$1" started=$SECONDS
  make_chroot "$suite"
  for m in proc dev dev/pts sys sys/kernel/tracing; do
    mountpoint -q "/$m" || continue
    mkdir -p "$root/$m"
    mount --bind "/$m" "$root/$m"
    mounted+=("$root/$m")
  done
  cp /etc/resolv.conf /etc/hosts "$root/etc/"
  share_trust "$root"
  rm -rf "$root/src"
  git clone -q --no-hardlinks "$repo" "$root/src"
  in_chroot "$suite" 'echo "[$(. /etc/os-release; echo "$PRETTY_NAME")] $(git log -1 --format="%h %s" | cut -c1-72)"'

  # The README's run command: install, build, serve; one health request.
  in_chroot "$suite" 'bash scripts/check-run.sh'

  # The tests, warnings as errors; Chromium only where it starts here.
  local exclude=""
  in_chroot "$suite" 'bash scripts/install-test-deps.sh >/dev/null'
  if ! in_chroot "$suite" 'timeout 60 chromium --headless --no-sandbox --disable-gpu --dump-dom about:blank >/dev/null 2>&1'; then
    echo "[$suite] Chromium does not start in this chroot: the browser test is left out here"
    exclude="--label-exclude browser"
  fi
  in_chroot "$suite" "PELLIX_CTEST_ARGS='$exclude' bash scripts/test.sh"

  # The portable binary built on this machine (scripts/package.sh) runs here.
  if [ -n "$tarball" ]; then
    rm -rf "$root/tmp/portable"
    mkdir -p "$root/tmp/portable"
    tar -C "$root/tmp/portable" -xzf "$tarball"
    in_chroot "$suite" 'bash scripts/check-portable.sh /tmp/portable/*/bin/ruma-pellix-proxy'
  else
    echo "[$suite] no portable tarball in build-package/ (scripts/package.sh): not checked here"
  fi
  cleanup
  echo "[$suite] passed in $((SECONDS - started)) s"
}

for suite in "${suites[@]}"; do
  run_suite "$suite"
done
