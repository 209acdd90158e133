#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks that it
# installs the program with its menu entry, icons, software-centre metadata,
# manual page and Debian's documents, nothing of the build besides, that
# cmake --install puts down the same files, and that lintian, appstreamcli and
# desktop-file-validate find nothing to say about it, with the screenshot's
# address set and without it. Then builds the source archive and checks that it
# holds the tree without the repository and the build trees.
# Usage: check-package.sh CPACK BUILD_DIR VERSION
set -euo pipefail

readonly skipped=77
cpack=$1
build_dir=$2
version=$3
# The CMake that this cpack came with, for an install beside the package.
cmake=$(dirname "$cpack")/cmake
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Each tool with the Debian package that brings it.
for tool_package in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev \
    file:file readelf:binutils desktop-file-validate:desktop-file-utils lintian:lintian \
    appstreamcli:appstream; do
    tool=${tool_package%%:*}
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool not found; install the Debian package ${tool_package#*:} (scripts/deps.sh test does)"
        exit $skipped
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not build the package"
fi
deb=$work/out/kestrane-flasher_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(cd "$work/out" && find . -name '*.deb')"

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info rejects the package"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrane-flasher ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^@]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
# CPack fills these with its own stock texts when the project leaves them out.
[ "$(field Section)" = electronics ] || fail "Section is '$(field Section)'"
[[ "$(field Description)" != *"built using CMake"* ]] || fail "Description is CPack's default"
# Filled in from the program's shared libraries, not written by hand.
[[ "$(field Depends)" == *libqt6widgets6* ]] || fail "Depends lacks Qt Widgets: '$(field Depends)'"

dpkg-deb --contents "$deb" >"$work/contents" || fail "dpkg-deb --contents rejects the package"
# Directories left out: only the files tell whether build products leaked in.
expected="./usr/bin/kestrane-flasher
./usr/share/applications/kestrane-flasher.desktop
./usr/share/doc/kestrane-flasher/README.md.gz
./usr/share/doc/kestrane-flasher/changelog.gz
./usr/share/doc/kestrane-flasher/copyright
./usr/share/icons/hicolor/256x256/apps/kestrane-flasher.png
./usr/share/icons/hicolor/48x48/apps/kestrane-flasher.png
./usr/share/icons/hicolor/scalable/apps/kestrane-flasher.svg
./usr/share/lintian/overrides/kestrane-flasher
./usr/share/man/man1/kestrane-flasher.1.gz
./usr/share/metainfo/org.kestraneflasher.flasher.metainfo.xml"
files=$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$files") || true)"

# The README promises that an install without the package puts down the same files.
if ! DESTDIR=$work/install "$cmake" --install "$build_dir" --prefix /usr --strip \
    >"$work/install.log" 2>&1; then
    fail "cmake --install fails: $(cat "$work/install.log")"
fi
installed=$(cd "$work/install" && find . ! -type d | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "cmake --install puts down other files than the package:
$(diff <(echo "$expected") <(echo "$installed") || true)"

dpkg-deb --extract "$deb" "$work/root"
entry=$work/root/usr/share/applications/kestrane-flasher.desktop
# Its hints count too: one says the entry lacks a main category for the menus.
if ! verdict=$(desktop-file-validate "$entry" 2>&1) || [ -n "$verdict" ]; then
    fail "desktop-file-validate objects to the menu entry: $verdict"
fi
grep -qx 'Exec=kestrane-flasher' "$entry" || fail "the menu entry does not start the program"

# Software centres read the metadata, the menu entry it launches and the icons
# together; pedantic notes count too, and appstreamcli exits 0 on them.
readonly metainfo_path=/usr/share/metainfo/org.kestraneflasher.flasher.metainfo.xml
appstream_check() {
    local verdict
    if ! verdict=$(LC_ALL=C appstreamcli "$@" --pedantic 2>&1) || grep -qE '^ *[A-Z]: ' <<<"$verdict"; then
        fail "appstreamcli $* --pedantic objects to the metadata: $verdict"
    fi
}
# The screenshot is there exactly when a packager gave its address: with the
# size of docs/screenshot.png, the address escaped for XML, and checked offline.
# Without it the metadata holds no address, so the check is run as a packager
# would run it, network allowed, and needs none.
metadata_check() {
    local root=$1 url=$2 net=() size
    local metainfo=$root$metainfo_path
    if [ -z "$url" ]; then
        ! grep -q '<screenshot' "$metainfo" || fail "the metadata has a screenshot without an address:
$(grep '<image' "$metainfo")"
    else
        size=$(file -b "$source_dir/docs/screenshot.png" \
            | sed -n 's/^PNG image data, \([0-9]*\) x \([0-9]*\),.*/width="\1" height="\2"/p')
        grep -qF "<image type=\"source\" $size>${url//&/&amp;}</image>" "$metainfo" \
            || fail "the metadata's screenshot is not $url at $size: $(grep '<image' "$metainfo" || echo none)"
        net=(--no-net)
    fi
    appstream_check validate "$metainfo" "${net[@]}"
    appstream_check validate-tree "$root" "${net[@]}"
}
screenshot_url=$(cached KESTRANE_SCREENSHOT_URL)
metadata_check "$work/root" "$screenshot_url"
# The other choice, in a tree configured beside this one: none, or an address
# with a query, whose & the XML must escape.
other_url=""
[ -n "$screenshot_url" ] || other_url="https://flasher.kestrane.example/screenshot.png?size=full&v=1"
if ! "$cmake" -S "$source_dir" -B "$work/other" -G "$(cached CMAKE_GENERATOR)" \
    -DCMAKE_MAKE_PROGRAM="$(cached CMAKE_MAKE_PROGRAM)" -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" \
    -DKESTRANE_SCREENSHOT_URL="$other_url" >"$work/other.log" 2>&1; then
    fail "configuring with KESTRANE_SCREENSHOT_URL='$other_url' fails: $(cat "$work/other.log")"
fi
# What the install would put down in place of this tree's metadata.
cp -a "$work/root" "$work/other-root"
cp "$work/other/package/$(basename "$metainfo_path")" "$work/other-root$metainfo_path"
metadata_check "$work/other-root" "$other_url"
metainfo=$work/root$metainfo_path
# What appstreamcli lets pass without, and software centres show or match on.
for element in '<developer_name>[^<]+</developer_name>' \
    '<launchable type="desktop-id">kestrane-flasher.desktop</launchable>' \
    '<binary>kestrane-flasher</binary>'; do
    grep -qE "$element" "$metainfo" || fail "the metadata has no $element"
done
copyright_license=$(awk '$0 == "Files: *" { f = 1 } f && /^License:/ { print $2; exit }' \
    "$work/root/usr/share/doc/kestrane-flasher/copyright")
[ "$copyright_license" = proprietary ] && copyright_license=LicenseRef-proprietary
project_license=$(sed -n 's|.*<project_license>\(.*\)</project_license>.*|\1|p' "$metainfo")
[ "$project_license" = "$copyright_license" ] \
    || fail "the metadata's licence is '$project_license', the copyright file's $copyright_license"
newest=$(grep -o -m1 '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the metadata's newest release is '$newest', not $version"
for size in 48 256; do
    icon=$work/root/usr/share/icons/hicolor/${size}x${size}/apps/kestrane-flasher.png
    [[ "$(file -b "$icon")" == "PNG image data, $size x $size,"* ]] \
        || fail "the ${size}x$size icon is $(file -b "$icon")"
done

program=$work/root/usr/bin/kestrane-flasher
[ -x "$program" ] || fail "the program is not executable"
# A library search path of its own would let files beside /usr/lib shadow the system's.
! readelf --dynamic "$program" | grep -E 'RUNPATH|RPATH' || fail "the program carries a library search path"

gzip -dc "$work/root/usr/share/doc/kestrane-flasher/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$version" ] || fail "the changelog's latest entry is $changelog_version, not $version"

# The guide is the README as it stands, and the manual page leads to it and
# says what to do about an error or a stopped run.
guide=/usr/share/doc/kestrane-flasher/README.md.gz
gzip -dc "$work/root$guide" | cmp -s - "$(dirname "$0")/../../README.md" || fail "$guide is not the README"
gzip -dc "$work/root/usr/share/man/man1/kestrane-flasher.1.gz" >"$work/manual"
for section in DIAGNOSTICS 'STOPPED RUNS' FILES; do
    grep -qx "\.SH $section" "$work/manual" || fail "the manual page has no $section section"
done
sed -n '/^\.SH FILES/,/^\.SH/p' "$work/manual" | sed 's/\\-/-/g' | grep -qF "$guide" \
    || fail "the manual page's FILES section does not name $guide"

# TMPDIR: lintian leaves scratch files behind in it.
if ! TMPDIR=$work lintian --pedantic --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
    fail "lintian objects to the package:
$(cat "$work/lintian")"
fi
# Info tags do not fail a package, but these mean the hardening or the stripping got lost.
if grep -E '^I: .* (hardening-|binary-has-unneeded-section)' "$work/lintian"; then
    fail "lintian finds the program built without Debian's hardening or not stripped"
fi
grep -E '^[A-Z]: ' "$work/lintian" | sed 's/^/lintian: /' || true

# The source archive: one folder named after the version, with every file git
# tracks where this is a clone, and nothing of the repository or of a build.
if ! "$cpack" --config "$build_dir/CPackSourceConfig.cmake" -B "$work/source" >"$work/source.log" 2>&1; then
    fail "cpack could not build the source archive: $(cat "$work/source.log")"
fi
archive=$work/source/kestrane-flasher-$version.tar.gz
[ -f "$archive" ] || fail "no $(basename "$archive"); cpack made: $(cd "$work/source" && find . -name '*.tar*')"
tar -tzf "$archive" | sed 's|/$||' | LC_ALL=C sort >"$work/source.list"
top=kestrane-flasher-$version
! grep -v "^$top\(/\|$\)" "$work/source.list" || fail "the source archive has entries outside $top/"
# Every build tree has its CMakeCache.txt, wherever it lies and however it is named.
! grep -E "^$top/(\.git|build[^/]*)(/|$)|/CMakeCache\.txt$" "$work/source.list" \
    || fail "the source archive holds the repository or a build tree"
for file in CMakeLists.txt README.md scripts/deps.sh docs/screenshot.png dist/changelog; do
    grep -qx "$top/$file" "$work/source.list" || fail "the source archive lacks $file"
done
if command -v git >/dev/null && git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    missing=$(git -C "$source_dir" ls-files | while IFS= read -r file; do
        [ ! -e "$source_dir/$file" ] || echo "$top/$file"
    done | LC_ALL=C sort | LC_ALL=C comm -23 - "$work/source.list")
    [ -z "$missing" ] || fail "the source archive lacks files git tracks:
$missing"
fi

echo "PASS: $(basename "$deb") depends on $(field Depends); $(basename "$archive") holds $(grep -c . "$work/source.list") entries"
