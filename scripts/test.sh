#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests, the same
# under AddressSanitizer + UndefinedBehaviorSanitizer, the sessions under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

step() { printf '\n== %s\n' "$*"; }

step "unit and integration tests"
scripts/build.sh debug -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON
ctest --test-dir build/debug --output-on-failure -j2

step "unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=address,undefined
ctest --test-dir build/asan --output-on-failure -j2

step "sessions and shells under ThreadSanitizer"
scripts/build.sh tsan -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j2 -R 'Session|Shell|ServerProcess'
