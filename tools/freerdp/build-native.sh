#!/usr/bin/env bash
# Builds the FreeRDP that the tablet bundle ships for this machine: the same Debian source, the
# same patches and the same configure options as tools/build-armhf.sh (tools/freerdp/common.sh),
# compiled natively as a Release build. Prints the folder it is installed in (lib/, include/,
# lib/pkgconfig/) as the last line of standard output. bench/peak-memory.sh measures the program
# against it; tools/check.sh runs the sanitizer build's session tests against it. The file
# lumivane-patches.txt in that folder lists this project's patches in the build.
#
#   build-native.sh [--without-patches]
#
# --without-patches   Debian's FreeRDP without this project's patches, for comparison
#
# Cached under LUMIVANE_FREERDP_CACHE (default /var/cache/lumivane-freerdp), keyed by the source,
# the patches, the options and the compiler, so a warm run does nothing. Run as root on Debian 12
# amd64 (it installs missing build packages with apt-get). LUMIVANE_JOBS sets the build
# parallelism (default 4); LUMIVANE_REFRESH=1 fetches the source lists again.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${LUMIVANE_FREERDP_CACHE:-/var/cache/lumivane-freerdp}
jobs=${LUMIVANE_JOBS:-4}
startTime=$(date +%s)
keptFiles=()
variant=release
case ${1:-} in
    "") ;;
    --without-patches) variant=unpatched ;;
    *) echo "usage: build-native.sh [--without-patches]" >&2; exit 2 ;;
esac

say() { printf '[freerdp-native %4ds] %s\n' $(($(date +%s) - startTime)) "$*" >&2; }
die() { printf 'build-native: %s\n' "$*" >&2; exit 1; }
hashOf() { sha256sum | cut -c1-16; }

source "$repo/tools/freerdp/common.sh"
[ "$variant" != unpatched ] || freerdpPatches=()

buildPackages=(build-essential cmake make pkg-config patch xz-utils libssl-dev zlib1g-dev libicu-dev)
installBuildPackages() {
    local missing=() pkg
    for pkg in "${buildPackages[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    say "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

buildNative() {
    local key dir
    key=$({ echo "$sourceKey $(freerdpPatchesKey) $variant"; printf '%s\n' "${freerdpFlags[@]}"
            gcc --version | head -n 1; } | hashOf)
    dir=$cache/freerdp-$variant-$key
    prefix=$dir/install
    if [ -f "$dir/.complete" ]; then
        return
    fi
    say "building FreeRDP $freerdpVersion ($variant) for this machine"
    # The libraries find each other through FreeRDP's own install RPATH ($ORIGIN/../lib), never
    # the system's FreeRDP of the same sonames.
    buildFreerdpTree "$dir" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
    echo "$freerdpVersion" > "$prefix/freerdp.version"
    rm -rf "$dir/src" "$dir/build"
    touch "$dir/.complete"
}

# Drops builds of this variant made from other inputs, and source files no longer planned.
pruneCache() {
    local path keep
    for path in "$cache"/freerdp-$variant-*; do
        [ "$path" = "${prefix%/install}" ] || rm -rf "$path"
    done
    keep=$(printf '%s\n' "${keptFiles[@]}")
    for path in "$cache"/sources/*; do
        [ -e "$path" ] || continue
        grep -qxF "$(basename "$path")" <<<"$keep" || rm -f "$path"
    done
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

installBuildPackages
setUpApt
fetchFreerdpSource
buildNative
# The patches in this build, one name a line (without .patch): the project's build reads them to
# know which of their behaviours the tests may expect.
for patchFile in "${freerdpPatches[@]}"; do basename "$patchFile" .patch; done > "$prefix/lumivane-patches.txt"
pruneCache
say "FreeRDP $freerdpVersion ($variant) in $prefix"
echo "$prefix"
