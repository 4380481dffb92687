#!/usr/bin/env bash
# Configures (once) and builds one flavour into build/<name>.
#   scripts/build.sh NAME [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; shift
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
if [[ ! -f build/$name/build.ninja ]]; then
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
fi
cmake --build "build/$name"
