#!/usr/bin/env bash
# Builds the server in release mode and runs it; arguments go to the server
# (for example --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec build/release/examples/server/xterm-server "$@"
