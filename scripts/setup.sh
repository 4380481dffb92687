#!/usr/bin/env bash
# Installs what building (and, with --test, testing; with --fuzz, fuzzing)
# needs; quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ ccache libboost1.81-dev libssl-dev libcrypt-dev libpam0g-dev gzip brotli pkg-config libvterm-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev chromium python3-websockets clang libclang-rt-14-dev openssl apache2-utils whois
             zlib1g-dev libbrotli-dev)
  # nginx for the browser test behind a reverse proxy; for the package check
  # dpkg-shlibdeps, file (cpack finds the ELF files with it), groff, and
  # bash-completion to run the completion with.
  packages+=(nginx dpkg-dev file groff-base bash-completion)
  # vim, a full-screen program for the browser test of a reload.
  packages+=(vim)
  # asciinema, which plays the recordings of the process tests.
  packages+=(asciinema)
  # promtool, from prometheus, checks the metrics' exposition text.
  packages+=(prometheus)
  # ip, which gives a process test a network namespace with a whole IPv6 /64.
  packages+=(iproute2)
  # A machine may bring its own Node.js with npm bundled, which conflicts
  # with Debian's npm package: only install them when npm is missing.
  command -v npm >/dev/null || packages+=(nodejs npm)
elif [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" ]]; then
  # npm ci only when the lock file changed since the last install.
  stamp=web/node_modules/.package-lock.json
  if [[ ! -f "$stamp" || web/package-lock.json -nt "$stamp" ]]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
