#!/usr/bin/env bash
# Builds the server and the load and fault tests under the sanitizers, then
# runs the tests against that server executable (or the one given), each test
# starting its own server process on a free loopback port. Exits non-zero on
# a failure.
#   scripts/stress.sh [SERVER] [gtest options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh asan >/dev/null
server=build/asan/examples/server/xterm-server
if [[ $# -gt 0 && $1 != -* ]]; then server=$1; shift; fi
[[ -x $server ]] || { echo "no server executable at $server" >&2; exit 1; }

# 500 sessions take a descriptor each here and four each in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ $(ulimit -n) != unlimited && $(ulimit -n) -lt 4096 ]]; then
  echo "ulimit -n is $(ulimit -n); the load tests need 4096" >&2
  exit 1
fi
echo "== load and fault tests against $server"
exec timeout --kill-after=10 400 build/asan/stress/stress_tests --server "$(realpath "$server")" "$@"
