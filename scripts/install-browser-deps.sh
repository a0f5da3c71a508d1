#!/usr/bin/env bash
# Installs the npm packages of the browser tests into tests/browser/node_modules,
# exactly as tests/browser/package-lock.json pins them. Idempotent: a tree that
# already matches the lock file is left alone. No browser is downloaded; the tests
# drive Debian's /usr/bin/chromium.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/browser" && pwd)"
cd "$dir"
if [ -d node_modules ] && npm ls --all >/dev/null 2>&1; then
  exit 0
fi
echo "installing npm packages in $dir" >&2
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
