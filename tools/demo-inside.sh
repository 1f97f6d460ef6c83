#!/usr/bin/env bash
# The demo's body, inside private mount and network namespaces (see demo.sh).
set -euo pipefail
bin=$1
out=$2
: > "$out/lumivane.log" # FreeRDP's own logging of the runs
source "$(dirname "$0")/private-run.sh"
privateRun
export WLOG_LEVEL=ERROR
desktop() { "$bin/rdp-desktop.sh" "$1" --user alice --password demo-password; }
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    desktop stop
    wait 2>/dev/null || true
}
trap cleanup EXIT

runScreen() { # runs the stand-in with a script while lumivane runs with the given options
    local script=$1; shift
    "$bin/qtfb-standin" --id 42 --log "/tmp/records-$RANDOM.txt" --script "$script" &
    local standin=$!
    for _ in $(seq 100); do [ -S /tmp/qtfb.sock ] && break; sleep 0.05; done
    QTFB_KEY=42 "$bin/lumivane" "$@" >>"$out/lumivane.log" 2>&1 &
    local program=$!
    wait "$standin" || echo "demo: the stand-in reported a time-out" >&2
    wait "$program" || echo "demo: lumivane exited with status $?" >&2
}

echo "1. No connection details: the hint screen"
cat > /tmp/hint.script <<EOS
wait-client 5000
wait-update 5000
png $out/1-hint-screen.png
tap 300 420
wait-closed 5000
EOS
runScreen /tmp/hint.script

echo "2. A live session against a real RDP server"
desktop start-x
export DISPLAY=:5
xsetroot -solid '#3366cc'
xlogo -geometry 500x400+120+160 &
pids+=($!)
xclock -update 1 -geometry 320x320+800+220 &
pids+=($!)
# The typed text lands in cat, which shows it again; no shell runs what is typed.
xterm -geometry 60x10+120+700 -e cat &
pids+=($!)
desktop start-server
sleep 0.5

cat > /tmp/session.script <<EOS
png-next-update $out/2-connecting-screen.png
wait-client 5000
wait-update 5000
sleep 4000
png $out/3-session.png
# a tap into the terminal focuses it, then typed keys arrive there
tap 400 900
sleep 300
key 0x48
key 0x49
key 0x20
key 0x54
key 0x41
key 0x42
key 0x4C
key 0x45
key 0x54
key 0x01000004
sleep 2500
png $out/4-typed-text.png
tap 1300 40
wait-closed 10000
EOS
hex=$(printf '%s' demo-password | od -An -tx1 | tr -d ' \n')
runScreen /tmp/session.script --host 127.0.0.1 --user alice --password-hex "$hex"
