#!/usr/bin/env bash
# Sets up this machine (Debian 12, as root), builds Lumivane and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh

buildDir=${LUMIVANE_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$buildDir" -j "$jobs"

# End-to-end cases each start real processes (the program, Xvfb, the RDP server) in their own
# namespaces; half the cores keeps them from starving each other.
ctest --test-dir "$buildDir" --output-on-failure -j "$(( jobs > 2 ? jobs / 2 : 1 ))"
