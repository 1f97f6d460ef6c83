#!/usr/bin/env bash
# Runs the tablet bundle (armhf lumivane with its lib/) under user-mode emulation
# (qemu-arm -cpu cortex-a7) against the x86 display-server stand-in, each run in private
# mount and network namespaces, and checks what the program does there.
#
#   run-armhf-tests.sh --standin PATH --native PATH (--tarball FILE | --bundle DIR)
#                      [--root DIR] [--work DIR] [--keep]
#
# --tarball   dist/lumivane-armhf.tar.xz (unpacked into the work folder), or
# --bundle    an unpacked bundle folder holding lumivane and lib/
# --standin   the x86 qtfb-standin binary
# --native    the x86 lumivane binary: the reference for the screens the armhf one draws
# --root      root folder for qemu's -L; default: the glibc-only root that tools/build-armhf.sh
#             leaves in its cache, so every other library must come from the bundle
# --work      folder for logs and screenshots (default: a new folder under /var/tmp); it
#             must not lie under /tmp, /home or /dev/shm, which the runs cover with tmpfs
# --keep      keep the work folder even when every check passes
#
# Exit status: 0 all checks pass, 1 a check failed, 2 bad usage, 77 skipped (no bundle, no
# qemu-arm, no emulation root, or not root), for CTest's SKIP_RETURN_CODE.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
skip=77
shmId=4711
socketPath=/tmp/qtfb.sock
waitMs=30000  # each wait of the stand-in; the emulated program is about 10 times slower

# ---------------------------------------------------------------------------------------------
# Inside the namespaces: runs the stand-in with a scenario's script and the program, then
# writes "<stand-in status> <program status>" to OUT/status.
#   --in-namespace SCENARIO OUT STANDIN PROGRAM [ARGS...]
# ---------------------------------------------------------------------------------------------
stopProcess() {
    local pid=$1 i
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    kill -TERM "$pid" 2>/dev/null || true
    sleep 2
    kill -KILL "$pid" 2>/dev/null || true
}

# Per-scenario hooks run inside the namespaces before the stand-in starts and after the
# program has ended; a scenario that needs servers (Xvfb, an RDP server) starts them there.
prepareScenario() { :; }
finishScenario() { :; }

inNamespace() {
    local scenario=$1 out=$2 standin=$3; shift 3
    ip link set lo up
    mount -t tmpfs tmpfs /tmp
    mount -t tmpfs tmpfs /home
    mkdir -p /home/root
    mount -t tmpfs tmpfs /dev/shm
    export HOME=/home/root
    unset XDG_CONFIG_HOME
    cd /
    prepareScenario "$scenario" "$out"

    "$standin" --socket "$socketPath" --id "$shmId" --log "$out/standin.log" --script "$out/script" \
        > "$out/standin.out" 2> "$out/standin.err" &
    local standinPid=$! key="" i
    for i in $(seq 100); do
        key=$(sed -n 's/^QTFB_KEY=//p' "$out/standin.out")
        [ -n "$key" ] && break
        kill -0 "$standinPid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$key" ]; then
        echo "the stand-in did not start" >> "$out/standin.err"
        kill -TERM "$standinPid" 2>/dev/null || true
        echo "- -" > "$out/status"
        return
    fi

    QTFB_KEY=$key "$@" > "$out/program.out" 2>&1 &
    local programPid=$! standinStatus=0 programStatus=0 graceTicks=30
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
    # The script ends once the program has closed its connection; one that has not ended by
    # then gets ten seconds, then a SIGTERM (its orderly stop), then SIGKILL.
    stopProcess "$programPid"
    wait "$programPid" || programStatus=$?
    finishScenario "$scenario" "$out"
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
usage() { sed -n '6,17p' "$self" | sed 's/^# \{0,1\}//' >&2; exit 2; }

tarball="" bundle="" standin="" native="" work="" keep=0
root="${LUMIVANE_CACHE:-/var/cache/lumivane-armhf}/runtime-root"
while [ $# -gt 0 ]; do
    case $1 in
        --tarball) tarball=${2:?}; shift 2 ;;
        --bundle) bundle=${2:?}; shift 2 ;;
        --standin) standin=${2:?}; shift 2 ;;
        --native) native=${2:?}; shift 2 ;;
        --root) root=${2:?}; shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --keep) keep=1; shift ;;
        *) usage ;;
    esac
done
{ [ -n "$tarball" ] || [ -n "$bundle" ]; } && [ -n "$standin" ] && [ -n "$native" ] || usage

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

if [ -z "$work" ]; then
    work=$(mktemp -d /var/tmp/lumivane-armhf-test.XXXXXX)
else
    rm -rf "$work"; mkdir -p "$work"
fi
work=$(readlink -f "$work")
root=$(readlink -f "$root")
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
    for file in program.out standin.err; do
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
    unshare -m -n --propagation private -- "$self" --in-namespace "$scenario" "$out" "$standin" "$@" || true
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
# Place for the run against FreeRDP's shadow server on Xvfb: its prepareScenario starts Xvfb and
# the server inside the namespaces, the program gets --host/--user/--password-hex/--connect,
# and the check compares the mirrored desktop in the stand-in's screenshot.

checkBundle
checkHintScreen

if [ "$failures" -gt 0 ]; then
    echo "FAILED: $failures check(s); logs and screenshots in $work"
    exit 1
fi
echo "PASSED: armhf bundle under qemu-arm -cpu cortex-a7"
[ "$keep" = 1 ] || rm -rf "$work"
