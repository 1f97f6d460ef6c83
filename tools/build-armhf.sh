#!/usr/bin/env bash
# Builds the tablet bundle dist/lumivane-armhf.tar.xz: the armhf (Cortex-A7, hard-float)
# lumivane binary with the FreeRDP 3 runtime libraries it needs in lib/ beside it.
# Run as root on Debian 12 amd64.
#
# Route: Debian's cross toolchain; a sysroot unpacked from bookworm armhf packages (nothing
# armhf is installed into the system); FreeRDP 3 built from Debian's trixie source with its
# patches and this project's (tools/freerdp/common.sh), as a minimal client library. Every download goes through apt with a private
# configuration whose mirror is the one this machine's apt sources already use.
#
# Everything expensive is cached under LUMIVANE_CACHE (default /var/cache/lumivane-armhf),
# keyed by what it was made from, so a warm run only rebuilds the program and repacks.
# LUMIVANE_REFRESH=1 fetches the package lists again (picks up new Debian updates).
# LUMIVANE_JOBS sets the build parallelism (default 4).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${LUMIVANE_CACHE:-/var/cache/lumivane-armhf}
jobs=${LUMIVANE_JOBS:-4}
toolchain=$repo/tools/armhf/toolchain.cmake
triplet=arm-linux-gnueabihf
startTime=$(date +%s)
keptFiles=()

# Bookworm armhf packages unpacked into the sysroot: C and C++ runtimes, OpenSSL, zlib, ICU.
sysrootPackages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1 libstdc++6 gcc-12-base
                 libssl3 libssl-dev zlib1g zlib1g-dev libicu72 libicu-dev)
# The FreeRDP source, its patches, its configure options and the private apt configuration.
source "$repo/tools/freerdp/common.sh"

# Libraries that belong to glibc: the tablet has its own, they are not shipped.
glibcLibraries=" libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 libutil.so.1
                 libanl.so.1 libBrokenLocale.so.1 ld-linux-armhf.so.3 "

say() { printf '[build-armhf %4ds] %s\n' $(($(date +%s) - startTime)) "$*"; }
die() { printf 'build-armhf: %s\n' "$*" >&2; exit 1; }
hashOf() { sha256sum | cut -c1-16; }

if [ "$(id -u)" != 0 ]; then
    die "run as root (it installs the cross tools with apt-get)"
fi

# --- Host tools -------------------------------------------------------------------------
hostPackages=(crossbuild-essential-armhf qemu-user binfmt-support cmake make pkg-config patch xz-utils
              iproute2 util-linux)
installHostTools() {
    local missing=() pkg
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf
        missing=("${hostPackages[@]}")
    else
        for pkg in "${hostPackages[@]}"; do
            if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
                missing+=("$pkg")
            fi
        done
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing host tools: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${hostPackages[@]}" >/dev/null
    fi
}

# --- Sysroot ----------------------------------------------------------------------------
# Turns absolute symlinks inside ROOT into relative ones, so the tree works where it lies.
relativeLinks() {
    local root=$1 link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        case $target in
            /*) ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
        esac
    done < <(find "$root" -type l -print0)
}

unpackDebs() {
    local root=$1; shift
    local deb name
    mkdir -p "$root/.packages"
    for deb in "$@"; do
        name=$(dpkg-deb -f "$deb" Package)
        dpkg-deb -X "$deb" "$root" > "$root/.packages/$name.list"
        dpkg-deb -f "$deb" Version > "$root/.packages/$name.version"
    done
    relativeLinks "$root"
}

buildSysroot() {
    local planned debDir=$cache/debs
    planned=$(plannedFiles download "${sysrootPackages[@]}")
    [ -n "$planned" ] || die "apt found none of the sysroot packages"
    sysrootKey=$(printf '%s\n' "$planned" | sort | hashOf)
    mapfile -t -O "${#keptFiles[@]}" keptFiles < <(awk '{print $1}' <<<"$planned")
    sysroot=$cache/sysroot-$sysrootKey
    runtimeRoot=$cache/runtime-$sysrootKey
    if [ -f "$sysroot/.complete" ] && [ -f "$runtimeRoot/.complete" ]; then
        return
    fi
    say "fetching ${#sysrootPackages[@]} bookworm armhf packages"
    fetchInto "$debDir" "$planned" download "${sysrootPackages[@]}"
    local debs=() file hash libcDeb=""
    while read -r file hash; do
        debs+=("$debDir/$file")
        case $file in libc6_*) libcDeb=$debDir/$file ;; esac
    done <<<"$planned"
    say "unpacking the sysroot"
    rm -rf "$sysroot.tmp" "$runtimeRoot.tmp"
    unpackDebs "$sysroot.tmp" "${debs[@]}"
    touch "$sysroot.tmp/.complete"
    rm -rf "$sysroot"; mv "$sysroot.tmp" "$sysroot"
    # glibc alone: the root the emulated tests run the bundle on, like the tablet's.
    unpackDebs "$runtimeRoot.tmp" "$libcDeb"
    touch "$runtimeRoot.tmp/.complete"
    rm -rf "$runtimeRoot"; mv "$runtimeRoot.tmp" "$runtimeRoot"
}

# --- FreeRDP ----------------------------------------------------------------------------
buildFreerdp() {
    local key dir
    key=$({ echo "$sourceKey $sysrootKey $(freerdpPatchesKey)"; printf '%s\n' "${freerdpFlags[@]}"; cat "$toolchain"; } |
          hashOf)
    dir=$cache/freerdp-$key
    programSysroot=$dir/sysroot
    if [ -f "$programSysroot/.complete" ]; then
        return
    fi
    say "building FreeRDP $freerdpVersion for armhf"
    LUMIVANE_ARMHF_SYSROOT=$sysroot DESTDIR=$dir/install buildFreerdpTree "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLUMIVANE_ARMHF_SYSROOT="$sysroot" \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet -DCMAKE_SKIP_RPATH=ON
    # The program's sysroot: the bookworm sysroot (hard links, no copy) plus FreeRDP.
    cp -al "$sysroot" "$programSysroot.tmp"
    rm -f "$programSysroot.tmp/.complete"
    cp -a "$dir/install/." "$programSysroot.tmp/"
    echo "$freerdpVersion" > "$programSysroot.tmp/.packages/freerdp3-built.version"
    touch "$programSysroot.tmp/.complete"
    mv "$programSysroot.tmp" "$programSysroot"
    rm -rf "$dir/src" "$dir/build"
}

# --- The program ------------------------------------------------------------------------
buildProgram() {
    local key
    key=$(echo "$repo ${programSysroot}" | hashOf)
    programBuild=$cache/lumivane-build-$key
    say "building lumivane for armhf"
    LUMIVANE_ARMHF_SYSROOT=$programSysroot cmake -S "$repo" -B "$programBuild" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLUMIVANE_ARMHF_SYSROOT="$programSysroot" \
        -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_TESTS=OFF -DLUMIVANE_TOOLS=OFF -DLUMIVANE_BENCH=OFF \
        -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DCMAKE_INSTALL_RPATH='$ORIGIN/lib' >/dev/null \
        || die "configuring lumivane failed"
    cmake --build "$programBuild" -j "$jobs" --target lumivane || die "building lumivane failed"
}

# --- Bundle -----------------------------------------------------------------------------
findLibrary() {
    local name=$1 dir
    for dir in "$programSysroot/usr/lib/$triplet" "$programSysroot/lib/$triplet"; do
        if [ -e "$dir/$name" ]; then
            printf '%s\n' "$dir/$name"
            return
        fi
    done
    die "library $name not found in the sysroot"
}

neededOf() {
    $triplet-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# Highest GLIBC_x.y symbol version that FILE refers to.
glibcNeed() {
    $triplet-objdump -T "$1" | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1
}

# Debian package (name and version) whose files include FILE of the program sysroot.
packageOf() {
    local name=$1 list
    for list in "$programSysroot"/.packages/*.list; do
        if grep -q "/$name\$" "$list"; then
            local pkg
            pkg=$(basename "$list" .list)
            printf '%s %s\n' "$pkg" "$(cat "$programSysroot/.packages/$pkg.version")"
            return
        fi
    done
    printf 'freerdp3 %s (built from source)\n' "$freerdpVersion"
}

packBundle() {
    local stage=$cache/bundle/lumivane queue=() shipped=() name lib
    rm -rf "$cache/bundle"; mkdir -p "$stage/lib"
    $triplet-strip --strip-all -o "$stage/lumivane" "$programBuild/lumivane"
    mapfile -t queue < <(neededOf "$stage/lumivane")
    while [ ${#queue[@]} -gt 0 ]; do
        name=${queue[0]}; queue=("${queue[@]:1}")
        case $glibcLibraries in *" $name "*) continue ;; esac
        [ -e "$stage/lib/$name" ] && continue
        lib=$(findLibrary "$name")
        $triplet-strip --strip-unneeded -o "$stage/lib/$name" "$(readlink -f "$lib")"
        chmod 0644 "$stage/lib/$name"
        shipped+=("$name")
        mapfile -t -O "${#queue[@]}" queue < <(neededOf "$stage/lib/$name")
    done

    local binaryNeed libNeed=0 file need
    binaryNeed=$(glibcNeed "$stage/lumivane")
    for file in "$stage"/lib/*; do
        need=$(glibcNeed "$file")
        if [ -n "$need" ]; then
            libNeed=$(printf '%s\n%s\n' "$libNeed" "$need" | sort -V | tail -n 1)
        fi
    done
    local overall
    overall=$(printf '%s\n%s\n' "$binaryNeed" "$libNeed" | sort -V | tail -n 1)
    {
        echo "lumivane for the tablet: 32-bit ARM hard-float (armv7, Cortex-A7 with NEON), Linux"
        echo
        echo "Needs on the tablet: glibc $overall or newer (the binary alone needs $binaryNeed,"
        echo "the libraries in lib/ need $libNeed). Everything else it uses is in lib/; the binary"
        echo "finds it there through its RPATH \$ORIGIN/lib, so keep lib/ beside lumivane."
        echo
        echo "Contents:"
        printf '  %-28s %9s bytes  %s\n' lumivane "$(stat -c %s "$stage/lumivane")" "the program"
        for name in $(printf '%s\n' "${shipped[@]}" | sort); do
            printf '  %-28s %9s bytes  %s\n' "lib/$name" "$(stat -c %s "$stage/lib/$name")" "$(packageOf "$name")"
        done
        echo
        echo "FreeRDP $freerdpVersion is Debian's trixie source with its patches, built as a client"
        echo "library without X11, audio, ffmpeg, server or proxy parts; the other libraries are"
        echo "Debian 12 (bookworm) armhf packages. Added to FreeRDP's source:"
        local own
        for own in "${freerdpPatches[@]}"; do
            echo "  $(basename "$own"): $(head -n 1 "$own")"
        done
    } > "$stage/CONTENTS.txt"

    mkdir -p "$repo/dist"
    local out=$repo/dist/lumivane-armhf.tar.xz key
    key=$(cd "$cache/bundle" && find . -type f -print0 | sort -z | xargs -0 sha256sum | hashOf)
    if [ -f "$out" ] && [ "$(cat "$cache/bundle.key" 2>/dev/null)" = "$key" ]; then
        say "bundle unchanged"
    else
        say "packing the bundle"
        tar -C "$cache/bundle" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
            --format=gnu -cf - lumivane | xz -9 -T1 > "$out.tmp"
        mv "$out.tmp" "$out"
        echo "$key" > "$cache/bundle.key"
    fi
    ln -sfn "$(basename "$runtimeRoot")" "$cache/runtime-root"
    say "wrote $out ($(stat -c %s "$out") bytes); needs glibc $overall; libraries: ${shipped[*]}"
    say "emulated run: qemu-arm -cpu cortex-a7 -L $runtimeRoot <unpacked>/lumivane/lumivane"
}

# Drops what earlier runs made from other inputs: old sysroots, FreeRDP builds, packages and
# tarballs, and program build folders (one per checkout path) unused for a week.
pruneCache() {
    local path keep
    for path in "$cache"/sysroot-* "$cache"/runtime-* "$cache"/freerdp-*; do
        [ -e "$path" ] || continue
        case $path in "$sysroot" | "$runtimeRoot" | "$cache/runtime-root" | "${programSysroot%/sysroot}") continue ;; esac
        rm -rf "$path"
    done
    keep=$(printf '%s\n' "${keptFiles[@]}")
    for path in "$cache"/debs/* "$cache"/sources/*; do
        [ -e "$path" ] || continue
        grep -qxF "$(basename "$path")" <<<"$keep" || rm -f "$path"
    done
    find "$cache" -mindepth 1 -maxdepth 1 -name 'lumivane-build-*' ! -path "$programBuild" -mtime +7 \
        -exec rm -rf {} +
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

installHostTools
setUpApt armhf
buildSysroot
fetchFreerdpSource
buildFreerdp
buildProgram
packBundle
pruneCache
say "done"
