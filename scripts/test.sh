#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the Debian package check, the
# page build check and the page's unit tests, the browser tests against the
# packaged (release) server, the sessions under ThreadSanitizer, the load and
# fault tests, and fuzzing.
# Each flavour is built once: the release server is the one the browser and
# load tests drive, and the sanitizer builds are the ones the tests run in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

steps=0
step() {
  printf '\n== %s\n' "$*"
  steps=$((steps + 1))
}
release_server=$PWD/build/release/examples/server/xterm-server

step "unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan
ctest --no-tests=error --test-dir build/asan --output-on-failure -j2 -LE stress

step "package check"
scripts/package-check.sh

step "page build check"
scripts/check-static.sh

step "page unit tests"
(cd web && npm run --silent test:unit)

step "browser tests"
(cd web && XTERM_SERVER=$release_server npm run --silent test:e2e)

step "sessions and shells under ThreadSanitizer"
# Only the tests that start shells and servers are built: they are the ones
# with threads to check.
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1 ctest --no-tests=error --test-dir build/tsan --output-on-failure -j2 -R 'Session|Viewer|Shell|ServerProcess'

step "load and fault tests"
scripts/stress.sh "$release_server"

step "fuzz targets, one minute each"
scripts/fuzz.sh 60

# Every step stops the script when it fails, so reaching here means all passed.
echo
echo "steps: $steps passed, 0 failed"
