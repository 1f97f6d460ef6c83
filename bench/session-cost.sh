#!/usr/bin/env bash
# Measures what a live session costs: Lumivane's CPU time (as a share of one core) and peak resident
# memory while it mirrors a remote desktop, next to FreeRDP's own X11 client (xfreerdp3) connected to
# the same server at the same time, for
#   (a) a still desktop, and
#   (b) a desktop where a terminal prints one line every 100 ms.
#
# The server is xrdp with xorgxrdp: unlike FreeRDP's shadow server on Xvfb (which repaints the whole
# screen many times a second), it sends only what changed, so a still desktop stays still. It runs in
# private mount, network and process namespaces on loopback, with a test user that exists only there
# (bind-mounted copies of /etc/passwd, /etc/shadow and /etc/group) and its own configuration, logs and
# pid files under a private /tmp. Each client gets its own session (same user, same scene).
#
# Usage (as root, after tools/setup.sh --bench and a build):
#   bench/session-cost.sh [--build DIR] [--seconds N] [--settle N] [--out DIR]
#     --build DIR    build folder holding lumivane and tools/qtfb-standin (default: build in the repository)
#     --seconds N    length of each measured phase (default: 60)
#     --settle N     seconds between the sessions being up (or the change starting) and measuring (default: 5)
#     --out DIR      also keep pictures of the tablet screen and the logs there (outside /tmp)
# COST_TRACE=1 traces the part inside the namespaces.
set -euo pipefail

USER_NAME=lvcost
PASSWORD=cost-password
SIZE=1404x1780

if [ "${1:-}" != --inside ]; then
    repo=$(realpath "$(dirname "$0")/..")
    buildDir=$repo/build
    seconds=60
    settle=5
    out=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --build) buildDir=$(realpath -m "${2:?}"); shift 2 ;;
            --seconds) seconds=${2:?}; shift 2 ;;
            --settle) settle=${2:?}; shift 2 ;;
            --out) out=$(realpath -m "${2:?}"); shift 2 ;;
            -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
            *) echo "session-cost: unknown option $1 (see --help)" >&2; exit 2 ;;
        esac
    done
    case "$seconds$settle" in *[!0-9]*) echo "session-cost: --seconds and --settle take whole seconds" >&2; exit 2 ;; esac
    if [ "$seconds" -lt 1 ]; then echo "session-cost: --seconds must be at least 1" >&2; exit 2; fi
    if [ "$(id -u)" != 0 ]; then echo "session-cost: run as root (it uses private namespaces)" >&2; exit 1; fi
    for f in "$buildDir/lumivane" "$buildDir/tools/qtfb-standin/qtfb-standin"; do
        if [ ! -x "$f" ]; then
            echo "session-cost: $f is missing; build first:" >&2
            echo "  cmake -S $repo -B $buildDir -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $buildDir -j4 --target lumivane qtfb-standin" >&2
            exit 1
        fi
    done
    for tool in xrdp xrdp-sesman xfreerdp3 Xvfb xdpyinfo xterm xlogo xsetroot xauth openssl unshare ss ip; do
        command -v "$tool" >/dev/null || { echo "session-cost: $tool is missing; run tools/setup.sh --bench" >&2; exit 1; }
    done
    for f in /usr/lib/xorg/Xorg /usr/lib/xorg/modules/drivers/xrdpdev_drv.so /etc/X11/xrdp/xorg.conf; do
        [ -e "$f" ] || { echo "session-cost: $f is missing; run tools/setup.sh --bench" >&2; exit 1; }
    done
    case "$out" in
        /tmp|/tmp/*|/home|/home/*|/dev/shm|/dev/shm/*)
            echo "session-cost: --out must lie outside /tmp, /home and /dev/shm (private inside)" >&2; exit 2 ;;
    esac
    [ -z "$out" ] || mkdir -p "$out"
    # The binaries and the desktop launcher go outside the /tmp that the namespace covers (lumivane's
    # socket path is fixed there).
    bin=$(mktemp -d /var/tmp/lumivane-cost.XXXXXX)
    trap 'rm -rf "$bin"' EXIT
    cp "$buildDir/lumivane" "$buildDir/tools/qtfb-standin/qtfb-standin" "$repo/tools/rdp-desktop.sh" "$bin/"
    # /run/xrdp holds xrdp's compiled-in pid and socket paths; a tmpfs covers it inside.
    mkdir -p /run/xrdp
    # The whole run is bounded; when unshare ends, so does every process inside (--kill-child).
    bound=$(( 2 * (seconds + settle) + 240 ))
    status=0
    timeout --kill-after=10 "$bound" unshare -m -n -p --fork --kill-child --mount-proc --propagation private \
        bash "$(realpath "$0")" --inside "$bin" "$seconds" "$settle" "$out" || status=$?
    [ "$status" != 124 ] || echo "session-cost: stopped after $bound s" >&2
    exit "$status"
fi

# ---- inside the private namespaces (this shell is pid 1 of its process namespace) ----
bin=$2; [ -z "${COST_TRACE:-}" ] || set -x
seconds=$3
settle=$4
out=$5
source "$(dirname "$0")/../tools/private-run.sh"
privateRun
mount -t tmpfs -o mode=755 tmpfs /run/xrdp
mkdir -p -m 1777 /run/xrdp/sockdir /tmp/.X11-unix
mkdir -p /tmp/etc /tmp/xrdp /tmp/lv
mkdir -p -m 1777 /tmp/lv/ready
export WLOG_LEVEL=ERROR
logs=/tmp/xrdp

fail() { echo "session-cost: $*" >&2; exit 1; }

# Every process this shell starts; stopped by pid on the way out, together with whatever they
# started (the xrdp sessions), which are listed by pid from this namespace's /proc.
pids=()
stopAll() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 50); do
        local alive=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    local d
    for d in /proc/[0-9]*; do [ "${d#/proc/}" = $$ ] || kill -TERM "${d#/proc/}" 2>/dev/null || true; done
    sleep 0.5
    for d in /proc/[0-9]*; do [ "${d#/proc/}" = $$ ] || kill -KILL "${d#/proc/}" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
saveLogs() {
    [ -n "$out" ] || return 0
    cp "$logs"/*.log "$logs"/*.out /tmp/lv/*.out /tmp/lv/desktop/xvfb.log "$out/" 2>/dev/null || true
    cp /home/$USER_NAME/.xorgxrdp.*.log "$out/" 2>/dev/null || true
}
trap 'saveLogs; stopAll' EXIT

# ---- a test user that exists only in this mount namespace ----
hash=$(openssl passwd -6 "$PASSWORD")
cp /etc/passwd /etc/shadow /etc/group /tmp/etc/
! grep -q "^$USER_NAME:" /tmp/etc/passwd /tmp/etc/group || fail "a user or group $USER_NAME exists already"
# The first number from 4242 on that is neither a user id nor a group id.
USER_ID=$(awk -F: '{used[$3] = 1} END {for (i = 4242; i in used; i++); print i}' /tmp/etc/passwd /tmp/etc/group)
echo "$USER_NAME:x:$USER_ID:$USER_ID:session cost:/home/$USER_NAME:/bin/sh" >> /tmp/etc/passwd
echo "$USER_NAME:$hash:19000:0:99999:7:::" >> /tmp/etc/shadow
echo "$USER_NAME:x:$USER_ID:" >> /tmp/etc/group
for f in passwd shadow group; do mount --bind /tmp/etc/$f /etc/$f; done
mkdir -p -m 700 /home/$USER_NAME
chown $USER_ID:$USER_ID /home/$USER_NAME

# ---- the desktop each session shows ----
# A blue root, a logo and an 80 x 24 terminal; the terminal stays empty until /tmp/lv/changing
# exists, then prints a time stamp line every 100 ms (scrolling its text area).
ticks=$(( (seconds + settle + 60) * 10 ))
waits=$(( (seconds + settle + 120) * 2 ))
cat > /tmp/lv/ticker.sh <<EOF
#!/bin/bash
for _ in \$(seq $waits); do [ -e /tmp/lv/changing ] && break; sleep 0.5; done
for _ in \$(seq $ticks); do printf '%s\n' "\$(date '+%H:%M:%S.%N')"; sleep 0.1; done
EOF
cat > /tmp/lv/startwm.sh <<'EOF'
#!/bin/sh
xsetroot -solid '#3366cc'
xlogo -geometry 500x400+120+160 &
xterm -geometry 80x24+120+700 -e /tmp/lv/ticker.sh &
sleep 1
touch "/tmp/lv/ready/$$"
wait
EOF
printf '#!/bin/sh\nexit 0\n' > /tmp/lv/reconnect.sh
chmod 755 /tmp/lv/*.sh

# ---- xrdp and xrdp-sesman with their own configuration ----
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout $logs/key.pem -out $logs/cert.pem >/dev/null 2>&1 || fail "openssl could not make a certificate"
cat > $logs/xrdp.ini <<EOF
[Globals]
ini_version=1
fork=true
port=tcp://127.0.0.1:3389
use_vsock=false
tcp_nodelay=true
tcp_keepalive=true
security_layer=tls
crypt_level=none
certificate=$logs/cert.pem
key_file=$logs/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=
allow_channels=true
allow_multimon=false
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=32
new_cursors=true
use_fastpath=both

[Logging]
LogFile=$logs/xrdp.log
LogLevel=INFO
EnableSyslog=false

[Channels]
rdpdr=false
rdpsnd=false
drdynvc=true
cliprdr=true
rail=false
xrdpvr=false
tcutils=false

[Xorg]
name=Xorg
lib=libxup.so
username=ask
password=ask
ip=127.0.0.1
port=-1
code=20
EOF
cat > $logs/sesman.ini <<EOF
[Globals]
ListenAddress=127.0.0.1
ListenPort=3350
EnableUserWindowManager=false
UserWindowManager=startwm.sh
DefaultWindowManager=/tmp/lv/startwm.sh
ReconnectScript=/tmp/lv/reconnect.sh

[Security]
AllowRootLogin=false
MaxLoginRetry=4
TerminalServerUsers=tsusers
TerminalServerAdmins=tsadmins
AlwaysGroupCheck=false

[Sessions]
X11DisplayOffset=10
MaxSessions=4
KillDisconnected=true
DisconnectedTimeLimit=0
IdleTimeLimit=0
Policy=UBC

[Logging]
LogFile=$logs/sesman.log
LogLevel=INFO
EnableSyslog=false

[Xorg]
param=/usr/lib/xorg/Xorg
param=-config
param=xrdp/xorg.conf
param=-noreset
param=-nolisten
param=tcp
param=-logfile
param=.xorgxrdp.%s.log

[Chansrv]
FuseMountName=thinclient_drives
FileUmask=077

[ChansrvLogging]
LogLevel=WARNING
EnableSyslog=false

[SessionVariables]
EOF

# xrdp-sesman listens on ::1 even when told 127.0.0.1, so ask for any listener on the port.
listening() { [ -n "$(ss -ltnH "( sport = :$1 )")" ]; }
waitPort() { # port, tenths of a second
    for _ in $(seq "$2"); do listening "$1" && return 0; sleep 0.1; done
    return 1
}

xrdp-sesman -n -c $logs/sesman.ini >$logs/sesman.out 2>&1 &
pids+=($!)
waitPort 3350 100 || fail "xrdp-sesman did not listen (see $logs/sesman.log)"
xrdp -n -c $logs/xrdp.ini >$logs/xrdp.out 2>&1 &
pids+=($!)
waitPort 3389 100 || fail "xrdp did not listen"

# ---- the clients ----
# Lumivane, with the display-server stand-in playing the tablet's screen; commands reach the
# stand-in through a pipe so pictures can be taken at the end of each phase.
mkfifo /tmp/lv/standin.in
"$bin/qtfb-standin" --id 42 --log /tmp/lv/records.txt --script - </tmp/lv/standin.in >/tmp/lv/standin.out 2>&1 &
standin=$!
pids+=($standin)
exec 7<>/tmp/lv/standin.in
for _ in $(seq 100); do [ -S /tmp/qtfb.sock ] && break; sleep 0.05; done
[ -S /tmp/qtfb.sock ] || fail "the display-server stand-in did not start"
hex=$(printf '%s' "$PASSWORD" | od -An -tx1 | tr -d ' \n')
QTFB_KEY=42 "$bin/lumivane" --host 127.0.0.1 --port 3389 --user $USER_NAME --password-hex "$hex" \
    >/tmp/lv/lumivane.out 2>&1 &
lumivane=$!
pids+=($lumivane)

# FreeRDP's X11 client on its own Xvfb display, same size and colour depth as Lumivane asks for,
# with its own home (FreeRDP keeps its trust store there).
"$bin/rdp-desktop.sh" start-x --display :20 --size 1500x1900 --state /tmp/lv/desktop || fail "Xvfb :20 did not start"
read -r xvfbPid _ < /tmp/lv/desktop/xvfb.pid
pids+=("$xvfbPid")
mkdir -p /home/xclient
DISPLAY=:20 HOME=/home/xclient xfreerdp3 /v:127.0.0.1:3389 /u:$USER_NAME /p:"$PASSWORD" /cert:ignore /size:$SIZE /bpp:16 \
    >/tmp/lv/xfreerdp3.out 2>&1 &
xfreerdp=$!
pids+=($xfreerdp)

# Both sessions are up when each scene has started.
for _ in $(seq 400); do
    [ "$(find /tmp/lv/ready -type f | wc -l)" -ge 2 ] && break
    kill -0 $lumivane 2>/dev/null || break
    kill -0 $xfreerdp 2>/dev/null || break
    sleep 0.1
done
kill -0 $lumivane 2>/dev/null || { cat /tmp/lv/lumivane.out >&2; fail "lumivane ended early"; }
kill -0 $xfreerdp 2>/dev/null || { cat /tmp/lv/xfreerdp3.out >&2; fail "xfreerdp3 ended early"; }
[ "$(find /tmp/lv/ready -type f | wc -l)" -ge 2 ] || fail "the two xrdp sessions did not start (see $logs/sesman.log)"
sleep "$settle"

# ---- measuring ----
hz=$(getconf CLK_TCK)
cpuTicks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hwmKb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
updates() { awk '$3 == "01"' /tmp/lv/records.txt | wc -l; }
# Bytes each client socket has received from port 3389 so far, as "pid bytes" lines.
received() {
    ss -tinpH state established '( dport = :3389 )' | awk '
        /users:/ { match($0, /pid=[0-9]+/); pid = substr($0, RSTART + 4, RLENGTH - 4) }
        /bytes_received:/ { match($0, /bytes_received:[0-9]+/); print pid, substr($0, RSTART + 15, RLENGTH - 15) }'
}
bytesOf() { received | awk -v p="$1" '$1 == p {print $2; found = 1} END {if (!found) print "?"}' | head -n 1; }
difference() { if [ "$1" = "?" ] || [ "$2" = "?" ]; then echo "?"; else echo $(($2 - $1)); fi; }

declare -A result
startupPeak=("$(hwmKb $lumivane)" "$(hwmKb $xfreerdp)")
measure() { # phase name
    local phase=$1 p t0 t1
    local -A c0 b0
    for p in $lumivane $xfreerdp; do
        echo 5 > /proc/$p/clear_refs   # restarts the peak resident size from the current one
        c0[$p]=$(cpuTicks $p)
        b0[$p]=$(bytesOf $p)
    done
    local u0
    u0=$(updates)
    t0=$(date +%s%N)
    sleep "$seconds"
    t1=$(date +%s%N)
    for p in $lumivane $xfreerdp; do
        kill -0 $p 2>/dev/null || fail "a client ended during phase $phase"
        local c1 b1
        c1=$(cpuTicks $p)
        b1=$(bytesOf $p)
        result[$phase,$p,cpu]=$(awk -v d=$((c1 - c0[$p])) -v hz="$hz" -v ns=$((t1 - t0)) \
            'BEGIN {printf "%.3f", 100 * d / hz / (ns / 1e9)}')
        result[$phase,$p,rss]=$(awk -v k="$(hwmKb $p)" 'BEGIN {printf "%.1f", k / 1024}')
        result[$phase,$p,bytes]=$(difference "${b0[$p]}" "$b1")
    done
    result[$phase,updates]=$(( $(updates) - u0 ))
    if [ -n "$out" ]; then
        echo "png $out/tablet-$phase.png" >&7
    fi
}

echo "session-cost: measuring ${seconds} s of a still desktop" >&2
measure still
touch /tmp/lv/changing
sleep "$settle"
echo "session-cost: measuring ${seconds} s of a desktop changing every 100 ms" >&2
measure changing
sleep 1

serverVersion=$(xrdp --version 2>/dev/null | awk 'NR == 1 {print $2}')
clientVersion=$(xfreerdp3 /version 2>/dev/null | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+/) {print $i; exit}}')
peakOf() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN {m = a / 1024; if (b > m) m = b; if (c > m) m = c; printf "%.1f", m}'; }
lumivanePeak=$(peakOf "${startupPeak[0]}" "${result[still,$lumivane,rss]}" "${result[changing,$lumivane,rss]}")
xfreerdpPeak=$(peakOf "${startupPeak[1]}" "${result[still,$xfreerdp,rss]}" "${result[changing,$xfreerdp,rss]}")

echo
echo "Live session cost: ${seconds} s per phase, server xrdp ${serverVersion} with xorgxrdp (one session per client),"
echo "loopback, ${SIZE}, 16 bits per pixel; CPU as a share of one core; peak RSS within the phase."
printf '%-34s %-10s %9s %13s %15s %16s\n' phase client "CPU %" "peak RSS MB" "bytes received" "screen refreshes"
for phase in still changing; do
    label="(a) still desktop"
    [ $phase = changing ] && label="(b) a line printed every 100 ms"
    printf '%-34s %-10s %9s %13s %15s %16s\n' "$label" lumivane "${result[$phase,$lumivane,cpu]}" \
        "${result[$phase,$lumivane,rss]}" "${result[$phase,$lumivane,bytes]}" "${result[$phase,updates]}"
    printf '%-34s %-10s %9s %13s %15s %16s\n' "" "xfreerdp3" "${result[$phase,$xfreerdp,cpu]}" \
        "${result[$phase,$xfreerdp,rss]}" "${result[$phase,$xfreerdp,bytes]}" "-"
done
echo "peak RSS over the whole run, start-up included: lumivane ${lumivanePeak} MB, xfreerdp3 ${xfreerdpPeak} MB (FreeRDP ${clientVersion})"
for p in $lumivane $xfreerdp; do
    if [ "${result[still,$p,bytes]}" != 0 ]; then
        echo "note: the server sent ${result[still,$p,bytes]} bytes to pid $p while the desktop was meant to be still"
    fi
done
echo "machine: $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, $(uname -r)"

verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
goalA=$(awk -v c="${result[still,$lumivane,cpu]}" 'BEGIN {print (c < 1) ? 1 : 0}')
goalB=$(awk -v c="${result[changing,$lumivane,cpu]}" -v x="${result[changing,$xfreerdp,cpu]}" 'BEGIN {print (c < x) ? 1 : 0}')
goalM=$(awk -v m="$lumivanePeak" 'BEGIN {print (m < 64) ? 1 : 0}')
echo "goal (a) below 1 % of a core: $(verdict "$goalA"); goal (b) below xfreerdp3: $(verdict "$goalB");" \
     "peak RSS below 64 MB: $(verdict "$goalM")"

echo quit >&7
exec 7>&-
