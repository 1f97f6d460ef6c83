#!/usr/bin/env bash
# Starts and stops a real RDP server for the end-to-end tests, the emulated tablet test, the demo
# and the benchmarks: an Xvfb desktop with FreeRDP's shadow server on it, NLA against a SAM file.
# It runs in the caller's namespaces (a private mount and network namespace keeps the display
# number, the port and /tmp to the caller), keeps pid files, logs and the SAM file in a state
# folder, and stops what it started by pid.
#
#   rdp-desktop.sh COMMAND [--state DIR] [--display :N] [--size WxH] [--port N]
#                          [--user NAME] [--password TEXT]
#
# start-x       starts Xvfb (depth 24, -nolisten tcp, -noreset) and waits until it answers
#               xdpyinfo; a start whose keymap fails is retried twice
# start-server  writes the SAM file, starts freerdp-shadow-cli3 on the display bound to
#               127.0.0.1, and waits until the port accepts and that server is the listener
# stop-server   stops the server: SIGTERM, then SIGKILL if it has not ended within 5 s
# stop          stops the server, then Xvfb (SIGKILL after 3 s)
#
# --state DIR      state folder (default /tmp/rdp-desktop): xvfb.pid and server.pid ("pid start-time"
#                  of the running process; empty once stopped), xvfb.log, server.log, users.sam,
#                  and a FIFO the waits pause on
# --display :N     X display (default :5)
# --size WxH       desktop size (default 1404x1780)
# --port N         RDP port on 127.0.0.1 (default 3389)
# --user NAME      the SAM file's user (default alice)
# --password TEXT  that user's password (default secret123)
#
# Every wait is bounded. A start prints nothing when it succeeds; when it fails it stops what it
# started, prints the reason on standard error and exits with status 1. Bad usage: status 2.
set -euo pipefail

usage() {
    echo "usage: rdp-desktop.sh start-x|start-server|stop-server|stop [--state DIR] [--display :N]" \
         "[--size WxH] [--port N] [--user NAME] [--password TEXT]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
command=$1; shift
state=/tmp/rdp-desktop display=:5 size=1404x1780 port=3389 user=alice password=secret123
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --state) state=$2 ;;
        --display) display=$2 ;;
        --size) size=$2 ;;
        --port) port=$2 ;;
        --user) user=$2 ;;
        --password) password=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[[ $display =~ ^:[0-9]+$ && $size =~ ^[0-9]+x[0-9]+$ && $port =~ ^[0-9]+$ ]] || usage

fail() { echo "rdp-desktop: $*" >&2; exit 1; }

# Forks are dear on a busy machine, so the waits below run on shell built-ins: no subshells,
# results in variables.
now() { local t=${EPOCHREALTIME/[.,]/}; nowMs=$((10#$t / 1000)); }

# Pauses for SECONDS (a fraction) by reading from a FIFO of the state folder that never has data.
pause() {
    if [ -z "${pauseFd:-}" ]; then
        [ -p "$state/pause" ] || mkfifo "$state/pause"
        exec {pauseFd}<>"$state/pause"
    fi
    read -r -t "$1" -u "$pauseFd" _ || true
}

# Sets startTime to the start time of a process (field 22 of its stat), which tells it from a later
# one with the same pid; empty when there is no such process or it has ended (a zombie has).
readStartTime() {
    local stat fields
    startTime=""
    read -r stat 2>/dev/null < "/proc/$1/stat" || return 0
    read -ra fields <<<"${stat##*) }"
    case ${fields[0]} in Z | X) return 0 ;; esac
    startTime=${fields[19]}
}
alive() { readStartTime "$1"; [ -n "$startTime" ]; }

# Sets recordedPid to the pid that NAME.pid records when that very process still runs, else empty.
readRecordedPid() {
    local pid="" start=""
    recordedPid=""
    read -r pid start 2>/dev/null < "$state/$1.pid" || true
    [ -n "$pid" ] && readStartTime "$pid" && [ -n "$start" ] && [ "$startTime" = "$start" ] && recordedPid=$pid
    return 0
}

recordPid() { readStartTime "$2"; echo "$2 $startTime" > "$state/$1.pid"; }

# Waits up to MS milliseconds for PID to end; status 0 once it has.
waitEnded() {
    local pid=$1 deadline
    now; deadline=$((nowMs + $2))
    while alive "$pid"; do
        now; [ "$nowMs" -lt "$deadline" ] || return 1
        pause 0.02
    done
}

# Stops the process that NAME.pid records: SIGTERM, then SIGKILL after MS milliseconds. The pid
# file is emptied.
stopRecorded() {
    readRecordedPid "$1"
    if [ -n "$recordedPid" ]; then
        kill -TERM "$recordedPid" 2>/dev/null || true
        if ! waitEnded "$recordedPid" "$2"; then
            kill -KILL "$recordedPid" 2>/dev/null || true
            waitEnded "$recordedPid" 2000 || true
        fi
    fi
    : > "$state/$1.pid"
}

# True when Xvfb PID owns the display (its lock file names it: an X server already on that
# display answers too, while the new one is on its way out) and the display answers.
displayAnswers() {
    local lockPid=""
    read -r lockPid 2>/dev/null < "/tmp/.X${display#:}-lock" || return 1
    [ "$lockPid" = "$1" ] && DISPLAY=$display timeout 5 xdpyinfo >/dev/null 2>&1
}

startX() {
    readRecordedPid xvfb
    [ -z "$recordedPid" ] || fail "Xvfb of $state runs already (pid $recordedPid)"
    local attempt pid deadline reason=""
    # Xvfb now and then fails to compile its keymap when many start at once; a new start succeeds.
    for attempt in 1 2 3; do
        Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp -noreset > "$state/xvfb.log" 2>&1 &
        pid=$!
        recordPid xvfb "$pid"
        reason="Xvfb did not answer on $display"
        now; deadline=$((nowMs + 10000))
        while [ "$nowMs" -lt "$deadline" ]; do
            if ! alive "$pid"; then
                reason="Xvfb exited: $(tail -n 5 "$state/xvfb.log")"
                break
            fi
            displayAnswers "$pid" && return 0
            pause 0.03
            now
        done
        stopRecorded xvfb 3000
    done
    fail "$reason"
}

# True when PID holds a socket listening on the port: an inode of /proc/net/tcp{,6} in state 0A
# (listen) whose local port is ours, among PID's descriptors.
listensOnPort() {
    local pid=$1 hexPort table line lines inode
    printf -v hexPort '%04X' "$port"
    # sl, local address:port, remote address:port, state, then five fields before the inode.
    local pattern="^ *[0-9]+: [0-9A-F]+:$hexPort [0-9A-F]+:[0-9A-F]+ 0A ([^ ]+ +){5}([0-9]+) "
    for table in /proc/net/tcp /proc/net/tcp6; do
        mapfile -t lines 2>/dev/null < "$table" || continue
        for line in "${lines[@]}"; do
            [[ $line =~ $pattern ]] || continue
            inode=${BASH_REMATCH[2]}
            [ -n "$(find "/proc/$pid/fd" -maxdepth 1 -lname "socket:\\[$inode\\]" -print -quit 2>/dev/null)" ] &&
                return 0
        done
    done
    return 1
}

portAccepts() { : 2>/dev/null 3<>"/dev/tcp/127.0.0.1/$port"; }

startServer() {
    readRecordedPid server
    [ -z "$recordedPid" ] || fail "the shadow server of $state runs already (pid $recordedPid)"
    local sam=$state/users.sam pid deadline
    winpr-hash3 -u "$user" -p "$password" -f sam > "$sam" || fail "winpr-hash3 failed"
    DISPLAY=$display WLOG_LEVEL=ERROR freerdp-shadow-cli3 /bind-address:127.0.0.1 "/port:$port" "/sam-file:$sam" \
        > "$state/server.log" 2>&1 &
    pid=$!
    recordPid server "$pid"
    # A server whose port is taken exits at once; until then another listener must not count, nor
    # be connected to (one that never accepts would fill its queue and stall the connect).
    now; deadline=$((nowMs + 15000))
    while [ "$nowMs" -lt "$deadline" ]; do
        if ! alive "$pid"; then
            : > "$state/server.pid"
            fail "shadow server exited: $(tail -n 5 "$state/server.log")"
        fi
        listensOnPort "$pid" && portAccepts && return 0
        pause 0.02
        now
    done
    stopRecorded server 5000
    fail "shadow server did not listen on 127.0.0.1:$port"
}

umask 077 # the SAM file, the logs and the pid files are the caller's alone
[ -d "$state" ] || mkdir -p "$state"
case $command in
    start-x) startX ;;
    start-server) startServer ;;
    stop-server) stopRecorded server 5000 ;;
    stop) stopRecorded server 5000; stopRecorded xvfb 3000 ;;
    *) usage ;;
esac
