#!/usr/bin/env bash
# The README's run command, checked: scripts/run.sh installs what is missing,
# builds and starts the proxy on its built-in default (127.0.0.1:18787, suffix
# localhost); this waits for its health answer, prints the compiler, the Boost
# and the read path the build took, and stops it. Exits non-zero when it does not
# serve. scripts/test.sh --all runs it here, scripts/test-distros.sh in each
# chroot. Needs the port free.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

log=$(mktemp)
scripts/run.sh >"$log" 2>&1 &
runner=$!
health() {
  exec 3<>/dev/tcp/127.0.0.1/18787 || return 1
  printf 'GET /__pellix/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  answer=$(sed -n '/^{/p' <&3)
  exec 3<&-
  [ -n "$answer" ]
}
answer=
for _ in $(seq 2400); do  # the build included: up to 20 minutes
  if health 2>/dev/null; then break; fi
  kill -0 "$runner" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.5
done
kill "$runner" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
case $answer in
  *'"ok":true'*) ;;
  *) echo "scripts/run.sh did not answer the health request:" >&2; cat "$log" >&2; rm -f "$log"; exit 1 ;;
esac
rm -f "$log"
boost=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp | tr _ .)
if grep -q "PELLIX_ASIO_INTERNALS=1" build/build.ninja; then reads="past the public interface"; else reads="public interface"; fi
echo "[run] $(. /etc/os-release; echo "$PRETTY_NAME"); $(g++ --version | head -n 1); Boost $boost; Asio reads: $reads"
echo "[run] scripts/run.sh built and served: $answer"
