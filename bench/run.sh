#!/usr/bin/env bash
# Benchmarks our server against two peer web terminals and the pty limit,
# on loopback, and our server over TLS and under a login flood against
# itself; prints the tables (also bench/out/results.json).
#   bench/run.sh [--quick] [--rounds N] [--only peers,throughput,scale,tls,login,kept,pam]
#                [--against BINARY]   (this build beside another one: echo, start, throughput, memory)
# Installs what it needs (Debian packages, the node peer's npm packages),
# builds everything, starts each server fresh per round on a free port,
# and stops everything it started by PID.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
mkdir -p "$out"

quick=0
rounds=3
sections=peers,tls,login,kept,pam
against=""
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --only) sections=$2; shift ;;
    --against) against=$(realpath "$2") sections=against; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--rounds N] [--only peers,throughput,scale,tls,login,kept,pam] [--against BINARY]" >&2; exit 2 ;;
  esac
  shift
done
section() { [[ ,$sections, == *,$1,* ]]; }
if ((quick)); then
  # terminado starts a shell in about 0.15 s, one at a time: its scale
  # and start runs dominate the time, so they are what --quick cuts most.
  size_mib=16 samples=300 sessions=20 scale=50 peer_scale=50 kept_scale=50 wrk_s=1 alive_s=20 reap_s=3 interrupts=3
  reattaches=5
else
  # Our scale row at 4,000 sessions, near the kernel's default of 4,096
  # ptys; the peers at 1,000 (terminado alone would take 10 minutes a
  # round to open 4,000), and the kept section's memory at 1,000.
  size_mib=128 samples=1000 sessions=100 scale=4000 peer_scale=1000 kept_scale=1000 wrk_s=5 alive_s=180 reap_s=30
  interrupts=5 reattaches=20
fi
browser_why=""

py=/usr/bin/python3  # Debian's, which has the terminado packages
log() { echo "[bench $(date +%T)] $*" >&2; }

# ---- processes we start, and how they end ------------------------------
started=()
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    descendants "$p"
  done
}
stop_pid() {
  local pid=$1 kids i
  kids=$(descendants "$pid")
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # Shells a server leaves behind are ours to end too, each by its PID.
  for i in $kids; do kill -KILL "$i" 2>/dev/null; done
}
tmp=""
cleanup() {
  local p
  for p in "${started[@]}"; do stop_pid "$p"; done
  started=()
  remove_pam_user
  [[ -n $tmp ]] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- installs and builds -----------------------------------------------
declare -A skipped notes
extra=()
missing=()
for p in python3-terminado python3-tornado wrk cmake ninja-build g++ libboost1.81-dev chromium; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$out/apt.log" 2>&1 ||
    log "apt-get failed (see $out/apt.log)"
fi
$py -c 'import terminado, tornado' 2>/dev/null || skipped[terminado]="python3-terminado/python3-tornado not importable"

node_dir=$root/bench/peers/node
# Node.js itself may come from elsewhere than Debian; only install it if absent.
if ! command -v npm >/dev/null; then
  apt-get install -y -q --no-install-recommends nodejs npm >>"$out/apt.log" 2>&1 || true
fi
if ! command -v npm >/dev/null; then
  skipped[node]="no node/npm"
elif [[ ! -f $node_dir/node_modules/.package-lock.json || $node_dir/package-lock.json -nt $node_dir/node_modules/.package-lock.json ]]; then
  log "npm ci (node peer)"
  (cd "$node_dir" && npm ci --no-audit --no-fund) >"$out/npm.log" 2>&1 || true
fi
[[ -n ${skipped[node]:-} ]] || (cd "$node_dir" && node -e 'require("node-pty"); require("ws")') 2>/dev/null ||
  skipped[node]="node-pty or ws did not install (see bench/out/npm.log)"

# The browser section drives Debian's Chromium with the page's own test
# harness (web/e2e), which needs web/'s npm packages.
if ! command -v npm >/dev/null || [[ ! -x /usr/bin/chromium ]]; then
  browser_why="no npm or no /usr/bin/chromium"
elif [[ ! -f web/node_modules/.package-lock.json || web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
  log "npm ci (web)"
  (cd web && npm ci --no-audit --no-fund) >"$out/npm-web.log" 2>&1 || browser_why="npm ci in web/ failed (see bench/out/npm-web.log)"
fi

log "building the bench tools"
cmake -S bench -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build "$out/build" >"$out/build.log" 2>&1 ||
  { cat "$out/build.log" >&2; log "bench tools failed to build"; exit 1; }
tools=$out/build

log "building our server (release)"
server_bin=$root/build/release/examples/server/xterm-server
if ! { scripts/setup.sh && scripts/build.sh release; } >"$out/server-build.log" 2>&1; then
  skipped[ours]="release build failed (see bench/out/server-build.log)"
fi

# ---- data: the text file on tmpfs, and one fixed shell set-up for all ---
tmp=$(mktemp -d /dev/shm/xterm-bench.XXXXXX)
text=$tmp/text.txt
marker="~~XTB~END~OF~STREAM~$$~~"  # '~' is not in the base64 body
head -c $((size_mib * 1024 * 1024 * 79 / 80 * 3 / 4)) /dev/urandom | base64 -w 79 >"$text"
echo "$marker" >>"$text"
# The bytes of the browser's seq run, for what the pty alone takes to pass them.
seq 1 3000000 >"$tmp/seq.txt"
home=$tmp/home
mkdir -p "$home"
printf '%s\n' "PS1='\$ '" 'unset PROMPT_COMMAND' 'HISTFILE=' >"$home/.bashrc"
# A throwaway certificate for the TLS runs, and a login for the flood runs.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
printf 'bench:%s\n' "$(openssl passwd -6 bench-pw)" >"$tmp/users"
# Output for kept sessions to hold: 1,100 coloured lines (a screen and a
# full scrollback of a busy shell), and the most a model can be made to
# hold: lines with a new pen, a wide character and combining marks in every
# cell, then an alternate screen full of them.
cat >"$tmp/coloured.py" <<'PY'
import sys
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
for i in range(1100):
    line = " ".join("\x1b[3%dm%s\x1b[m" % ((i + j) % 8, words[(i * 7 + j) % 8]) for j in range(10 + i % 6))
    sys.stdout.write(line + "\n")
PY
cat >"$tmp/dense.py" <<'PY'
import sys
def lines(count, cols):
    for n in range(count):
        sys.stdout.write("".join("\x1b[38;2;%d;1;2;48;5;%dm\u4e2d\u0301\u0302\u0303" % ((n + c) % 256, c % 256)
                                 for c in range(0, cols, 2)) + "\x1b[m\n")
lines(1100, 400)
sys.stdout.write("\x1b[?1049h")
lines(249, 400)
PY
page=$root/static/index.html
# A session holds four descriptors in our server (socket, pty master and
# terminal side, pidfd), so 4,000 need about 16,000.
ulimit -n "$(ulimit -Hn)"

# ---- one target: start, probe, measure, stop ----------------------------
raw=$out/raw.jsonl
: >"$raw"
record() {  # round target test json
  local res=$4
  [[ $res == \{* ]] || res=$(printf '{"error": %s}' "$($py -c 'import json,sys; print(json.dumps(sys.argv[1][:300] or "no output"))' "$res")")
  printf '{"round": %s, "target": "%s", "test": "%s", "result": %s}\n' "$1" "$2" "$3" "$res" >>"$raw"
}

proto_of() { case $1 in ours) echo ours ;; terminado) echo terminado ;; node) echo raw ;; esac; }

# Our server's extra options for a set-up, and the client's options to get in.
srv_opts=()
cli_opts=()

start_server() {  # target port -> sets srv_pid, or returns 1 with srv_why
  local t=$1 port=$2 i
  case $t in
    ours) (cd "$home" && exec env HOME="$home" "$server_bin" --port "$port" "${srv_opts[@]}") >"$out/$t.log" 2>&1 & ;;
    terminado) (cd "$home" && exec env HOME="$home" $py "$root/bench/peers/terminado_server.py" "$port" "$page") >"$out/$t.log" 2>&1 & ;;
    node) (cd "$home" && exec env HOME="$home" node "$node_dir/server.js" "$port" "$page") >"$out/$t.log" 2>&1 & ;;
  esac
  srv_pid=$!
  started+=("$srv_pid")
  for i in $(seq 100); do
    if ! kill -0 "$srv_pid" 2>/dev/null; then
      srv_why="exited at start (not functional yet?)"
      return 1
    fi
    # Probe only once the port accepts, so that a failed probe says
    # something about the session, not that the server is still starting.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      sleep 0.1
      continue
    fi
    if "$tools/wsbench" probe --port "$port" --proto "$(proto_of "$t")" "${cli_opts[@]}" --timeout 5 >"$out/probe.json" 2>&1; then
      return 0
    fi
    # A server that types the page's resize message into the shell still
    # relays; measure it without that message, and say so.
    if [[ $t == ours ]] && "$tools/wsbench" probe --port "$port" --proto ours "${cli_opts[@]}" --send-size 0 --timeout 5 >/dev/null 2>&1; then
      extra=(--send-size 0)
      notes[ours]="the resize message is typed into the shell, so it is measured without one"
      return 0
    fi
    sleep 0.1
  done
  srv_why="no working /ws session within 10 s: $(cat "$out/probe.json")"
  return 1
}

stop_server() {
  stop_pid "$srv_pid"
  local keep=() p
  for p in "${started[@]}"; do [[ $p != "$srv_pid" ]] && keep+=("$p"); done
  started=("${keep[@]}")
}

# Whether N more shells fit: each needs a pty of the kernel's
# kernel.pty.max (other programs' included) and four descriptors in our
# server. Says why not on stdout.
scale_room() {  # sessions
  local max nr fds
  max=$(cat /proc/sys/kernel/pty/max) nr=$(cat /proc/sys/kernel/pty/nr) fds=$(ulimit -n)
  if ((max - nr < $1 + 8)); then
    echo "$1 sessions need as many ptys: kernel.pty.max is $max and $nr are in use"
    return 1
  fi
  if ((fds < 4 * $1 + 64)); then
    echo "$1 sessions need about $((4 * $1 + 64)) descriptors: ulimit -n is $fds"
    return 1
  fi
}

measure_server() {  # round target label tests...: one fresh server, the tests recorded under label
  local r=$1 t=$2 label=$3 port res test
  shift 3
  port=$(free_port)
  extra=()
  if ! start_server "$t" "$port"; then
    log "$label: $srv_why"
    if ((r == 0)); then skipped[$label]=$srv_why; fi
    stop_server
    return
  fi
  local ws=("$tools/wsbench")
  local common=(--port "$port" --proto "$(proto_of "$t")" --pid "$srv_pid" "${extra[@]}" "${cli_opts[@]}")
  # Paced samples, so that the echo runs as long as the flood beside it.
  local paced=(echo "${common[@]}" --samples "$samples" --interval-ms 10)
  local flood=(--flood-rate 50 --flood-auth bench:wrong)
  log "round $r: $label (pid $srv_pid, port $port)"
  for test; do
    case $test in
      static)
        res=$(wrk -t2 -c64 -d"${wrk_s}s" "http://127.0.0.1:$port/" 2>&1 | awk '/^Requests\/sec:/ {printf "{\"rps\": %s}", $2}')
        record "$r" "$label" static "${res:-wrk failed}" ;;
      echo) record "$r" "$label" echo "$("${ws[@]}" echo "${common[@]}" --samples "$samples")" ;;
      start) record "$r" "$label" start "$("${ws[@]}" start "${common[@]}" --sessions "$sessions")" ;;
      throughput) record "$r" "$label" throughput "$("${ws[@]}" throughput "${common[@]}" --file "$text" --marker "$marker" --timeout 120)" ;;
      scale)
        local n=$peer_scale timed=()
        case $label in
          ours) n=$scale timed=(--echo-samples "$samples") ;;
          kept-*) n=$kept_scale ;;
        esac
        if res=$(scale_room "$n"); then
          record "$r" "$label" scale "$("${ws[@]}" scale "${common[@]}" --sessions "$n" "${timed[@]}" --timeout "$alive_s" --alive-timeout "$alive_s" --reap-timeout "$reap_s")"
        else
          record "$r" "$label" scale "$res"
        fi ;;
      scale50) record "$r" "$label" scale "$("${ws[@]}" scale "${common[@]}" --sessions 50 --timeout 120 --alive-timeout 120 --reap-timeout "$reap_s")" ;;
      echo-quiet) record "$r" "$label" "$test" "$("${ws[@]}" "${paced[@]}")" ;;
      echo-flood-one) record "$r" "$label" "$test" "$("${ws[@]}" "${paced[@]}" "${flood[@]}" --flood-sources 1)" ;;
      echo-flood-many) record "$r" "$label" "$test" "$("${ws[@]}" "${paced[@]}" "${flood[@]}" --flood-sources 60000)" ;;
      # Only our server serves the page's script and stylesheet; the peers
      # serve its index.html alone.
      browser)
        [[ $t == ours && -z $browser_why ]] &&
          record "$r" "$label" browser "$(node bench/browser/page.mjs "http://127.0.0.1:$port" --runs "$interrupts" 2>>"$out/browser.log" | tail -1)" &&
          record "$r" "$label" untraced "$(node bench/browser/untraced.mjs "http://127.0.0.1:$port" 2>>"$out/browser.log" | tail -1)" ;;
      reattach)
        [[ -z $browser_why ]] &&
          record "$r" "$label" reattach "$(node bench/browser/reattach.mjs "http://127.0.0.1:$port" --runs "$reattaches" 2>>"$out/browser.log" | tail -1)" ;;
    esac
  done
  stop_server
}

# Plain and TLS servers back to back, so that both see the same load.
measure_tls() {  # round
  measure_server "$1" ours tls-plain throughput echo start
  srv_opts=(--tls-cert "$tmp/cert.pem" --tls-key "$tmp/key.pem") cli_opts=(--tls 1)
  measure_server "$1" ours tls throughput echo start
  srv_opts=() cli_opts=()
}

# One server with a login: its echo alone, then beside 50 wrong logins a
# second from one address, then from a new address each time.
measure_login() {  # round
  srv_opts=(--credentials "$tmp/users") cli_opts=(--auth bench:bench-pw)
  measure_server "$1" ours login echo-quiet echo-flood-many echo-flood-one
  srv_opts=() cli_opts=()
}

# Sessions kept across connections against the default: throughput with a
# screen model fed beside the stream, and memory per session at two sizes
# (scale's sessions are measured while connected, each with its model);
# and the page reloaded onto its kept shell. Then 50 kept sessions that
# each hold output: a busy shell's, and the most a model can be made to
# hold, which together pass the server-wide bound.
measure_kept() {  # round
  local size
  cli_opts=()
  measure_server "$1" ours kept-off throughput
  for size in 80x24 200x50; do
    cli_opts=(--size "$size")
    measure_server "$1" ours "kept-off-$size" scale
  done
  # Past the default cap of kept sessions, as the sessions without.
  srv_opts=(--detach-timeout 10m --max-sessions 100000) cli_opts=(--path '/ws?session=new')
  measure_server "$1" ours kept throughput reattach
  for size in 80x24 200x50; do
    cli_opts=(--path '/ws?session=new' --size "$size")
    measure_server "$1" ours "kept-$size" scale
  done
  cli_opts=(--path '/ws?session=new' --size 120x40 --before "python3 $tmp/coloured.py")
  measure_server "$1" ours kept-busy scale50
  cli_opts=(--path '/ws?session=new' --size 400x250 --before "python3 $tmp/dense.py")
  measure_server "$1" ours kept-most scale50
  srv_opts=() cli_opts=()
}

# Logins with the machine's accounts against the credentials file: the
# same password checked by PAM through the root helper, and each shell
# started there as the user in a PAM session, against the server's own
# hash and shell. A throwaway account with the bench's prompt, made for
# the run and removed at its end.
pam_user=""
pam_file=/etc/pam.d/xterm-server
pam_installed=0
make_pam_user() {
  if ((EUID != 0)); then
    echo "needs root, to make an account and to start the helper"
    return 1
  fi
  pam_user=xtbench$$
  useradd -m -s /bin/bash "$pam_user" >/dev/null 2>&1 || { echo "useradd failed"; pam_user=""; return 1; }
  echo "$pam_user:bench-pw" | chpasswd
  cp "$home/.bashrc" "/home/$pam_user/.bashrc"
  if [[ ! -e $pam_file ]]; then
    cp deploy/pam.d/xterm-server "$pam_file"
    pam_installed=1
  fi
}
remove_pam_user() {
  [[ -n $pam_user ]] && userdel -r -f "$pam_user" >/dev/null 2>&1
  ((pam_installed)) && rm -f "$pam_file"
  pam_user="" pam_installed=0
}
measure_pam() {  # round
  srv_opts=(--credentials "$tmp/users") cli_opts=(--auth bench:bench-pw)
  measure_server "$1" ours pam-off echo start
  srv_opts=(--pam) cli_opts=(--auth "$pam_user:bench-pw")
  measure_server "$1" ours pam echo start
  srv_opts=() cli_opts=()
}

# This build against another binary of the server (an earlier commit's,
# say), both with no option: what a change costs the default set-up; and
# this build's throughput with raw output in binary frames.
measure_against() {  # round
  local mine=$server_bin
  measure_server "$1" ours against-this echo start throughput scale
  cli_opts=(--proto ours-binary --path '/ws?control=binary&output=binary')
  measure_server "$1" ours against-this-binary throughput
  cli_opts=()
  server_bin=$against
  measure_server "$1" ours against-other echo start throughput scale
  server_bin=$mine
}

measure_ceiling() {  # round
  local port pid
  port=$(free_port)
  "$tools/frame_server" "$port" "$text" "$marker" &
  pid=$!
  started+=("$pid")
  sleep 0.2
  record "$1" ceiling throughput "$("$tools/wsbench" throughput --port "$port" --proto ours --pid "$pid" --file "$text" --marker "$marker")"
  srv_pid=$pid
  stop_server
}

# ---- rounds, the order rotated each time --------------------------------
targets=()
# The peers' whole column, or with "throughput" alone (for rounds enough to
# judge it on a quiet machine) only the transfer, anchors and all.
peer_tests=(static echo start throughput scale browser)
if section throughput && ! section peers; then
  sections+=,peers
  peer_tests=(throughput)
fi
if section peers; then
  targets+=(pty bare ceiling)
  for t in ours terminado node; do
    if [[ -n ${skipped[$t]:-} ]]; then log "skipping $t: ${skipped[$t]}"; else targets+=("$t"); fi
  done
elif section scale && [[ -z ${skipped[ours]:-} ]]; then
  # Our scale row alone; with the peers it is part of our column.
  targets+=(scale)
fi
[[ -n ${skipped[ours]:-} ]] || for t in tls login kept; do section $t && targets+=("$t"); done
if section against && [[ -z ${skipped[ours]:-} ]]; then
  if [[ -x $against ]]; then targets+=(against); else skipped[against]="--against $against is no executable"; fi
fi
if section pam && [[ -z ${skipped[ours]:-} ]]; then
  if make_pam_user >"$out/pam-why.txt"; then targets+=(pam); else skipped[pam]=$(cat "$out/pam-why.txt"); fi
fi
if [[ -n $browser_why ]]; then
  notes[browser]="not measured: $browser_why"
else
  notes[browser]="ours only: the peers serve the page's index.html but not its script, so no page runs there"
fi
n=${#targets[@]}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < rounds; r++)); do
  for ((i = 0; i < n; i++)); do
    t=${targets[$(((i + r) % n))]}
    case $t in
      pty) record "$r" pty throughput "$("$tools/pty_limit" "$text")"
           record "$r" pty seq "$("$tools/pty_limit" "$tmp/seq.txt")" ;;
      bare) record "$r" bare throughput "$("$tools/bare_relay" "$text")"
            record "$r" bare seq "$("$tools/bare_relay" "$tmp/seq.txt")" ;;
      ceiling) measure_ceiling "$r" ;;
      tls) measure_tls "$r" ;;
      login) measure_login "$r" ;;
      kept) measure_kept "$r" ;;
      pam) measure_pam "$r" ;;
      against) measure_against "$r" ;;
      scale) measure_server "$r" ours ours scale ;;
      *) measure_server "$r" "$t" "$t" "${peer_tests[@]}" ;;
    esac
  done
done

# ---- report -------------------------------------------------------------
to_json() {  # name of an associative array -> JSON object
  local -n a=$1
  local k
  for k in "${!a[@]}"; do printf '%s\0%s\0' "$k" "${a[$k]}"; done |
    $py -c 'import json,sys; p=sys.stdin.read().split("\0")[:-1]; print(json.dumps(dict(zip(p[::2], p[1::2]))))'
}
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
mem=$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)
cat >"$out/meta.json" <<EOF
{"date": "$(date -u +%Y-%m-%dT%H:%MZ)", "machine": "$(nproc) cores ($cpu), $mem",
 "rounds": $rounds, "quick": $quick, "loadavg_before": "$load_before", "loadavg_after": "$load_after",
 "sizes": "text ${size_mib} MiB, echo ${samples} samples, start ${sessions} sessions, scale ${scale} sessions (peers ${peer_scale}), wrk 64 conns ${wrk_s} s",
 "reap_timeout_s": $reap_s,
 "commit": "$(git rev-parse --short HEAD)", "skipped": $(to_json skipped), "notes": $(to_json notes)}
EOF
$py bench/report.py "$raw" "$out/meta.json" "$out/results.json"
