#!/usr/bin/env bash
# Checks how prepareFreerdpSource (tools/freerdp/common.sh) applies this project's patches on a
# tiny synthetic source: an "orig" tarball, and "debian" tarballs of three revisions whose series
# puts a bounds check into decompress(). The project's patch was written on top of that check and
# adds a line after it; split() has the same check with other lines around it, so with patch's
# default fuzz the hunk lands there once a revision drops Debian's patch (as the planar patch's
# hunk does on plain upstream 3.15.0). Each case sources common.sh in a fresh bash, the way its
# callers do, and needs neither network nor root.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/prepare-freerdp-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

# --- Fixture -------------------------------------------------------------------------------------
# Upstream's file: split() has the bounds check, decompress() not yet.
mkdir -p "$work/orig/freerdp-0/lib" "$work/a/lib" "$work/b/lib"
cat > "$work/orig/freerdp-0/lib/codec.c" <<'EOF'
static int split(int width, int height)
{
	int count = width;
	int rc = 0;
	if (height < 0)
		return -1;

	rc = plane(count);
	return rc;
}

static int decompress(int width, int height)
{
	int rc = 0;

	rc = plane(width);
	return rc;
}
EOF
tar -czf "$work/orig.tar.gz" -C "$work/orig" freerdp-0

# makePatch FILE: the diff -u of $work/a/lib/codec.c to $work/b/lib/codec.c, as a -p1 patch.
makePatch() {
    (cd "$work" && diff -u a/lib/codec.c b/lib/codec.c > "$1") || [ $? = 1 ]
}
# afterLine FILE LINE N TEXT: FILE with TEXT after the Nth line that reads LINE.
afterLine() {
    awk -v line="$2" -v n="$3" -v text="$4" '{print} $0 == line && ++seen == n {print text}' "$1"
}

# Debian's bounds check in decompress().
cp "$work/orig/freerdp-0/lib/codec.c" "$work/a/lib/codec.c"
afterLine "$work/a/lib/codec.c" $'\tint rc = 0;' 2 $'\tif (height < 0)\n\t\treturn -1;' > "$work/b/lib/codec.c"
makePatch "$work/height-check.patch"

# Debian's license header: four lines more at the top, everything else in its place.
cp "$work/b/lib/codec.c" "$work/a/lib/codec.c"
{ printf '/*\n * codec\n * License: Apache-2.0\n */\n'; cat "$work/a/lib/codec.c"; } > "$work/b/lib/codec.c"
makePatch "$work/license-header.patch"

# This project's patch, written on top of the bounds check.
afterLine "$work/a/lib/codec.c" $'\t\treturn -1;' 2 $'\tif (!alloc_buffers())\n\t\treturn -1;' \
    > "$work/b/lib/codec.c"
mkdir -p "$work/patches"
makePatch "$work/patches/lazy-buffers.patch"

# A second project patch with nothing to do with codec.c, applied first.
cat > "$work/patches/readme.patch" <<'EOF'
--- /dev/null
+++ b/README.lumivane
@@ -0,0 +1 @@
+patched
EOF

# debianTarball NAME PATCH...: a debian tarball whose series lists the PATCHes in order.
debianTarball() {
    local name=$1 dir=$work/$1; shift
    mkdir -p "$dir/debian/patches"
    : > "$dir/debian/patches/series"
    local patchFile
    for patchFile in "$@"; do
        cp "$work/$patchFile" "$dir/debian/patches/"
        printf '%s\n' "$patchFile" >> "$dir/debian/patches/series"
    done
    tar -czf "$work/$name.tar.gz" -C "$dir" debian
}
debianTarball debian-now height-check.patch
debianTarball debian-offset height-check.patch license-header.patch
debianTarball debian-dropped

# functionBody FILE NAME: the lines of function NAME in FILE.
functionBody() { sed -n "/^static int $2(/,/^}/p" "$1"; }

# The fixture shows the fault: on the revision without the bounds check, patch's default fuzz
# puts the hunk into split() and reports success.
mkdir -p "$work/check" && tar -xzf "$work/orig.tar.gz" -C "$work/check" --strip-components=1
if ! patch -d "$work/check" --batch --forward -s -p1 -i "$work/patches/lazy-buffers.patch" >/dev/null ||
   ! functionBody "$work/check/lib/codec.c" split | grep alloc_buffers >/dev/null; then
    echo "fixture: with default fuzz the hunk should land in split()" >&2
    exit 1
fi

# --- prepareFreerdpSource, as its callers run it --------------------------------------------------
# prepare DEBIAN SRC LOG PATCH...: status of prepareFreerdpSource, its output in LOG.
prepare() {
    local debian=$1 src=$2 log=$3; shift 3
    local status=0
    bash -c '
        set -euo pipefail
        say() { :; }
        die() { printf "caller: %s\n" "$*" >&2; exit 1; }
        hashOf() { sha256sum | cut -c1-16; }
        cache=$1 keptFiles=()
        source "$2/tools/freerdp/common.sh"
        freerdpOrig=$3 freerdpDebian=$4 src=$5
        shift 5
        freerdpPatches=("$@")
        prepareFreerdpSource "$src"' \
        caller "$work/cache" "$repo" "$work/orig.tar.gz" "$work/$debian.tar.gz" "$src" "$@" \
        > "$log" 2>&1 || status=$?
    return "$status"
}

# Debian revision  outcome   why
cases="
debian-now      applies   the hunk's context is exact
debian-offset   applies   the same context four lines further down: offsets still apply
debian-dropped  fails     the context is gone; fuzz would have put the hunk into split()
"
while read -r revision outcome why; do
    [ -n "$revision" ] || continue
    src=$work/src-$revision log=$work/$revision.log status=0
    prepare "$revision" "$src" "$log" "$work/patches/readme.patch" "$work/patches/lazy-buffers.patch" ||
        status=$?
    case $outcome in
        applies)
            if [ "$status" != 0 ]; then
                fail "$revision ($why): prepareFreerdpSource failed: $(cat "$log")"
                continue
            fi
            functionBody "$src/lib/codec.c" decompress | grep alloc_buffers >/dev/null ||
                fail "$revision ($why): decompress() lacks the patch's line"
            functionBody "$src/lib/codec.c" split | grep alloc_buffers >/dev/null &&
                fail "$revision ($why): split() got the patch's line"
            [ -f "$src/README.lumivane" ] || fail "$revision ($why): the first project patch is missing"
            ;;
        fails)
            if [ "$status" = 0 ]; then
                fail "$revision ($why): prepareFreerdpSource succeeded;" \
                     "split() now reads: $(functionBody "$src/lib/codec.c" split | tr '\n\t' '  ')"
                continue
            fi
            grep -qx 'caller: patch lazy-buffers.patch does not apply' "$log" ||
                fail "$revision ($why): the message does not name the patch: $(cat "$log")"
            ;;
    esac
done <<<"$cases"

# Sourcing common.sh made nothing in the caller's cache folder.
[ ! -e "$work/cache" ] || fail "sourcing common.sh created $work/cache"

[ "$failures" = 0 ] || exit 1
echo "prepareFreerdpSource: project patches apply only with their whole context"
