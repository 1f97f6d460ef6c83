#!/usr/bin/env bash
# Peak memory (VmHWM) of lumivane in a live 1404 x 1780 session against FreeRDP's shadow server on
# Xvfb, with the desktop changing all the time, and where that memory goes.
#
# The program is built as the tablet bundle builds it (Release) against three FreeRDP builds:
#   bundle     the FreeRDP the bundle ships, built natively (tools/freerdp/build-native.sh: same
#              source, patches and options as tools/build-armhf.sh)
#   unpatched  the same without this project's patches (tools/freerdp/patches)
#   debian     Debian's FreeRDP 3 packages installed on this machine (tools/setup.sh)
# Each run happens in private mount, network and PID namespaces. The breakdown comes from
# /proc/<pid>/smaps, sampled every 0.2 s; the sample with the largest resident size is the one
# reported.
#
#   bench/peak-memory.sh [--seconds N] [--only bundle|unpatched|debian] [--keep-smaps DIR] [--massif]
#
# --massif   also run each session under valgrind's massif and print the heap at its peak by
#            allocation site (slow: the program runs about 20 times slower; use --seconds 40)
#
# Run as root on Debian 12 after tools/setup.sh. The first run builds FreeRDP (cached).
set -euo pipefail

width=1404
height=1780
password=secret123

if [ "${1:-}" != --inside ]; then
    repo=$(cd "$(dirname "$0")/.." && pwd)
    seconds=20
    only=""
    keep=""
    massif=0
    while [ $# -gt 0 ]; do
        case $1 in
            --seconds) seconds=$2; shift 2 ;;
            --only) only=$2; shift 2 ;;
            --keep-smaps) keep=$(realpath -m "$2"); shift 2 ;;
            --massif) massif=1; shift ;;
            *) echo "usage: peak-memory.sh [--seconds N] [--only bundle|unpatched|debian] [--keep-smaps DIR] [--massif]" >&2
               exit 2 ;;
        esac
    done
    [ "$(id -u)" = 0 ] || { echo "peak-memory: run as root (private namespaces)" >&2; exit 2; }
    [ -z "$keep" ] || mkdir -p "$keep"

    # Builds lumivane and the display-server stand-in against the FreeRDP under PREFIX (empty:
    # the system's), as the bundle builds the program; prints the build folder.
    buildAgainst() {
        local name=$1 prefix=$2 dir=$repo/build-peak-$1
        [ "$(cat "$dir/freerdp-prefix" 2>/dev/null)" = "$prefix" ] || rm -rf "$dir"
        PKG_CONFIG_PATH=${prefix:+$prefix/lib/pkgconfig} cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
            -DLUMIVANE_TESTS=OFF -DLUMIVANE_BENCH=OFF >/dev/null
        echo "$prefix" > "$dir/freerdp-prefix"
        cmake --build "$dir" -j "${LUMIVANE_JOBS:-4}" --target lumivane qtfb-standin >/dev/null
        echo "$dir"
    }

    names=(bundle unpatched debian)
    [ -z "$only" ] || names=("$only")
    declare -A results
    for name in "${names[@]}"; do
        case $name in
            bundle) prefix=$("$repo/tools/freerdp/build-native.sh" | tail -n 1) ;;
            unpatched) prefix=$("$repo/tools/freerdp/build-native.sh" --without-patches | tail -n 1) ;;
            debian) prefix="" ;;
            *) echo "peak-memory: unknown build $name" >&2; exit 2 ;;
        esac
        dir=$(buildAgainst "$name" "$prefix")
        version=$(pkg-config --modversion freerdp3 2>/dev/null || true)
        [ -z "$prefix" ] || version=$(cat "$prefix/freerdp.version")
        # The binaries go outside the /tmp that the namespace covers.
        bin=$(mktemp -d /var/tmp/lumivane-peak.XXXXXX)
        cp "$dir/lumivane" "$dir/tools/qtfb-standin/qtfb-standin" "$repo/tools/rdp-desktop.sh" "$bin/"
        echo "peak-memory: $name (FreeRDP $version), ${seconds} s" >&2
        timeout --kill-after=10 $((seconds + 120)) unshare -m -n -p --fork --kill-child --mount-proc \
            --propagation private bash "$(realpath "$0")" --inside "$bin" "$seconds" 0 > "$bin/report" \
            || { cat "$bin/report" >&2; rm -rf "$bin"; echo "peak-memory: the $name run failed" >&2; exit 1; }
        results[$name]="FreeRDP $version: $(cat "$bin/report")"
        if [ "$massif" = 1 ]; then
            echo "peak-memory: $name under massif" >&2
            timeout --kill-after=10 $((seconds + 180)) unshare -m -n -p --fork --kill-child --mount-proc \
                --propagation private bash "$(realpath "$0")" --inside "$bin" "$seconds" 1 >/dev/null \
                || { rm -rf "$bin"; echo "peak-memory: the $name run under massif failed" >&2; exit 1; }
            results[$name]+=$'\n'"  heap at massif's peak, by allocation site (0.5 % or more):"$'\n'
            # The tree ms_print draws under the table row of the peak snapshot, three levels deep.
            peakSnapshot=$(awk -F= '/^snapshot=/ {n = $2} /^heap_tree=peak/ {print n}' "$bin/massif.out")
            ms_print --threshold=0.5 "$bin/massif.out" > "$bin/massif.txt"
            results[$name]+=$(awk -v n="$peakSnapshot" '
                $1 == n && NF >= 6 {row = 1; next}
                row && /\(heap allocation functions\)/ {tree = 1}
                tree && /^ *$/ {exit}
                tree && (/^[0-9]/ || (index($0, "->") > 0 && index($0, "->") <= 5))' "$bin/massif.txt" | sed -E 's/ \(in [^)]*\)//; s/0x[0-9A-F]+: //')
        fi
        [ -z "$keep" ] || cp "$bin/peak.smaps" "$keep/$name.smaps"
        rm -rf "$bin"
    done

    echo "Peak resident memory (VmHWM) of lumivane, Release build, live ${width} x ${height} session at"
    echo "16 bits per pixel against FreeRDP's shadow server on Xvfb, desktop changing, ${seconds} s:"
    for name in "${names[@]}"; do
        echo
        echo "== $name: ${results[$name]}"
    done
    if [ -n "${results[bundle]:-}" ]; then
        peak=$(awk '/^peak/ {print $2; exit}' <<<"${results[bundle]#*: }")
        echo
        echo "goal: the bundle's FreeRDP peaks below 64 MB: $(awk -v p="$peak" 'BEGIN {print (p < 64) ? "met" : "NOT met"}')"
    fi
    exit 0
fi

# ---- inside the private namespaces (this shell is pid 1 of its process namespace) ----
bin=$2
seconds=$3
underMassif=$4
source "$(dirname "$0")/../tools/private-run.sh"
privateRun
mkdir -p -m 1777 /tmp/.X11-unix
export WLOG_LEVEL=ERROR
export DISPLAY=:5

fail() { echo "peak-memory: $*" >&2; exit 1; }
pids=()
stopAll() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    sleep 1
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stopAll EXIT

# Xvfb at WIDTH x HEIGHT and FreeRDP's shadow server on it (user alice, NLA), on 127.0.0.1:3389.
startDesktopServer() {
    local w=$1 h=$2
    local options=(--state /tmp/desktop --display "$DISPLAY" --size "${w}x${h}" --user alice --password "$password")
    "$bin/rdp-desktop.sh" start-x "${options[@]}" || fail "Xvfb did not start"
    "$bin/rdp-desktop.sh" start-server "${options[@]}" || fail "the shadow server did not start"
}

startDesktopServer "$width" "$height"

# The desktop keeps changing: a terminal scrolls a time stamp every 100 ms and the root colour
# alternates every second.
xsetroot -solid '#3366cc'
xterm -geometry 100x40+100+600 -e bash -c 'while :; do date +%H:%M:%S.%N; sleep 0.1; done' >/dev/null 2>&1 &
pids+=($!)
xlogo -geometry 400x300+700+100 >/dev/null 2>&1 &
pids+=($!)
(
    while :; do
        xsetroot -solid '#3366cc'; sleep 1
        xsetroot -solid '#cc6633'; sleep 1
    done
) &
pids+=($!)

echo "sleep $(( (seconds + 60) * 1000 ))" > /tmp/standin.script
"$bin/qtfb-standin" --id 42 --log /tmp/records.txt --script /tmp/standin.script >/tmp/standin.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /tmp/qtfb.sock ] && break; sleep 0.05; done
[ -S /tmp/qtfb.sock ] || { cat /tmp/standin.out >&2; fail "the display-server stand-in did not start"; }
hex=$(printf '%s' "$password" | od -An -tx1 | tr -d ' \n')
runner=()
[ "$underMassif" = 0 ] || runner=(valgrind --tool=massif --threshold=0.5 --massif-out-file="$bin/massif.out")
QTFB_KEY=42 "${runner[@]}" "$bin/lumivane" --host 127.0.0.1 --user alice --password-hex "$hex" >/tmp/lumivane.out 2>&1 &
lumivane=$!
pids+=($lumivane)

# Samples the program's mappings every 0.2 s; keeps the sample with the largest resident total.
rssOf() { awk '/^Rss:/ {s += $2} END {print s + 0}' "$1"; }
best=0
end=$(( $(date +%s) + seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
    kill -0 "$lumivane" 2>/dev/null || { cat /tmp/lumivane.out >&2; fail "lumivane ended early"; }
    cp "/proc/$lumivane/smaps" /tmp/sample.smaps 2>/dev/null || break
    rss=$(rssOf /tmp/sample.smaps)
    if [ "$rss" -gt "$best" ]; then
        best=$rss
        mv /tmp/sample.smaps "$bin/peak.smaps"
    fi
    sleep 0.2
done
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$lumivane/status")
updates=$(awk '$3 == "01"' /tmp/records.txt | wc -l)
[ "$updates" -gt 5 ] || fail "the session showed nothing ($updates screen updates)"

# Under massif the program ends now (by SIGTERM, as the launcher ends it), so that massif writes
# its profile.
if [ "$underMassif" = 1 ]; then
    kill -TERM "$lumivane"
    for _ in $(seq 600); do kill -0 "$lumivane" 2>/dev/null || break; sleep 0.1; done
    [ -s "$bin/massif.out" ] || fail "massif wrote no profile"
fi

# The largest sample, mapping by mapping, in groups (kB). Anonymous mappings with 0.5 MiB or more
# resident are listed one by one: the big buffers (the GDI surface, codec buffers, malloc arenas).
awk -v hwm="$hwm" -v w="$width" -v h="$height" '
    function group(path) {
        if (path ~ /\/lumivane$/) return "program binary"
        if (path ~ /libfreerdp|libwinpr/) return "FreeRDP libraries"
        if (path ~ /libicu/) return "ICU libraries"
        if (path ~ /libssl|libcrypto/) return "OpenSSL libraries"
        if (path ~ /\.so/) return "other libraries (C, C++, zlib...)"
        if (path ~ /^\/dev\/shm\//) return "framebuffer (shared memory)"
        if (path == "[heap]") return "heap (brk)"
        if (path == "[stack]") return "main stack"
        if (path == "") return "anonymous mappings"
        return "other (" path ")"
    }
    function flush() {
        if (!started) return
        g = group(path); sum[g] += rss; total += rss
        if (path == "" && rss >= 512) big[++n] = sprintf("%8.1f MB resident of %8.1f MB mapped", rss / 1024, size / 1024)
    }
    /^[0-9a-f]+-[0-9a-f]+ / { flush(); started = 1; path = (NF >= 6) ? $6 : ""; next }
    /^Size:/ { size = $2 }
    /^Rss:/ { rss = $2 }
    END {
        flush()
        printf "peak %.1f MB (VmHWM); largest sample %.1f MB resident\n", hwm / 1024, total / 1024
        for (g in sum) printf "%d\t  %-36s %7.1f MB\n", sum[g], g, sum[g] / 1024 | "sort -rn | cut -f2-"
        close("sort -rn | cut -f2-")
        printf "  anonymous mappings with 0.5 MB or more resident (a %d x %d 32-bit surface is %.1f MB):\n", w, h, w * h * 4 / 1048576
        for (i = 1; i <= n; i++) print "    " big[i]
    }' "$bin/peak.smaps"
