#!/usr/bin/env bash
# Configures (once) and builds one flavour into build/<flavour>:
#   debug    for working on the code: tests, -Werror
#   release  what scripts/serve.sh runs and the package holds
#   asan     the tests, the load tests and the server under AddressSanitizer
#            and UndefinedBehaviorSanitizer
#   tsan     the tests that start shells and servers, under ThreadSanitizer
#   fuzz     the libFuzzer targets, with clang
#   scripts/build.sh FLAVOUR
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:?"usage: scripts/build.sh debug|release|asan|tsan|fuzz"}
case $flavour in
  debug) options=(-DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON) ;;
  release) options=(-DCMAKE_BUILD_TYPE=Release -DXTERM_TESTS=OFF) ;;
  asan) options=(-DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=address,undefined) ;;
  tsan) options=(-DCMAKE_BUILD_TYPE=Debug -DXTERM_WERROR=ON -DXTERM_SANITIZE=thread -DXTERM_STRESS=OFF
                 -DXTERM_UNIT_TESTS=OFF) ;;
  fuzz) options=(-DCMAKE_CXX_COMPILER=clang++ -DXTERM_FUZZ=ON) ;;
  *) echo "unknown flavour $flavour: debug, release, asan, tsan or fuzz" >&2; exit 2 ;;
esac
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
if [[ ! -f build/$flavour/build.ninja ]]; then
  cmake -S . -B "build/$flavour" -G Ninja "${options[@]}" >/dev/null
fi
cmake --build "build/$flavour"
