#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a simulated fleet of
# twelve servers on loopback addresses (an inventory emulator and TLS agents
# on port 1337), and runs two fleet commands against it with the client
# certificate profile. Everything it started stops when it ends.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zembrant fleet-sim gce-sim portal-sim certgen >/dev/null

build/bin/fleet-sim --hosts 12 -- /bin/bash -c '
  zembrant="$1"
  echo
  echo "\$ cat ~/.zembrant/config.toml"
  cat "$HOME/.zembrant/config.toml"
  echo
  echo "\$ zembrant run uptime --target '"'"'Labels[\"env\"] == \"prod\"'"'"'"
  "$zembrant" run uptime --target '"'"'Labels["env"] == "prod"'"'"'
  echo
  echo "\$ zembrant service status nginx"
  "$zembrant" service status nginx
' demo "$PWD/build/bin/zembrant"
