#!/usr/bin/env bash
# Builds the tablet bundle dist/lumivane-armhf.tar.xz: the armhf (Cortex-A7, hard-float)
# lumivane binary with the FreeRDP 3 runtime libraries it needs in lib/ beside it.
# Run as root on Debian 12 amd64.
#
# Route: Debian's cross toolchain; a sysroot unpacked from bookworm armhf packages (nothing
# armhf is installed into the system); FreeRDP 3 built from Debian's trixie source with its
# patches, as a minimal client library. Every download goes through apt with a private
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
freerdpSource=freerdp3

# A minimal FreeRDP client library: no X11, Wayland, audio, codecs beyond the built-in ones,
# server, proxy or tools. ICU stays on: Debian's source drops the built-in Unicode tables.
# WINPR_HAVE_UNWIND_H=OFF: winpr's unwind-based backtraces do not build for armhf.
freerdpFlags=(
    -DWITH_CLIENT_COMMON=ON -DWITH_CLIENT=OFF -DWITH_CHANNELS=ON -DWITH_CLIENT_CHANNELS=ON -DWITH_SERVER=OFF
    -DWITH_PROXY=OFF -DWITH_SHADOW=OFF -DWITH_PLATFORM_SERVER=OFF -DWITH_SAMPLE=OFF -DWITH_X11=OFF
    -DWITH_WAYLAND=OFF -DWITH_CLIENT_SDL=OFF -DWITH_FFMPEG=OFF -DWITH_SWSCALE=OFF -DWITH_CAIRO=OFF
    -DWITH_JPEG=OFF -DWITH_ALSA=OFF -DWITH_PULSE=OFF -DWITH_OSS=OFF -DWITH_CUPS=OFF -DWITH_PCSC=OFF
    -DWITH_PKCS11=OFF -DWITH_KRB5=OFF -DWITH_KERBEROS=OFF -DWITH_FUSE=OFF -DWITH_OPUS=OFF -DWITH_SOXR=OFF
    -DWITH_LAME=OFF -DWITH_FAAD2=OFF -DWITH_FAAC=OFF -DWITH_GSM=OFF -DWITH_OPENH264=OFF -DWITH_URIPARSER=OFF
    -DWITH_AAD=OFF -DWITH_JSON_DISABLED=ON -DWITH_WEBVIEW=OFF -DWITH_MANPAGES=OFF -DWITH_ICU=ON
    -DWITH_WINPR_TOOLS=OFF -DWITH_RDTK=OFF -DCHANNEL_URBDRC=OFF -DCHANNEL_RDPECAM=OFF -DWITH_LIBSYSTEMD=OFF
    -DWINPR_HAVE_UNWIND_H=OFF -DWITH_INTERNAL_RC4=ON -DWITH_INTERNAL_MD4=ON -DWITH_INTERNAL_MD5=ON
    -DBUILD_TESTING=OFF -DWITH_BINARY_VERSIONING=ON
)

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

# --- Private apt configuration ----------------------------------------------------------
# First Debian archive and security archive addresses of the machine's own apt sources.
configuredUris() {
    if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
        awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' /etc/apt/sources.list.d/*.sources
    fi
    local lists=()
    [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
    compgen -G "/etc/apt/sources.list.d/*.list" >/dev/null && lists+=(/etc/apt/sources.list.d/*.list)
    if [ ${#lists[@]} -gt 0 ]; then
        awk '$1 == "deb" || $1 == "deb-src" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; break}}' \
            "${lists[@]}"
    fi
}
findMirror() {
    configuredUris | sed 's:/*$::' | grep -E '/debian$' | head -n 1 || true
}
findSecurityMirror() {
    configuredUris | sed 's:/*$::' | grep -E '/debian-security$' | head -n 1 || true
}

aptDir=$cache/apt
aptConf=$aptDir/apt.conf
aptGet() { apt-get -c "$aptConf" -q "$@"; }

setUpApt() {
    local mirror security sources
    mirror=$(findMirror)
    security=$(findSecurityMirror)
    [ -n "$mirror" ] || die "no Debian archive found in the machine's apt sources"
    sources="deb $mirror bookworm main
deb $mirror bookworm-updates main
deb-src $mirror trixie main
deb-src $mirror trixie-updates main"
    if [ -n "$security" ]; then
        sources="$sources
deb $security bookworm-security main
deb-src $security trixie-security main"
    fi
    mkdir -p "$aptDir"/{lists/partial,archives/partial,sources.list.d,preferences.d}
    [ -f "$aptDir/status" ] || : > "$aptDir/status"
    cat > "$aptConf.new" <<EOF
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Sandbox::User "root";
Dir::State::lists "$aptDir/lists";
Dir::State::status "$aptDir/status";
Dir::Cache "$aptDir";
Dir::Cache::archives "$aptDir/archives";
Dir::Etc::SourceList "$aptDir/sources.list";
Dir::Etc::SourceParts "$aptDir/sources.list.d";
Dir::Etc::Preferences "$aptDir/preferences";
Dir::Etc::PreferencesParts "$aptDir/preferences.d";
Acquire::Languages "none";
#clear APT::Update::Post-Invoke-Success;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Pre-Invoke;
EOF
    mv "$aptConf.new" "$aptConf"
    local sourcesKey
    sourcesKey=$(printf '%s\n' "$sources" | hashOf)
    if [ "${LUMIVANE_REFRESH:-0}" = 1 ] || [ "$(cat "$aptDir/lists.key" 2>/dev/null)" != "$sourcesKey" ]; then
        say "fetching armhf package lists and trixie source lists"
        printf '%s\n' "$sources" > "$aptDir/sources.list"
        rm -f "$aptDir/lists.key"
        aptGet update >/dev/null
        printf '%s\n' "$sourcesKey" > "$aptDir/lists.key"
    fi
}

# Prints "file sha256" for each file that `apt-get $@ --print-uris` would fetch.
plannedFiles() {
    aptGet --print-uris "$@" 2>/dev/null | awk '/^'"'"'/ {sub(/^SHA256:/, "", $4); print $2, $4}'
}

# Fetches the files listed by plannedFiles into DIR unless they are there with the right hash.
# The rest of the arguments are the apt-get command that fetches them.
fetchInto() {
    local dir=$1 planned=$2; shift 2
    mkdir -p "$dir"
    if ! (cd "$dir" && awk '$1 !~ /\.dsc$/ {print $2 "  " $1}' <<<"$planned" | sha256sum --quiet -c - >/dev/null 2>&1); then
        # The source .dsc may be missing on the mirror: apt still fetches and checks the tarballs.
        (cd "$dir" && aptGet "$@" >/dev/null 2>&1) || true
    fi
    local file hash
    while read -r file hash; do
        case $file in *.dsc) continue ;; esac
        [ -f "$dir/$file" ] || die "apt did not fetch $file"
        [ "$(sha256sum < "$dir/$file" | cut -d' ' -f1)" = "$hash" ] || die "checksum mismatch for $file"
    done <<<"$planned"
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
fetchFreerdpSource() {
    local planned
    planned=$(plannedFiles source --download-only "$freerdpSource")
    [ -n "$planned" ] || die "apt found no $freerdpSource source package"
    sourceKey=$(printf '%s\n' "$planned" | grep -v '\.dsc ' | sort | hashOf)
    mapfile -t -O "${#keptFiles[@]}" keptFiles < <(awk '{print $1}' <<<"$planned")
    freerdpOrig=$cache/sources/$(awk '$1 ~ /\.orig\.tar\./ {print $1}' <<<"$planned")
    freerdpDebian=$cache/sources/$(awk '$1 ~ /\.debian\.tar\./ {print $1}' <<<"$planned")
    freerdpVersion=$(basename "$freerdpDebian" | sed -E 's/^[^_]+_(.*)\.debian\.tar\..*$/\1/')
    fetchInto "$cache/sources" "$planned" source --download-only "$freerdpSource"
}

# Unpacks the two tarballs and applies debian/patches/series in order.
prepareFreerdpSource() {
    local src=$1 line patchName level
    rm -rf "$src"; mkdir -p "$src"
    tar -xf "$freerdpOrig" -C "$src" --strip-components=1
    tar -xf "$freerdpDebian" -C "$src"
    if [ -f "$src/debian/patches/series" ]; then
        while read -r line; do
            line=${line%%#*}
            [ -n "${line// /}" ] || continue
            read -r patchName level <<<"$line"
            patch -d "$src" --batch --forward -s "${level:--p1}" -i "debian/patches/$patchName" \
                || die "patch $patchName does not apply"
        done < "$src/debian/patches/series"
    fi
}

buildFreerdp() {
    local key dir
    key=$({ echo "$sourceKey $sysrootKey"; printf '%s\n' "${freerdpFlags[@]}"; cat "$toolchain"; } | hashOf)
    dir=$cache/freerdp-$key
    programSysroot=$dir/sysroot
    if [ -f "$programSysroot/.complete" ]; then
        return
    fi
    say "building FreeRDP $freerdpVersion for armhf"
    rm -rf "$dir"; mkdir -p "$dir"
    prepareFreerdpSource "$dir/src"
    LUMIVANE_ARMHF_SYSROOT=$sysroot cmake -S "$dir/src" -B "$dir/build" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLUMIVANE_ARMHF_SYSROOT="$sysroot" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet \
        -DCMAKE_SKIP_RPATH=ON "${freerdpFlags[@]}" > "$dir/configure.log" 2>&1 \
        || { tail -n 40 "$dir/configure.log" >&2; die "FreeRDP configure failed (log: $dir/configure.log)"; }
    cmake --build "$dir/build" -j "$jobs" > "$dir/build.log" 2>&1 \
        || { tail -n 40 "$dir/build.log" >&2; die "FreeRDP build failed (log: $dir/build.log)"; }
    DESTDIR=$dir/install cmake --install "$dir/build" > "$dir/install.log" 2>&1 \
        || die "FreeRDP install failed (log: $dir/install.log)"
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
        echo "Debian 12 (bookworm) armhf packages."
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
setUpApt
buildSysroot
fetchFreerdpSource
buildFreerdp
buildProgram
packBundle
pruneCache
say "done"
