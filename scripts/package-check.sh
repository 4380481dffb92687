#!/usr/bin/env bash
# Builds the Debian package from the release build (the one scripts/serve.sh
# uses) into build/package and checks what it holds: its files, control
# fields and maintainer scripts, the installed binary, the manual page and
# the systemd unit; then that `cmake --install` names its own prefix in the
# unit. Nothing is installed on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh release

rm -rf build/package
(cd build/release && cpack -G DEB -B "$PWD/../package" >/dev/null)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
debs=(build/package/xterm-server_*_"$arch".deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one xterm-server_VERSION_$arch.deb, found: ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[[ $deb == "build/package/xterm-server_${version}_$arch.deb" ]] || fail "$deb is not named after version $version"
echo "built $deb"

# Exactly these files, so a stray install rule shows up too.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$'./etc/pam.d/xterm-server\n./usr/bin/xterm-server\n./usr/lib/systemd/system/xterm-server-pam.service\n'
expected+=$'./usr/lib/systemd/system/xterm-server.service\n'
expected+=$'./usr/share/bash-completion/completions/xterm-server\n./usr/share/man/man1/xterm-server.1'
[[ $files == "$expected" ]] || fail $'files in the package:\n'"$files"$'\nexpected:\n'"$expected"

[[ $(dpkg-deb -f "$deb" Package) == xterm-server ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "architecture"
for field in Maintainer Section Description; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "no $field field"
done
# The libraries come from dpkg-shlibdeps, with versions; adduser from the postinst.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libssl3 libcrypt1 libstdc++6; do
  [[ ", $depends," == *", $library (>= "* ]] || fail "Depends lacks a versioned $library: $depends"
done
[[ ", $depends," == *", adduser,"* ]] || fail "Depends lacks adduser: $depends"
echo "Depends: $depends"

dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm; do
  [[ -x $scratch/control/$script ]] || fail "$script missing or not executable"
  sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done
grep -q '@' "$scratch/control/postinst" && fail "postinst holds an unsubstituted @VARIABLE@"
grep -q '^ *adduser .* xterm$' "$scratch/control/postinst" || fail "postinst does not create the user xterm"

root=$scratch/root
dpkg -x "$deb" "$root"
# The PAM service of --pam: Debian's common stacks, kept across upgrades.
for stack in common-auth common-account common-session; do
  grep -qx "@include $stack" "$root/etc/pam.d/xterm-server" || fail "the PAM file does not include $stack"
done
# And what sshd's adds: /etc/nologin, the audit uid, limits and the system's environment.
for module in pam_nologin pam_loginuid pam_limits pam_env; do
  grep -q "^[a-z]* *required *$module.so" "$root/etc/pam.d/xterm-server" || fail "the PAM file does not require $module"
done
grep -qx /etc/pam.d/xterm-server "$scratch/control/conffiles" || fail "the PAM file is no conffile"
binary=$root/usr/bin/xterm-server
[[ $("$binary" --version) == "xterm-server $version" ]] || fail "--version does not print xterm-server $version"
help=$("$binary" --help)

page=$root/usr/share/man/man1/xterm-server.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[[ -z $warnings ]] || fail $'manual page warnings:\n'"$warnings"
grep -q "^\.TH XTERM-SERVER 1 .*\"xterm-server $version\"" "$page" || fail "manual page header lacks version $version"
# Every option --help lists is an entry of the manual's OPTIONS section.
text=$(groff -man -Tascii -rHY=0 -rLL=200n -P-cbou "$page")
options=$(grep -oE -- '^ +--[a-z-]+' <<<"$help" | tr -d ' ')
[[ -n $options ]] || fail "--help lists no options"
for option in $options --help -h; do
  grep -qE -- "^ {7}(-h, )?$option( |,|$)" <<<"$text" || fail "the manual page has no entry for $option"
done

# The bash completion, as bash-completion loads it: what it offers for a
# command line that ends at the cursor, one word a line.
completion=$root/usr/share/bash-completion/completions/xterm-server
offers() {
  # shellcheck disable=SC2016
  bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" || exit 1
    PATH=$2:$PATH COMP_LINE=$3 COMP_POINT=${#3}
    read -ra COMP_WORDS <<<"$3"
    [[ $3 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _xterm_server xterm-server "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$root/usr/bin" "$1"
}
offered=$(offers 'xterm-server --')
for option in $options --help; do
  grep -qx -- "$option" <<<"$offered" || fail "the bash completion does not offer $option"
done
mkdir "$scratch/files" && touch "$scratch/files/cert.pem"
[[ $(cd "$scratch/files" && offers 'xterm-server --tls-cert ') == cert.pem ]] ||
  fail "the bash completion does not offer file names for --tls-cert"
offers 'xterm-server --port 9 xterm-serv' | grep -qx xterm-server ||
  fail "the bash completion does not offer commands where the program goes"
echo "bash completion: every option, file names, commands"

unit=$root/usr/lib/systemd/system/xterm-server.service
grep -qx 'ExecStart=/usr/bin/xterm-server --address 127.0.0.1 --port 23341' "$unit" || fail "ExecStart does not run the packaged binary on loopback"
grep -qx 'User=xterm' "$unit" || fail "the unit does not run as xterm"
pam_unit=$root/usr/lib/systemd/system/xterm-server-pam.service
grep -qx 'ExecStart=/usr/bin/xterm-server --pam --user xterm --max-sessions 256 --address 127.0.0.1 --port 23341' "$pam_unit" ||
  fail "the PAM unit does not run the packaged binary with --pam as xterm on loopback"
# The helper reopens the server's files on a SIGHUP of its own: the reload
# signals the whole process group.
grep -qx 'ExecReload=/bin/kill -HUP -- -$MAINPID' "$pam_unit" || fail "the PAM unit's reload does not reach the helper"
for setting in User=root RuntimeDirectory=xterm-server Conflicts=xterm-server.service; do
  grep -qx "$setting" "$pam_unit" || fail "the PAM unit lacks $setting"
done
grep -q 'xterm-server-pam.service' "$scratch/control/prerm" || fail "prerm does not stop the PAM unit"
if command -v systemd-analyze >/dev/null; then
  # verify wants the binary where ExecStart names it, so it reads copies of
  # the units that point into the scratch root; MANPATH lets it find the
  # page that Documentation= names.
  mkdir "$scratch/verify"
  for file in "$unit" "$pam_unit"; do
    sed "s|=/usr/bin/xterm-server|=$binary|" "$file" >"$scratch/verify/${file##*/}"
  done
  findings=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/verify/"*.service 2>&1) ||
    fail $'systemd-analyze verify failed:\n'"$findings"
  [[ -z $findings ]] || fail $'systemd-analyze verify:\n'"$findings"
  echo "systemd-analyze verify: clean"
else
  echo "systemd-analyze not found: unit not verified"
fi

# From source, the unit names the binary under whatever prefix was chosen.
DESTDIR=$scratch/source cmake --install build/release --prefix /opt/xterm >/dev/null
grep -qx 'ExecStart=/opt/xterm/bin/xterm-server --address 127.0.0.1 --port 23341' \
  "$scratch/source/opt/xterm/lib/systemd/system/xterm-server.service" || fail "cmake --install: ExecStart ignores the prefix"
grep -q '^ExecStart=/opt/xterm/bin/xterm-server --pam ' \
  "$scratch/source/opt/xterm/lib/systemd/system/xterm-server-pam.service" ||
  fail "cmake --install: the PAM unit's ExecStart ignores the prefix"
[[ -x $scratch/source/opt/xterm/bin/xterm-server ]] || fail "cmake --install: no binary"

echo "package check passed: $deb"
