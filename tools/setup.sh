#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12 (run as root).
# With --bench it also installs what bench/session-cost.sh measures against: xrdp with
# xorgxrdp and FreeRDP's X11 client.
# FreeRDP 3 comes from bookworm-backports; that suite is added with the mirror address
# already configured in this machine's apt sources.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "setup.sh must run as root" >&2
    exit 1
fi

backportsList=/etc/apt/sources.list.d/lumivane-backports.list

findMirror() {
    # First Debian archive URI (not the security archive) of the configured sources.
    local uri=""
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' /etc/apt/sources.list.d/*.sources |
              grep -v -- '-security' | head -n 1 || true)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; break}}' \
              /etc/apt/sources.list | grep -v -- '-security' | head -n 1 || true)
    fi
    printf '%s' "$uri"
}

if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    mirror=$(findMirror)
    if [ -z "$mirror" ]; then
        echo "setup.sh: no Debian mirror found in the apt sources" >&2
        exit 1
    fi
    echo "deb $mirror bookworm-backports main" > "$backportsList"
fi

bench=0
[ "${1:-}" = "--bench" ] && bench=1

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake pkg-config git ca-certificates \
    libgtest-dev libgmock-dev googletest libbenchmark-dev libpng-dev \
    iproute2 util-linux procps \
    xvfb x11-utils x11-xserver-utils xdotool x11-apps xterm \
    valgrind clang libclang-rt-14-dev >/dev/null
apt-get install -y -qq --no-install-recommends -t bookworm-backports \
    freerdp3-dev freerdp3-shadow-x11 winpr3-utils >/dev/null

if [ "$bench" = 1 ]; then
    # bench/session-cost.sh runs its own xrdp in private namespaces; a system service that this
    # run newly installs is stopped and disabled, so the machine serves no RDP.
    xrdpWasInstalled=$(dpkg-query -W -f='${Status}' xrdp 2>/dev/null | grep -c 'ok installed' || true)
    apt-get install -y -qq --no-install-recommends xrdp xorgxrdp xauth openssl >/dev/null
    apt-get install -y -qq --no-install-recommends -t bookworm-backports freerdp3-x11 >/dev/null
    if [ "$xrdpWasInstalled" = 0 ]; then
        if [ -d /run/systemd/system ]; then
            systemctl disable --now xrdp xrdp-sesman >/dev/null 2>&1 || true
        else
            invoke-rc.d xrdp stop >/dev/null 2>&1 || true
            update-rc.d xrdp disable >/dev/null 2>&1 || true
        fi
    fi
fi
echo "setup.sh: packages installed"
