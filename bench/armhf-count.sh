#!/usr/bin/env bash
# Instructions per view pixel of the desktop conversion as the tablet's build compiles it, for
# benchmark cases 1 to 3: mirror_count cross-built for armhf with the toolchain, sysroot and build
# type of tools/build-armhf.sh's program, run under `qemu-arm -cpu cortex-a7` with QEMU's own
# instruction-counting plugin (tests/plugin/insn.c). Debian's qemu-user ships no plugins but
# loads them, so the plugin is built from Debian's source of the installed qemu-user version.
# Counts are of executed guest (ARM) instructions and are the same from run to run.
#
#   bench/armhf-count.sh [--sysroot DIR] [--build-type TYPE] [--work DIR]
#
# --sysroot     an armhf sysroot holding FreeRDP (the program sysroot of tools/build-armhf.sh);
#               without it, tools/build-armhf.sh runs first (cached under LUMIVANE_CACHE) and the
#               sysroot its program build used is taken
# --build-type  CMAKE_BUILD_TYPE of the cross build (default Release, as the bundle is built)
# --work        folder for the plugin, its source and the cross build (default build-armhf-count)
#
# Run as root on Debian 12 amd64: installs what it needs with apt-get. The qemu source comes
# through a private apt configuration whose mirror is the one the machine's apt sources use.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${LUMIVANE_CACHE:-/var/cache/lumivane-armhf}
sysroot=
buildType=Release
work=$repo/build-armhf-count
runs=3
cases=(1_whole_view_changed_zoom_1 2_whole_view_changed_zoom_2 2_whole_view_changed_zoom_3
       3_whole_view_still_zoom_1)

die() { printf 'armhf-count: %s\n' "$*" >&2; exit 1; }
say() { printf 'armhf-count: %s\n' "$*" >&2; }

while [ $# -gt 0 ]; do
    case $1 in
        --sysroot) sysroot=$(readlink -f "$2"); shift 2 ;;
        --build-type) buildType=$2; shift 2 ;;
        --work) work=$(readlink -m "$2"); shift 2 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ "$(id -u)" = 0 ] || die "run as root (it installs packages with apt-get)"

# ---- host tools ----
hostPackages=(qemu-user crossbuild-essential-armhf gcc cmake make pkg-config xz-utils libglib2.0-dev binutils)
missing=()
for p in "${hostPackages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
qemu-arm -h | grep -q -- '^-plugin' || die "this qemu-arm does not accept -plugin"

# ---- the sysroot ----
if [ -z "$sysroot" ]; then
    say "building the tablet bundle's FreeRDP and program (tools/build-armhf.sh)"
    LUMIVANE_CACHE=$cache "$repo/tools/build-armhf.sh" >&2
    # The program build of this work tree that tools/build-armhf.sh has just configured names its
    # sysroot.
    newest=
    for c in "$cache"/lumivane-build-*/CMakeCache.txt; do
        [ -f "$c" ] && grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$c" || continue
        if [ -z "$newest" ] || [ "$c" -nt "$newest" ]; then newest=$c; fi
    done
    [ -n "$newest" ] || die "no program build of $repo in $cache"
    sysroot=$(sed -n 's/^LUMIVANE_ARMHF_SYSROOT:[A-Z]*=//p' "$newest")
fi
[ -d "$sysroot/usr/include/freerdp3" ] || die "no FreeRDP 3 headers in the sysroot $sysroot"

# ---- the counting plugin, from Debian's source of the installed qemu-user ----
mkdir -p "$work"
qemuSource=$(dpkg-query -W -f='${source:Package}' qemu-user)
qemuVersion=$(dpkg-query -W -f='${source:Version}' qemu-user)
plugin=$work/plugin-$qemuVersion/libinsn.so
if [ ! -f "$plugin" ]; then
    # shellcheck source=../tools/private-apt.sh
    source "$repo/tools/private-apt.sh"
    mirror=$(findMirror)
    security=$(findSecurityMirror)
    [ -n "$mirror" ] || die "no Debian archive found in the machine's apt sources"
    aptDir=$work/apt
    writeAptConf "$aptDir" "$aptDir/apt.conf" "$(dpkg --print-architecture)"
    {
        echo "deb-src $mirror bookworm main"
        echo "deb-src $mirror bookworm-updates main"
        [ -z "$security" ] || echo "deb-src $security bookworm-security main"
    } > "$aptDir/sources.list"
    say "fetching the source of $qemuSource $qemuVersion"
    apt-get -c "$aptDir/apt.conf" -q update >/dev/null
    sources=$work/qemu-source
    rm -rf "$sources"; mkdir -p "$sources"
    (cd "$sources" && apt-get -c "$aptDir/apt.conf" -q source --download-only "$qemuSource=$qemuVersion" >/dev/null) ||
        die "apt-get could not fetch the source of $qemuSource $qemuVersion"
    orig=$(ls "$sources"/*.orig.tar.* | head -n 1)
    # Only the plugin and the plugin interface header are needed (Debian's patches touch neither).
    top=$(tar tf "$orig" | awk -F/ 'NR == 1 {print $1}')
    tar xf "$orig" -C "$sources" "$top/tests/plugin/insn.c" "$top/include/qemu/qemu-plugin.h"
    mkdir -p "$(dirname "$plugin")"
    # shellcheck disable=SC2046
    gcc -O2 -shared -fPIC -I "$sources/$top/include/qemu" $(pkg-config --cflags glib-2.0) \
        "$sources/$top/tests/plugin/insn.c" -o "$plugin.tmp" $(pkg-config --libs glib-2.0)
    mv "$plugin.tmp" "$plugin"
    rm -rf "$sources" "$aptDir"
fi

# ---- mirror_count and the program, cross-built as tools/build-armhf.sh builds the program ----
build=$work/build-$buildType
say "cross-building mirror_count and lumivane ($buildType)"
LUMIVANE_ARMHF_SYSROOT=$sysroot cmake -S "$repo" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/tools/armhf/toolchain.cmake" -DLUMIVANE_ARMHF_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE="$buildType" -DLUMIVANE_TESTS=OFF -DLUMIVANE_TOOLS=OFF -DLUMIVANE_BENCH=ON >/dev/null
cmake --build "$build" -j "${LUMIVANE_JOBS:-4}" --target mirror_count lumivane >/dev/null
# Both link the same object code of the conversion: the counted function is the program's.
sizeOf() { arm-linux-gnueabihf-nm -S -C "$1" | awk '/ convertDesktop\(/ {print $2}'; }
counted=$(sizeOf "$build/bench/mirror_count")
[ -n "$counted" ] && [ "$counted" = "$(sizeOf "$build/lumivane")" ] ||
    die "convertDesktop differs between mirror_count and lumivane"

# ---- counting ----
# Everything the process executes is counted; the set-up (making the desktops, the first
# conversions) is taken out as the count of a run with 0 conversions.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
countOf() { # case runs
    qemu-arm -cpu cortex-a7 -L "$sysroot" -plugin "$plugin,inline=on" -d plugin -D "$log" \
        "$build/bench/mirror_count" "$1" "$2" >/dev/null || die "mirror_count $1 $2 failed under qemu-arm"
    sed -n 's/^insns: *//p' "$log"
}
pixelsOf() {
    qemu-arm -cpu cortex-a7 -L "$sysroot" "$build/bench/mirror_count" "$1" 0 |
        sed -n 's/.* \([0-9][0-9]*\) view pixels per run/\1/p'
}

echo "armhf (qemu-arm -cpu cortex-a7, $qemuSource $qemuVersion plugin insn), $buildType," \
     "$(arm-linux-gnueabihf-g++ -dumpfullversion)"
printf '%-32s %14s %12s\n' case instructions per_view_px
for name in "${cases[@]}"; do
    base=$(countOf "$name" 0)
    total=$(countOf "$name" "$runs")
    pixels=$(pixelsOf "$name")
    awk -v name="$name" -v base="$base" -v total="$total" -v runs="$runs" -v px="$pixels" 'BEGIN {
        per_run = (total - base) / runs
        printf "%-32s %14.0f %12.2f\n", name, per_run, per_run / px
    }'
done
