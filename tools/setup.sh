#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12 (run as root).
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
echo "setup.sh: packages installed"
