#!/usr/bin/env bash
# Installs what is missing, builds Pellix (Release, into build/) and starts the
# proxy in the foreground. Arguments are passed to the proxy. With none, and with
# DEV_PROXY_DOMAIN_SUFFIX unset, it serves the suffix "localhost", which browsers
# resolve to the loopback address on their own: http://3000.localhost:18787/
# reaches port 3000, http://test.localhost:18787/ shows the access demo page.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/build.sh

if [ $# -eq 0 ] && [ -z "${DEV_PROXY_DOMAIN_SUFFIX:-}" ]; then
  set -- -domain-suffix localhost
fi
exec build/ruma-pellix-proxy "$@"
