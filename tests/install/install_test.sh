#!/usr/bin/env bash
# `cmake --install --strip` into a scratch prefix (with a space in it, as a user's folder may have)
# lays out everything a desktop needs to start gurivo, and each file passes its format's checker.
set -euo pipefail
cmake=$1 build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix="$dest/opt/my apps"
"$cmake" --install "$build" --strip --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
for f in bin/gurivo share/gurivo/back.bmp share/gurivo/backpart.bmp \
         share/icons/hicolor/scalable/apps/gurivo.svg share/icons/hicolor/{48x48,64x64,128x128,256x256}/apps/gurivo.png \
         share/applications/gurivo.desktop share/metainfo/org.gurivo.gurivo.metainfo.xml \
         share/man/man1/gurivo.1.gz; do
  [[ -s $prefix/$f ]] || fail "$f not installed"
done
[[ -x $prefix/bin/gurivo ]] || fail "bin/gurivo is not executable"
readelf -S "$prefix/bin/gurivo" | grep -q '\.symtab' && fail "bin/gurivo is not stripped"
for size in 48 64 128 256; do
  [[ $(identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x$size/apps/gurivo.png") == "${size}x$size" ]] ||
    fail "the ${size}x$size icon has another size"
done
cmp -s "$prefix/share/gurivo/back.bmp" "$build/back.bmp" || fail "back.bmp differs from the build's"

desktop=$prefix/share/applications/gurivo.desktop
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx "Path=$prefix/share/gurivo" "$desktop" || fail "Path= is not the pictures' folder"
grep -qx "Exec=\"$prefix/bin/gurivo\"" "$desktop" || fail "Exec= is not the installed program, quoted"
grep -qx "Icon=gurivo" "$desktop" || fail "no icon"

# The project has no web site, so the metainfo names no homepage, which AppStream 1.0 and later
# warn of; the package carries a lintian override for it there (dist/CMakeLists.txt).
validate=(appstreamcli validate --no-net --pedantic)
appstream=$(appstreamcli --version | grep -o '[0-9][0-9.]*' | head -1)
if [[ $(printf '%s\n' 1.0 "$appstream" | sort -V | head -1) == 1.0 ]]; then
  validate+=(--override=url-homepage-missing=info)
  [[ -f $prefix/share/lintian/overrides/gurivo ]] || fail "no lintian override for the homepage AppStream $appstream wants"
fi
"${validate[@]}" "$prefix/share/metainfo/org.gurivo.gurivo.metainfo.xml" >/dev/null ||
  fail "metainfo does not validate: $("${validate[@]}" "$prefix/share/metainfo/org.gurivo.gurivo.metainfo.xml")"
warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/gurivo.1.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "manual page warnings: $warnings"
MANWIDTH=80 man -l "$prefix/share/man/man1/gurivo.1.gz" 2>/dev/null | grep -q 'dialout' || fail "manual page"
echo "install test passed"
