# The FreeRDP that the tablet bundle ships, shared by tools/build-armhf.sh (cross-built for the
# tablet) and tools/freerdp/build-native.sh (the same library built for this machine, which the
# memory benchmark and the sanitizer session tests use): Debian's trixie source package, its
# patches, the patches in tools/freerdp/patches (each says what it changes and why) and one list
# of configure options.
#
# Sourced, not run. The caller defines say, die, hashOf, cache (the cache folder) and the array
# keptFiles, which collects the names of the downloaded files worth keeping.

freerdpSource=freerdp3
freerdpPatches=("$(dirname "${BASH_SOURCE[0]}")"/patches/*.patch)

# What the patches are, for cache keys: a change to any of them means a new build.
freerdpPatchesKey() { cat /dev/null "${freerdpPatches[@]}" | hashOf; }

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

# --- Private apt configuration ----------------------------------------------------------
# shellcheck source=../private-apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/../private-apt.sh"

aptDir=$cache/apt
aptConf=$aptDir/apt.conf
aptGet() { apt-get -c "$aptConf" -q "$@"; }

# setUpApt [ARCH]: trixie's source lists, and with ARCH also bookworm's binary packages of ARCH.
setUpApt() {
    local arch=${1:-} mirror security sources
    mirror=$(findMirror)
    security=$(findSecurityMirror)
    [ -n "$mirror" ] || die "no Debian archive found in the machine's apt sources"
    local binary=${arch:+deb}
    sources="${binary:-#} $mirror bookworm main
${binary:-#} $mirror bookworm-updates main
deb-src $mirror trixie main
deb-src $mirror trixie-updates main"
    if [ -n "$security" ]; then
        sources="$sources
${binary:-#} $security bookworm-security main
deb-src $security trixie-security main"
    fi
    [ -n "$binary" ] || sources=$(grep -v '^#' <<<"$sources")
    arch=${arch:-$(dpkg --print-architecture)}
    writeAptConf "$aptDir" "$aptConf" "$arch"
    local sourcesKey
    sourcesKey=$(printf '%s\n' "$sources" | hashOf)
    if [ "${LUMIVANE_REFRESH:-0}" = 1 ] || [ "$(cat "$aptDir/lists.key" 2>/dev/null)" != "$sourcesKey" ]; then
        say "fetching ${binary:+$arch package lists and }trixie source lists"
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

# Unpacks the two tarballs, applies debian/patches/series in order, then this project's patches.
# This project's patches apply with no fuzz, as dpkg-source applies Debian's: the source is
# whatever trixie revision is current, and with fuzz a hunk whose context moved can land silently
# wherever its inner lines match. Offsets stay allowed, as the hunk's whole context still matches.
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
    local own
    for own in "${freerdpPatches[@]}"; do
        patch -d "$src" --batch --forward --fuzz=0 -s -p1 -i "$own" || die "patch $(basename "$own") does not apply"
    done
}

# Builds FreeRDP in a fresh DIR: the prepared source in DIR/src, configured, built and installed as
# a Release build (build tree DIR/build), each step's output in DIR/configure.log, build.log and
# install.log. The other arguments are the caller's own configure options; DESTDIR in the
# environment stages the install.
buildFreerdpTree() {
    local dir=$1; shift
    rm -rf "$dir"; mkdir -p "$dir"
    prepareFreerdpSource "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release "$@" \
        "${freerdpFlags[@]}" > "$dir/configure.log" 2>&1 \
        || { tail -n 40 "$dir/configure.log" >&2; die "FreeRDP configure failed (log: $dir/configure.log)"; }
    cmake --build "$dir/build" -j "$jobs" > "$dir/build.log" 2>&1 \
        || { tail -n 40 "$dir/build.log" >&2; die "FreeRDP build failed (log: $dir/build.log)"; }
    cmake --install "$dir/build" > "$dir/install.log" 2>&1 \
        || die "FreeRDP install failed (log: $dir/install.log)"
}
