#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs to start gurivo.
set -euo pipefail
cmake=$1 build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=$dest/opt/gurivo
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
for f in bin/gurivo share/gurivo/back.bmp share/gurivo/backpart.bmp \
         share/icons/hicolor/128x128/apps/gurivo.png share/applications/gurivo.desktop; do
  [[ -s $prefix/$f ]] || fail "$f not installed"
done
[[ -x $prefix/bin/gurivo ]] || fail "bin/gurivo is not executable"
desktop=$prefix/share/applications/gurivo.desktop
grep -qx "Path=$prefix/share/gurivo" "$desktop" || fail "Path= is not the pictures' folder"
grep -qx "Exec=$prefix/bin/gurivo" "$desktop" || fail "Exec= is not the installed program"
grep -qx "Icon=gurivo" "$desktop" || fail "no icon"
cmp -s "$prefix/share/gurivo/back.bmp" "$build/back.bmp" || fail "back.bmp differs from the build's"
echo "install test passed"
