#!/usr/bin/env bash
# Sets up this machine (Debian 12, as root), builds Lumivane and shows it working without the
# tablet: the display-server stand-in plays the tablet's screen, a real RDP server (FreeRDP's
# shadow server on an Xvfb desktop) plays the remote computer. Everything runs in private
# namespaces on loopback. Pictures of the tablet screen land in the output folder (default demo/).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$(realpath -m "${1:-demo}")

tools/setup.sh
buildDir=${LUMIVANE_BUILD_DIR:-build}
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$buildDir" -j "$(nproc)" --target lumivane qtfb-standin
mkdir -p "$out"

# Binaries, the desktop launcher and pictures stay out of the way of the /tmp and /home that the
# namespace covers.
bin=$(mktemp -d /var/tmp/lumivane-demo.XXXXXX)
cp "$buildDir/lumivane" "$buildDir/tools/qtfb-standin/qtfb-standin" tools/rdp-desktop.sh "$bin/"
mkdir "$bin/out"
status=0
unshare -m -n --propagation private bash "$repo/tools/demo-inside.sh" "$bin" "$bin/out" || status=$?
cp "$bin/out/"* "$out/"
rm -rf "$bin"
[ "$status" = 0 ] || exit "$status"
echo "Pictures of the tablet screen:"
ls -1 "$out"/*.png
