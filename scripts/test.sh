#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests, the
# Debian package check, the page build check, the browser tests, then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and the
# sessions under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

steps=0
step() {
  printf '\n== %s\n' "$*"
  steps=$((steps + 1))
}

step "unit and integration tests"
scripts/build.sh debug -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON
ctest --no-tests=error --test-dir build/debug --output-on-failure -j2 -LE stress

step "package check"
scripts/package-check.sh

step "page build check"
scripts/check-static.sh

step "browser tests"
(cd web && XTERM_SERVER="$PWD/../build/debug/examples/server/xterm-server" npm run --silent test:e2e)

step "unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=address,undefined -DXTERM_STRESS=OFF
ctest --no-tests=error --test-dir build/asan --output-on-failure -j2 -LE stress

step "sessions and shells under ThreadSanitizer"
# Only the tests that start shells and servers are built: they are the ones
# with threads to check.
scripts/build.sh tsan -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=thread -DXTERM_STRESS=OFF \
  -DXTERM_UNIT_TESTS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --no-tests=error --test-dir build/tsan --output-on-failure -j2 -R 'Session|Shell|ServerProcess'

step "load and fault tests"
scripts/stress.sh

step "fuzz targets, one minute each"
scripts/fuzz.sh 60

# Every step stops the script when it fails, so reaching here means all passed.
echo
echo "steps: $steps passed, 0 failed"
