#!/usr/bin/env bash
# Runs the tablet bundle (armhf lumivane with its lib/) under user-mode emulation
# (qemu-arm -cpu cortex-a7) against the x86 display-server stand-in, each run in private
# mount, network and PID namespaces, and checks what the program does there: the hint screen
# without connection details, and a live session against FreeRDP's shadow server on Xvfb
# (packages of tools/setup.sh), each next to the same run of the native x86 build; with --e2e,
# also the end-to-end cases of a termination signal cancelling a stalled connection attempt, run
# against the bundle.
#
#   run-armhf-tests.sh --standin PATH --native PATH (--tarball FILE | --bundle DIR)
#                      [--e2e PATH] [--root DIR] [--work DIR] [--slowdown N] [--keep]
#
# --tarball   dist/lumivane-armhf.tar.xz (unpacked into the work folder), or
# --bundle    an unpacked bundle folder holding lumivane and lib/
# --standin   the x86 qtfb-standin binary
# --native    the x86 lumivane binary: the reference for the screens the armhf one draws
# --e2e       the x86 e2e_tests binary, whose cancel cases then run the bundle's program
# --root      root folder for qemu's -L; default: the glibc-only root that tools/build-armhf.sh
#             leaves in its cache, so every other library must come from the bundle
# --work      folder for logs and screenshots (default: a new folder under /var/tmp); it
#             must not lie under /tmp, /home or /dev/shm, which the runs cover with tmpfs
# --slowdown  how many times longer than the native Release build the emulated program may take
#             (default 10): the waits on its work below and in the cancel cases are multiplied by it
# --keep      keep the work folder even when every check passes
#
# Exit status: 0 all checks pass, 1 a check failed, 2 bad usage, 77 skipped (no bundle, no
# qemu-arm, no emulation root, or not root), for CTest's SKIP_RETURN_CODE.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
skip=77
shmId=4711
socketPath=/tmp/qtfb.sock
# How many times longer than the native Release build the emulated program may take (--slowdown;
# inside the namespaces it comes through the environment); the waits on its work scale with it.
slowdown=${ARMHF_SLOWDOWN:-10}
setWaits() {
    waitMs=$((3000 * slowdown))  # each wait of the stand-in on the program's work
    connectSeconds=${ARMHF_CONNECT_SECONDS:-$((6 * slowdown))}  # the session scenario's wait for the session screen
}
setWaits
# The launcher of the Xvfb desktop and the shadow server; inside the namespaces, the copy that the
# outer part made when the repository lies under the covered /tmp.
launcher=${ARMHF_LAUNCHER:-$(readlink -f "$(dirname "$self")/../../tools/rdp-desktop.sh")}
desktopColour='#848242'  # the remote root: a mid-tone, which the picture path keeps only roughly
# privateRun: read now, before the namespaces cover /tmp, where the repository may lie.
source "$(dirname "$self")/../../tools/private-run.sh"

# ---------------------------------------------------------------------------------------------
# Inside the namespaces: starts the scenario's servers, runs the stand-in with the scenario's
# script and the program, then writes "<stand-in status> <program status>" to OUT/status.
#   --in-namespace SCENARIO OUT STANDIN PROGRAM [ARGS...]
# ---------------------------------------------------------------------------------------------
stopProcess() {
    local pid=$1 _
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    kill -TERM "$pid" 2>/dev/null || true
    sleep 2
    kill -KILL "$pid" 2>/dev/null || true
}

# Polls COMMAND about every 0.1 s, SECONDS * 10 times at most; status 0 once it succeeds.
waitUntil() {
    local seconds=$1 _; shift
    for _ in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

nowMs() { echo $(($(date +%s%N) / 1000000)); }
ended() { ! kill -0 "$1" 2>/dev/null; }
note() { echo "$*" >> "$out/notes"; }

# Feeds one command to the stand-in's script. The pipe is held open for reading here as well, so
# a write never fails, even once the stand-in has gone.
send() { printf '%s\n' "$*" 1>&"$scriptFd"; }

# --- The session scenario's servers: Xvfb with a solid root and FreeRDP's shadow server ---------
rdpUser=alice
rdpPassword=armhf-secret

# The shared launcher (tools/rdp-desktop.sh); its pid files, logs and SAM file go to OUT/desktop.
desktop() { "$launcher" "$1" --state "$out/desktop" --user "$rdpUser" --password "$rdpPassword"; }

startServers() {
    desktop start-x 2>> "$out/notes" || return 1
    export DISPLAY=:5
    xsetroot -solid "$desktopColour" || { note "xsetroot failed"; return 1; }
    desktop start-server 2>> "$out/notes"
}

stopServers() { desktop stop; }

# The distinct RGB565 values (4 hex digits each, one a line) in the view, rows 92..1871 of the
# stand-in's framebuffer; rows are deduplicated first, so a uniform view costs one row's worth.
viewValues() {
    dd if="/dev/shm/qtfb_$shmId" bs=2808 skip=92 count=1780 status=none |
        od -An -v -tx2 -w2808 | sort -u | head -n 4 | tr ' ' '\n' | sed '/^$/d' | sort -u
}

# Waits up to SECONDS for the view to hold one value that stays for a second and that
# ACCEPT VALUE approves; prints it.
waitForView() {
    local seconds=$1 accept=$2 deadline values value
    deadline=$(($(nowMs) + seconds * 1000))
    while [ "$(nowMs)" -lt "$deadline" ] && kill -0 "$programPid" 2>/dev/null; do
        values=$(viewValues)
        if [ "$(wc -l <<<"$values")" = 1 ] && "$accept" "$values"; then
            value=$values
            sleep 1
            if [ "$(viewValues)" = "$value" ]; then
                echo "$value"
                return 0
            fi
        fi
        sleep 0.3
    done
    return 1
}

notWhite() { [ "$1" != ffff ]; }

# The session screen is up once the program asked for refresh mode 0 (a SetRefreshMode record).
sessionShown() { grep -Eq '^[0-9]+ [0-9]+ 05 00 00 00 00 00 00 00( 00)*$' "$out/standin.log"; }
sessionShownOrEnded() { sessionShown || ended "$programPid"; }

# Drives the stand-in through a live session: waits for the session screen and for the mirrored
# desktop to settle in the view, keeps the bar's pixels and a screenshot, then taps the bar's
# CLOSE. Findings go to OUT/session as "key value" lines.
driveSession() {
    local started=$1 value
    waitUntil "$connectSeconds" sessionShownOrEnded || true
    if ! sessionShown; then
        if ! ended "$programPid"; then
            note "no session screen within $connectSeconds s"
        else
            note "the program ended before its session screen"
        fi
        send quit
        return
    fi
    echo "session-ms $(($(nowMs) - started))" >> "$out/session"
    if value=$(waitForView $((3 * slowdown)) notWhite); then
        echo "desktop $value" >> "$out/session"
        echo "desktop-ms $(($(nowMs) - started))" >> "$out/session"
    else
        note "the view did not settle on one value other than white; it holds: $(viewValues | head -n 8 | tr '\n' ' ')"
    fi
    dd if="/dev/shm/qtfb_$shmId" of="$out/bar.raw" bs=2808 count=92 status=none || true
    send "png $out/session.png"
    send "tap 1300 40"
    send "wait-closed $waitMs"
    send quit
}

# Per-scenario hooks inside the namespaces: before the stand-in starts, while the program runs
# (after the scenario's fixed script has been fed), and after the program has ended.
prepareScenario() {
    case $scenario in
        session) export WLOG_LEVEL=ERROR; startServers ;;
    esac
}
driveScenario() {
    case $scenario in
        session) driveSession "$@" ;;
    esac
}
finishScenario() {
    case $scenario in
        session) stopServers ;;
    esac
}

inNamespace() {
    scenario=$1 out=$2
    local standin=$3; shift 3
    privateRun
    trap '' PIPE
    if ! prepareScenario; then
        finishScenario
        echo "- -" > "$out/status"
        return
    fi

    # The stand-in reads its script from a pipe: the scenario's fixed lines first, then whatever
    # driveScenario sends while it watches the run.
    mkfifo /tmp/script
    exec {scriptFd}<>/tmp/script
    "$standin" --socket "$socketPath" --id "$shmId" --log "$out/standin.log" --script /tmp/script \
        > "$out/standin.out" 2> "$out/standin.err" &
    local standinPid=$! key="" _
    for _ in $(seq 100); do
        key=$(sed -n 's/^QTFB_KEY=//p' "$out/standin.out")
        [ -n "$key" ] && break
        kill -0 "$standinPid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$key" ]; then
        echo "the stand-in did not start" >> "$out/standin.err"
        kill -TERM "$standinPid" 2>/dev/null || true
        finishScenario
        echo "- -" > "$out/status"
        return
    fi

    local started
    started=$(nowMs)
    QTFB_KEY=$key "$@" > "$out/program.out" 2>&1 &
    programPid=$!
    cat "$out/script" >&"$scriptFd"
    driveScenario "$started"
    local standinStatus=0 programStatus=0 graceTicks=30
    # A program that ended while the script still waits for it gets three seconds of grace,
    # then the stand-in is stopped rather than left to run out its timeouts.
    while kill -0 "$standinPid" 2>/dev/null; do
        if ! kill -0 "$programPid" 2>/dev/null; then
            graceTicks=$((graceTicks - 1))
            [ "$graceTicks" -gt 0 ] || kill -TERM "$standinPid" 2>/dev/null || true
        fi
        sleep 0.1
    done
    wait "$standinPid" || standinStatus=$?
    exec {scriptFd}>&-
    # The script ends once the program has closed its connection; one that has not ended by
    # then gets ten seconds, then a SIGTERM (its orderly stop), then SIGKILL.
    stopProcess "$programPid"
    wait "$programPid" || programStatus=$?
    echo "run-ms $(($(nowMs) - started))" >> "$out/times"
    finishScenario
    echo "$standinStatus $programStatus" > "$out/status"
}

if [ "${1:-}" = --in-namespace ]; then
    shift
    inNamespace "$@"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outside: arguments, preconditions, scenarios, checks.
# ---------------------------------------------------------------------------------------------
usage() { sed -n '10,24p' "$self" | sed 's/^# \{0,1\}//' >&2; exit 2; }

tarball="" bundle="" standin="" native="" e2e="" work="" keep=0
root="${LUMIVANE_CACHE:-/var/cache/lumivane-armhf}/runtime-root"
while [ $# -gt 0 ]; do
    case $1 in
        --tarball) tarball=${2:?}; shift 2 ;;
        --bundle) bundle=${2:?}; shift 2 ;;
        --standin) standin=${2:?}; shift 2 ;;
        --native) native=${2:?}; shift 2 ;;
        --e2e) e2e=${2:?}; shift 2 ;;
        --root) root=${2:?}; shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --slowdown) slowdown=${2:?}; shift 2 ;;
        --keep) keep=1; shift ;;
        *) usage ;;
    esac
done
{ [ -n "$tarball" ] || [ -n "$bundle" ]; } && [ -n "$standin" ] && [ -n "$native" ] || usage
[[ $slowdown =~ ^[1-9][0-9]*$ ]] || usage
setWaits

skipWith() { echo "SKIPPED: $*"; exit "$skip"; }
[ -z "$tarball" ] || [ -f "$tarball" ] || skipWith "no bundle at $tarball (make it with tools/build-armhf.sh)"
[ -z "$bundle" ] || [ -x "$bundle/lumivane" ] || skipWith "no bundle in $bundle"
command -v qemu-arm >/dev/null || skipWith "qemu-arm is not installed (tools/build-armhf.sh installs it)"
[ -e "$root/lib/ld-linux-armhf.so.3" ] || skipWith "no armhf root for qemu at $root (tools/build-armhf.sh makes it)"
[ "$(id -u)" = 0 ] || skipWith "needs root for the private namespaces"
[ -x "$standin" ] || { echo "no stand-in binary at $standin" >&2; exit 2; }
[ -x "$native" ] || { echo "no native lumivane binary at $native" >&2; exit 2; }

coveredPath() {
    case $(readlink -f "$1")/ in /tmp/* | /home/* | /dev/shm/*) return 0 ;; esac
    return 1
}

# A work folder that the runs' private /tmp would cover moves to /var/tmp.
if [ -z "$work" ] || coveredPath "$(dirname "$work")"; then
    work=$(mktemp -d /var/tmp/lumivane-armhf-test.XXXXXX)
else
    rm -rf "$work"; mkdir -p "$work"
fi
work=$(readlink -f "$work")
root=$(readlink -f "$root")
# Binaries of a build tree (and the launcher of a clone) under /tmp are copied out of the way of
# the runs' private /tmp.
for binary in standin native launcher; do
    if coveredPath "${!binary}"; then
        cp "${!binary}" "$work/$binary.bin"
        printf -v "$binary" '%s' "$work/$binary.bin"
    fi
done
standin=$(readlink -f "$standin")
native=$(readlink -f "$native")
if [ -n "$tarball" ]; then
    tar -xJf "$tarball" -C "$work"
    bundle=$work/lumivane
fi
bundle=$(readlink -f "$bundle")
for path in "$work" "$bundle" "$root" "$standin" "$native"; do
    if coveredPath "$path"; then
        echo "$path lies under /tmp, /home or /dev/shm, which the test runs cover; use another place" >&2
        exit 2
    fi
done

failures=0
pass() { echo "ok - $*"; }
fail() { echo "not ok - $*"; failures=$((failures + 1)); }
showLogs() {
    local out=$1 file
    for file in notes program.out standin.err desktop/server.log; do
        [ -s "$out/$file" ] && { echo "--- $out/$file"; tail -n 20 "$out/$file"; }
    done
    return 0
}

# Runs SCENARIO with the stand-in script on standard input for the program PROGRAM [ARGS...];
# results land in $work/NAME.
runScenario() {
    local scenario=$1 name=$2; shift 2
    local out=$work/$name
    mkdir -p "$out"
    sed "s|@OUT@|$out|g" > "$out/script"
    # A private PID namespace as well: whatever a run leaves behind ends with it.
    ARMHF_SLOWDOWN=$slowdown ARMHF_CONNECT_SECONDS=$connectSeconds ARMHF_LAUNCHER=$launcher unshare -m -n -p --kill-child --mount-proc --propagation private -- \
        "$self" --in-namespace "$scenario" "$out" "$standin" "$@" || true
    [ -s "$out/status" ] || echo "- -" > "$out/status"
    read -r standinStatus programStatus < "$out/status"
}

# The first byte of each record the program sent, in order, from the stand-in's log.
recordTypes() { awk '{print $3}' "$1/standin.log" | tr '\n' ' '; }

# --- The bundle itself --------------------------------------------------------------------------
checkBundle() {
    local readelf
    readelf=$(command -v arm-linux-gnueabihf-readelf || command -v readelf || true)
    if [ -z "$readelf" ]; then
        fail "bundle: no readelf to inspect it"
        return
    fi
    local dynamic missing="" file lib
    dynamic=$("$readelf" -d "$bundle/lumivane")
    if grep -q '(RPATH).*\[\$ORIGIN/lib\]' <<<"$dynamic" && ! grep -q RUNPATH <<<"$dynamic"; then
        pass "bundle: lumivane has RPATH \$ORIGIN/lib and no RUNPATH"
    else
        fail "bundle: lumivane lacks RPATH \$ORIGIN/lib (or has a RUNPATH)"
    fi
    for file in "$bundle/lumivane" "$bundle"/lib/*; do
        for lib in $("$readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case $lib in libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*) continue ;; esac
            [ -f "$bundle/lib/$lib" ] || missing="$missing $lib (for $(basename "$file"))"
        done
    done
    if [ -z "$missing" ]; then
        pass "bundle: every library that lumivane and lib/ need beyond glibc is in lib/"
    else
        fail "bundle: missing in lib/:$missing"
    fi
    if grep -q 'glibc [0-9.]* or newer' "$bundle/CONTENTS.txt" 2>/dev/null; then
        pass "bundle: CONTENTS.txt names the glibc it needs"
    else
        fail "bundle: CONTENTS.txt is missing or names no glibc version"
    fi
}

# --- Hint screen: no profile, no options ------------------------------------------------------
# The message screen that sends the user to the launcher, exactly as the native build draws it;
# BACK ends the run with status 0 after one Terminate record, the last one sent.
hintScript() {
    cat <<EOF
wait-client $waitMs
wait-update $waitMs
png @OUT@/screen.png
tap 300 420
wait-closed $waitMs
quit
EOF
}

checkHintRun() {
    local label=$1 out=$2 types
    types=$(recordTypes "$out")
    if [ "$standinStatus" = 0 ] && [ "$programStatus" = 0 ] && [[ $types == 00\ * ]] &&
        [ "$(tr ' ' '\n' <<<"$types" | grep -c '^03$')" = 1 ] && [[ $types == *" 03 " ]]; then
        return 0
    fi
    fail "$label: hint screen run (stand-in status $standinStatus, program status $programStatus, records: $types)"
    showLogs "$out"
    return 1
}

checkHintScreen() {
    runScenario hint native-hint "$native" < <(hintScript)
    if ! checkHintRun "native reference" "$work/native-hint"; then
        return
    fi
    runScenario hint armhf-hint qemu-arm -cpu cortex-a7 -L "$root" "$bundle/lumivane" < <(hintScript)
    if checkHintRun "armhf" "$work/armhf-hint"; then
        pass "armhf: hint screen shown, BACK ends the run with status 0 after one Terminate"
        if cmp -s "$work/native-hint/screen.png" "$work/armhf-hint/screen.png"; then
            pass "armhf: hint screen is pixel for pixel the native build's"
        else
            fail "armhf: hint screen differs from the native build's (see $work/*-hint/screen.png)"
        fi
    fi
}

# --- Session against a real RDP server ----------------------------------------------------------
# FreeRDP's shadow server mirrors an Xvfb desktop whose root is one solid mid-tone. The program
# connects with --host/--user/--password-hex; the driver inside the namespaces waits for the
# session screen (SetRefreshMode 0), then for the view to hold one grey, then taps CLOSE, which
# must end the run with status 0 and a Terminate as the last record. The mid-tone has red unlike
# blue, so swapped channels would show; the picture path rounds mid-tones, so the grey only has to
# lie within 6 of the formula's. The bar is drawn by the program alone and must match the native
# build's pixel for pixel.
sessionScript() { echo "wait-client $waitMs"; }

# The grey level an RGB565 value (4 hex digits) holds, or -1 when it is not a packed grey.
greyOf() {
    local p=$((16#$1)) r g b
    r=$((p >> 11)) g=$((p >> 5 & 63)) b=$((p & 31))
    if [ "$r" = "$b" ] && [ $((g >> 1)) = "$r" ]; then echo $((g << 2)); else echo -1; fi
}

# The grey level the program makes of the remote root colour: (77 R + 150 G + 29 B) >> 8.
desktopGrey() { echo $(((77 * 16#${desktopColour:1:2} + 150 * 16#${desktopColour:3:2} + 29 * 16#${desktopColour:5:2}) >> 8)); }

sessionValue() { sed -n "s/^$2 //p" "$1/session" 2>/dev/null; }

checkSessionRun() {
    local label=$1 out=$2 types desktop grey expected problems=""
    expected=$(desktopGrey)
    types=$(recordTypes "$out")
    desktop=$(sessionValue "$out" desktop)
    [ "$standinStatus" = 0 ] && [ "$programStatus" = 0 ] ||
        problems="$problems; stand-in status $standinStatus, program status $programStatus"
    [ -n "$(sessionValue "$out" session-ms)" ] || problems="$problems; no session screen (SetRefreshMode 0)"
    if [ -z "$desktop" ]; then
        problems="$problems; no uniform desktop in the view"
    else
        grey=$(greyOf "$desktop")
        [ "$grey" -ge 0 ] && [ $((grey - expected)) -le 6 ] && [ $((expected - grey)) -le 6 ] ||
            problems="$problems; the view holds $desktop (grey $grey), not grey $expected +-6"
    fi
    [[ $types == *" 03 " ]] && [ "$(tr ' ' '\n' <<<"$types" | grep -c '^03$')" = 1 ] ||
        problems="$problems; Terminate is not the one last record"
    if [ -z "$problems" ]; then
        return 0
    fi
    fail "$label: session run${problems} (records: $types)"
    showLogs "$out"
    return 1
}

checkSession() {
    local hex out tool
    for tool in Xvfb xdpyinfo xsetroot winpr-hash3 freerdp-shadow-cli3; do
        if ! command -v "$tool" >/dev/null; then
            fail "session: $tool is not installed (tools/setup.sh installs it)"
            return
        fi
    done
    hex=$(printf '%s' "$rdpPassword" | od -An -tx1 | tr -d ' \n')
    local options=(--host 127.0.0.1 --user "$rdpUser" --password-hex "$hex")
    connectSeconds=20
    runScenario session native-session "$native" "${options[@]}" < <(sessionScript)
    checkSessionRun "native reference" "$work/native-session" || return 0
    connectSeconds=$((6 * slowdown))
    runScenario session armhf-session qemu-arm -cpu cortex-a7 -L "$root" "$bundle/lumivane" "${options[@]}" \
        < <(sessionScript)
    out=$work/armhf-session
    checkSessionRun armhf "$out" || return 0
    pass "armhf: live session against the shadow server: session screen after $(sessionValue "$out" session-ms) ms," \
         "the desktop settled in the view after $(sessionValue "$out" desktop-ms) ms as grey" \
         "$(greyOf "$(sessionValue "$out" desktop)") (native build: $(greyOf "$(sessionValue "$work/native-session" desktop)")," \
         "formula: $(desktopGrey));" \
         "CLOSE ended the run with status 0 after one Terminate, $(sed -n 's/^run-ms //p' "$out/times") ms in all"
    if cmp -s "$work/native-session/bar.raw" "$out/bar.raw"; then
        pass "armhf: the session screen's bar is pixel for pixel the native build's"
    else
        fail "armhf: the session screen's bar differs from the native build's (see $work/*-session/session.png)"
    fi
}

# --- A signal cancels a stalled connection attempt ------------------------------------------------
# The end-to-end cases run the bundle's program under emulation in place of the native one, and
# expect what the bundle's FreeRDP patches make of a stalled attempt (the list in CONTENTS.txt):
# every stalled stage, the TLS handshake included, ends on the signal, with one connection only.
checkCancel() {
    local patches log=$work/cancel.log
    patches=$(sed -n 's/^  \([A-Za-z0-9._-]*\)\.patch:.*/\1/p' "$bundle/CONTENTS.txt" | tr '\n' ' ')
    if LUMIVANE_E2E_PROGRAM="qemu-arm -cpu cortex-a7 -L $root $bundle/lumivane" \
        LUMIVANE_E2E_FREERDP_PATCHES="$patches" LUMIVANE_E2E_SLOWDOWN=$slowdown \
        "$e2e" --gtest_filter=Startup.SignalCancelsAStalledAttempt > "$log" 2>&1; then
        pass "armhf: a signal ends every stalled stage of the attempt (bundle's patches: $patches)"
    else
        fail "armhf: the cancel of a stalled attempt (log: $log)"
        grep -E 'Failure|startup_test|Which is|Expected' "$log" | head -n 20
    fi
}

checkBundle
checkHintScreen
checkSession
[ -z "$e2e" ] || checkCancel

if [ "$failures" -gt 0 ]; then
    echo "FAILED: $failures check(s); logs and screenshots in $work"
    exit 1
fi
echo "PASSED: armhf bundle under qemu-arm -cpu cortex-a7"
[ "$keep" = 1 ] || rm -rf "$work"
