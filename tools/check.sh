#!/usr/bin/env bash
# Sets up this machine (Debian 12, as root), builds Lumivane and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh

buildDir=${LUMIVANE_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$buildDir" -j "$jobs"

# The tablet bundle (armhf, cached between runs), which the emulated test runs under qemu.
tools/build-armhf.sh

# End-to-end cases each start real processes (the program, Xvfb, the RDP server) in their own
# namespaces; half the cores keeps them from starving each other.
ctest --test-dir "$buildDir" --output-on-failure -j "$(( jobs > 2 ? jobs / 2 : 1 ))"

# Runs ctest in a sanitizer build. Every process the tests start (the program included) writes its
# reports into one folder outside the tests' private /tmp and /home, so a report fails the run even
# where a test does not look at the exit status; any report also makes the process exit with
# status 86.
runSanitized() {
    local dir=$1
    shift
    local reports status=0
    reports=$(mktemp -d /var/tmp/lumivane-sanitizers.XXXXXX)
    cp tests/sanitizers/lsan.supp "$reports/lsan.supp"
    ASAN_OPTIONS="log_path=$reports/asan:exitcode=86:detect_leaks=1" \
    UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:exitcode=86" \
    LSAN_OPTIONS="suppressions=$reports/lsan.supp" \
        ctest --test-dir "$dir" --output-on-failure "$@" || status=$?
    if compgen -G "$reports/[au]*san.*" >/dev/null; then
        echo "sanitizer reports:" >&2
        cat "$reports"/[au]*san.* >&2
        status=1
    fi
    rm -rf "$reports"
    return "$status"
}

# The same tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer. The tablet
# bundle's emulated run tests no instrumented code and is left to the first pass.
sanDir=${LUMIVANE_SANITIZE_BUILD_DIR:-build-san}
cmake -S . -B "$sanDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_SANITIZE=ON -DLUMIVANE_BENCH=OFF >/dev/null
cmake --build "$sanDir" -j "$jobs"
runSanitized "$sanDir" -LE armhf -j "$(( jobs > 2 ? jobs / 2 : 1 ))"

# The sanitizer build once more, linked to the FreeRDP that the tablet bundle ships (Debian's 3.15
# source with this project's patches, tools/freerdp) built for this machine and cached: the planar
# codec's round trips through resets and its recovery from failed allocations, the live sessions
# (another desktop size, a resize), the cancel of a stalled connection attempt (the TLS handshake
# included, which only this FreeRDP ends) and a run that can make no thread.
shippedFreerdp=$(tools/freerdp/build-native.sh | tail -n 1)
shippedDir=${LUMIVANE_SHIPPED_SANITIZE_BUILD_DIR:-build-san-shipped}
[ "$(cat "$shippedDir/freerdp-prefix" 2>/dev/null)" = "$shippedFreerdp" ] || rm -rf "$shippedDir"
PKG_CONFIG_PATH=$shippedFreerdp/lib/pkgconfig cmake -S . -B "$shippedDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMIVANE_SANITIZE=ON -DLUMIVANE_BENCH=OFF >/dev/null
echo "$shippedFreerdp" > "$shippedDir/freerdp-prefix"
cmake --build "$shippedDir" -j "$jobs" --target lumivane qtfb-standin unit_tests e2e_tests
runSanitized "$shippedDir" -R '^(PlanarCodec|Session)\.|SignalCancelsAStalledAttempt|SignalBurstsDuringTheAttempt|NoThreadToBeHad' -j 2

# The fuzz targets, 30 seconds each.
tools/fuzz.sh 30
