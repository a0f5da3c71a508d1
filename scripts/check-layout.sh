#!/usr/bin/env bash
# Checks that includes between folders run one way, down the layer order of the
# README's Layout table, and that the pure layers include no Asio or Beast header.
# http/ is four layers of its own, one per sub-folder. Prints each offending
# line; exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(common config logging routing inspect http/wire http/loop http/relay http/sides forward accessdemo ports server)
http="http/wire http/loop http/relay http/sides"
# The folders each may include besides its own.
declare -A allowed=(
  [common]=""
  [config]="common"
  [logging]="common"
  [routing]="common config"
  [inspect]="common config"
  [http/wire]="common"
  [http/loop]="common http/wire"
  [http/relay]="common http/wire http/loop"
  [http/sides]="common config logging routing inspect http/wire http/loop http/relay"
  [forward]="common config logging routing inspect $http"
  [accessdemo]="common config logging inspect $http"
  [ports]="common config logging inspect $http accessdemo"
  [server]="common config logging routing inspect $http forward accessdemo ports"
)
# Files of accessdemo/ and ports/ that may use sockets: their answers on the
# client connection only.
socketFiles='^(accessdemo/access_demo_handler|ports/port_list_answer)\.(hpp|cpp)$'

status=0
for layer in "${layers[@]}"; do
  for file in "$layer"/*.hpp "$layer"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r line; do
      dir=$(sed -E 's/^#include "(http\/[^/"]+|[^/"]+)\/.*/\1/' <<<"$line")
      if [ "$dir" != "$layer" ] && [[ " ${allowed[$layer]} " != *" $dir "* ]]; then
        echo "$file: $line (a $layer/ file may include only: ${allowed[$layer]:-nothing of ours})"
        status=1
      fi
      if [[ "$dir" == http/* ]] && { [ "$layer" = "accessdemo" ] || [ "$layer" = "ports" ]; } &&
         ! [[ "$file" =~ $socketFiles ]]; then
        echo "$file: $line (only the answer on the client connection of $layer/ uses sockets)"
        status=1
      fi
    done < <(grep -E '^#include "[^/"]+/' "$file" || true)
    case "$layer" in
      common|config|logging|routing|inspect|accessdemo|ports)
        if ! [[ "$file" =~ $socketFiles ]] && grep -nE '^#include <boost/(asio|beast)' "$file" >/dev/null; then
          echo "$file: includes Asio or Beast, which this layer keeps out"
          status=1
        fi
        ;;
      http/wire)
        # The wire format: Beast's messages, parser and buffers, no sockets,
        # executors or coroutines.
        if grep -nE '^#include <boost/asio/' "$file" | grep -v 'boost/asio/buffer\.hpp' >/dev/null; then
          echo "$file: includes Asio beyond its buffers, which the wire format keeps out"
          status=1
        fi
        ;;
    esac
  done
done
# Every source file of http/ is in one of its layers.
for file in http/*.hpp http/*.cpp; do
  [ -e "$file" ] && { echo "$file: not in one of http/'s layers ($http)"; status=1; }
done
exit $status
