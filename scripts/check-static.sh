#!/usr/bin/env bash
# Rebuilds the page into static/ and fails when the result differs from what
# is committed: static/ must always be the build of web/ as committed.
# Expects web/node_modules to be installed (scripts/setup.sh --test does it).
set -euo pipefail
cd "$(dirname "$0")/.."

(cd web && npm run --silent build >/dev/null)

changes=$(git status --porcelain --untracked-files=all -- static/)
if [[ -n "$changes" ]]; then
  echo "static/ differs from the build of web/:" >&2
  echo "$changes" >&2
  git --no-pager diff --stat HEAD -- static/ >&2
  echo "Run 'npm run build' in web/ and commit static/." >&2
  exit 1
fi
echo "static/ matches the build of web/"
