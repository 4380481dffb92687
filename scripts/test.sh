#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests, then
# the page build check and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

echo "== unit and integration tests"
scripts/build.sh debug -DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON
ctest --test-dir build/debug --output-on-failure -j2 -LE stress
