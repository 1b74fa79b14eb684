#!/usr/bin/env bash
# scripts/run --lan on loopback, as a person runs it: the certificate authority (name-constrained)
# and server certificate made once and reused, heron-server over https with a database that outlasts
# the run and an account with a generated password shown once, the receiver signed in and connected
# over wss trusting that authority (HERON_EXTRA_CA), the phone's address printed with a QR code,
# no password on any command line, Ctrl+C stopping everything, and a second run that finds the
# account and the receiver's sign-in still there.
#   run_lan_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- scripts/run output:" >&2; cat "$work/run.log" >&2 || true; exit 1; }

export HOME="$work/home" NO_COLOR=1 BUILD_DIR="$build"
mkdir -p "$HOME"
unset QT_LOGGING_RULES

# Certificates: made once, the authority reused, the server certificate remade for a new address.
data="$HOME/.local/share/heron-receiver/lan"
fp1=$("$src/scripts/lan-cert" "$data" 127.0.0.1 heron-test-host)
serial1=$(openssl x509 -in "$data/server.pem" -noout -serial)
fp2=$("$src/scripts/lan-cert" "$data" 127.0.0.1 heron-test-host)
[[ "$fp1" == "$fp2" ]] || fail "the authority was made again"
[[ "$(openssl x509 -in "$data/server.pem" -noout -serial)" == "$serial1" ]] || fail "a fitting server certificate was made again"
fp3=$("$src/scripts/lan-cert" "$data" 127.0.0.2 heron-test-host)
[[ "$fp1" == "$fp3" ]] || fail "a new address made a new authority"
openssl x509 -in "$data/server.pem" -noout -checkip 127.0.0.2 | grep -q "does match" || fail "no certificate for the new address"
openssl x509 -in "$data/server.pem" -noout -checkhost heron-test-host.local | grep -q "does match" || fail "no .local name"
[[ $(stat -c %a "$data/ca.key") == 600 && $(stat -c %a "$data/server.key") == 600 ]] || fail "keys readable by others"
# The authority signs for private addresses and this host's names only.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/evil.key" -out "$work/evil.csr" \
  -subj "/CN=bank.example" 2>/dev/null
printf 'subjectAltName=DNS:bank.example\n' >"$work/evil.ext"
openssl x509 -req -in "$work/evil.csr" -CA "$data/ca.pem" -CAkey "$data/ca.key" -days 1 -extfile "$work/evil.ext" \
  -out "$work/evil.pem" 2>/dev/null
openssl verify -CAfile "$data/ca.pem" "$work/evil.pem" >/dev/null 2>&1 && fail "the authority can vouch for any name"

# A virtual display for the receiver.
exec 5<> "$work/displayfd"
Xvfb -displayfd 5 -screen 0 1024x640x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do n=$(head -n1 "$work/displayfd" 2>/dev/null || true); [[ -n "$n" ]] && break; sleep 0.1; done
export DISPLAY=":$n"

auth="$HOME/Library/Application Support/heron-receiver/auth.json"

# Starts scripts/run --lan and waits until the receiver is connected.
start_run() {
  setsid "$src/scripts/run" --lan 127.0.0.1 --port 0 >"$work/run.log" 2>&1 &
  run_pid=$!
  pids+=($run_pid)
  for _ in $(seq 600); do grep -q "relay.connected" "$work/run.log" && break; kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  grep -q "relay.connected" "$work/run.log" || fail "the receiver did not connect"
}
# Ctrl+C: everything stops.
stop_run() {
  kill -INT -- "-$run_pid"
  for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$run_pid" 2>/dev/null && fail "scripts/run did not stop on Ctrl+C"
  sleep 0.3
  pgrep -g "$run_pid" >/dev/null && fail "processes of scripts/run outlived it: $(pgrep -a -g "$run_pid")"
  grep -q "heron.signal, exiting" "$work/run.log" || fail "the receiver did not end on its own terms"
}

start_run

api=$(sed -n 's/^  Phone page:  \(https:[^ ]*\)\/$/\1/p' "$work/run.log")
password=$(sed -n 's/^  Password:    \([^ ]*\) .*$/\1/p' "$work/run.log")
[[ "$api" == https://127.0.0.1:* ]] || fail "no https address printed"
[[ -n "$password" && "$password" != heron-demo ]] || fail "no generated password"
ps -eo args | grep -F -- "$password" | grep -v grep && fail "the password is on a command line"
grep -q "▄\|█\|▀" "$work/run.log" || fail "no QR code printed"
grep -q "server.started serving" "$work/run.log" || fail "heron-server serve did not start"
grep -q "this page's certificate: *$(openssl x509 -in "$data/server.pem" -noout -fingerprint -sha256 | sed 's/^.*=//')" \
  "$work/run.log" || fail "no fingerprint of the page's certificate to compare"
grep -q 'relay.connecting url="wss://127.0.0.1' "$work/run.log" || fail "the receiver does not use wss"
grep -q "tls.extra_root" "$work/run.log" || fail "the receiver did not take the extra root"

ca="$data/ca.pem"
# Read whole before searching: grep -q stops at the first match, and under pipefail the cut-off
# curl would fail the check.
page=$(curl -sS --cacert "$ca" "$api/") || fail "the phone page cannot be fetched"
grep -q 'id="signin-form"' <<<"$page" || fail "the page has no sign-in"
grep -q 'certificate' <<<"$page" || fail "the page does not explain the certificate warning"
grep -q 'SHA-256 fingerprint' <<<"$page" || fail "the page does not ask to compare the fingerprint"
login() { curl -sS -o /dev/null -w '%{http_code}' --cacert "$ca" -H 'content-type: application/json' \
            -d "{\"email\":\"$1\",\"password\":\"$2\",\"deviceType\":\"phone\"}" "$api/login"; }
[[ $(login demo@heron.example heron-demo) == 401 ]] || fail "the demo account works on the LAN server"
[[ $(login phone@heron.lan "$password") == 200 ]] || fail "the generated password does not work"
[[ $(curl -sS -o /dev/null -w '%{http_code}' --cacert "$ca" "$api/dev/state") == 404 ]] || fail "/dev/state is served"
# A client that does not know the authority is refused.
curl -sS -o /dev/null "$api/" 2>/dev/null && fail "the server's certificate passed without the authority"
[[ $(cat "$auth") == *'"phone@heron.lan"'* ]] || fail "the receiver was not signed in to the LAN server"

port=${api##*:}
stop_run
curl -sS -o /dev/null --cacert "$ca" "$api/" 2>/dev/null && fail "something still listens on port $port"
[[ $(cat "$auth") == *'"phone@heron.lan"'* ]] || fail "the receiver's sign-in to the LAN server was not kept"

# Again: the account and the receiver's sign-in are still valid; no new password is made.
start_run
grep -q "shown when the account was made" "$work/run.log" || fail "a second run made the account again"
stop_run
echo "PASS"
