#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as an operator
# would meet it: its file list and its dependencies, then `apt-get install` of the
# .deb, the installed binary's -h against the usage text and the man page,
# `systemd-analyze verify` of both service units, and the installed binary started
# with the shipped environment file answering its health endpoint (under systemd
# itself when this machine runs it). Installs the package on this machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail() { echo "check-package: $*" >&2; exit 1; }

deb=$(bash scripts/package.sh)
echo "package: $deb"

# Exactly these files, nothing else.
want_files='./etc/default/ruma-pellix-proxy
./usr/bin/ruma-pellix-proxy
./usr/lib/systemd/system/ruma-pellix-proxy.service
./usr/lib/systemd/user/ruma-pellix-proxy.service
./usr/share/doc/ruma-pellix-proxy/README.md
./usr/share/doc/ruma-pellix-proxy/SECURITY.md
./usr/share/man/man1/ruma-pellix-proxy.1.gz'
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$got_files" = "$want_files" ] || fail "file list differs:"$'\n'"$(diff <(echo "$want_files") <(echo "$got_files"))"
[ "$(dpkg-deb -f "$deb" Package)" = ruma-pellix-proxy ] || fail "package name"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/ruma-pellix-proxy ||
  fail "the environment file is not a conffile"

# The run-time libraries the binary links, as dpkg-shlibdeps found them: no
# development package, and every library there.
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libboost-json1.81.0 libboost-url1.81.0 libc6 libre2-9 libstdc++6 libutf8proc2; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib"
done
if grep -q -- '-dev' <<<"$depends"; then fail "Depends names a development package"; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --reinstall "$deb" >/dev/null
dpkg-query -W -f='${Status}\n' ruma-pellix-proxy | grep -q 'install ok installed' || fail "not installed"

# -h prints the usage and exits 0; every flag it names is in the man page.
usage=$(/usr/bin/ruma-pellix-proxy -h)
[[ "$usage" == "Usage of ruma-pellix-proxy:"* ]] || fail "unexpected -h output: $usage"
man_page=$(gzip -dc /usr/share/man/man1/ruma-pellix-proxy.1.gz)
for flag in $(grep -oE '^  -[a-z-]+' <<<"$usage"); do
  roff=${flag//-/\\-}
  grep -qF -- ".B $roff" <<<"$man_page" || grep -qF -- ".BI $roff" <<<"$man_page" ||
    fail "the man page does not describe $flag"
done
for var in $(grep -oE 'DEV_PROXY_[A-Z_]+' config/settings.hpp | sort -u); do
  grep -qF "$var" <<<"$man_page" || fail "the man page does not name $var"
  grep -qF "$var" /etc/default/ruma-pellix-proxy || fail "the environment file does not name $var"
done

systemd-analyze verify --man=no /usr/lib/systemd/system/ruma-pellix-proxy.service
runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify --man=no /usr/lib/systemd/user/ruma-pellix-proxy.service
rm -rf "$runtime"

# The health endpoint of the installed binary, over a bare TCP connection.
health() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 1
  printf 'GET /__pellix/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
  local answer
  answer=$(cat <&3)
  exec 3<&-
  [[ "$answer" == "HTTP/1.1 200 OK"* && "$answer" == *'"ok":true'* ]]
}

if [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ]; then
  $sudo systemctl daemon-reload
  $sudo systemctl restart ruma-pellix-proxy
  for _ in $(seq 50); do health 18787 && break; sleep 0.1; done
  health 18787 || fail "the service does not answer its health endpoint"
  echo "the service runs under systemd and answers its health endpoint"
else
  # No systemd here: start the installed binary with the shipped settings, as the
  # system unit would, on a free port.
  port=$(( 20000 + RANDOM % 20000 ))
  set -a; . /etc/default/ruma-pellix-proxy; set +a
  DEV_PROXY_PORT=$port /usr/bin/ruma-pellix-proxy >/dev/null &
  pid=$!
  ok=0
  for _ in $(seq 50); do if health "$port"; then ok=1; break; fi; sleep 0.1; done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [ $ok = 1 ] || fail "the installed binary does not answer its health endpoint"
  echo "no systemd on this machine: the installed binary, started with the shipped environment file, answers its health endpoint"
fi
echo "check-package: ok"
