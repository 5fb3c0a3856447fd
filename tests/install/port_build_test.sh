#!/usr/bin/env bash
# Through the Makefile, in a scratch build folder:
#   - PORT=/dev/ttyUSB0 draws the panel pictures with that name, and they differ from the COM1
#     pictures only where the panel shows the port (the line status window, the port controls
#     and the badge);
#   - a port name full of shell and XML syntax is drawn as text and runs nothing;
#   - a later plain `make` configures for COM1 again.
set -euo pipefail
source=$1
for tool in rsvg-convert convert identify compare; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
fail() { echo "FAIL: $*"; exit 1; }
configure() {
  make -s -C "$source" configure BUILD="$build" "$@" \
    CMAKE_FLAGS="-G Ninja -DGURIVO_TESTS=OFF -DGURIVO_BENCH=OFF -DGURIVO_E2E=OFF" >"$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "make configure $*"; }
}
draw() {
  cmake --build "$build" --target gurivo_pictures >"$work/draw.log" 2>&1 || { cat "$work/draw.log"; fail "drawing for $1"; }
}
cache_port() { sed -n 's/^GURIVO_PORT:STRING=//p' "$build/CMakeCache.txt"; }
pixels_differing() { compare -metric AE "$@" null: 2>&1 || true; }
# Blanks the three places that show the port.
without_port() {
  convert "$1" -fill black -draw 'rectangle 60,86 152,104' -draw 'rectangle 26,374 154,395' \
    -draw 'rectangle 23,440 131,470' "$2"
}

configure PORT=/dev/ttyUSB0
[[ $(cache_port) == /dev/ttyUSB0 ]] || fail "PORT=/dev/ttyUSB0 configured '$(cache_port)'"
draw /dev/ttyUSB0
for picture in back backpart; do
  drawn=$build/art/pictures/$picture.bmp
  [[ -s $drawn ]] || fail "$picture.bmp not drawn"
  [[ $(pixels_differing "$source/art/$picture.bmp" "$drawn") != 0 ]] || fail "$picture.bmp still shows COM1"
  without_port "$source/art/$picture.bmp" "$work/committed.png"
  without_port "$drawn" "$work/drawn.png"
  differing=$(pixels_differing "$work/committed.png" "$work/drawn.png")
  [[ $differing == 0 ]] || fail "$picture.bmp differs from the COM1 picture outside the port's places ($differing pixels)"
done

hostile="/dev/x \$(touch $work/ran1) \`touch $work/ran2\` & touch $work/ran3 <b>&lt <!-- ]]> \\"
configure PORT="$hostile"
[[ $(cache_port) == "$hostile" ]] || fail "the name reached the cache as '$(cache_port)'"
draw "the hostile name"
[[ -s $build/art/pictures/back.bmp ]] || fail "not drawn"
for n in 1 2 3; do [[ ! -e $work/ran$n ]] || fail "a command in the port name was run"; done

configure
[[ $(cache_port) == COM1 ]] || fail "a plain make kept the port '$(cache_port)'"
[[ $(cat "$build/gurivo-port") == COM1 ]] || fail "a plain make starts the panel for $(cat "$build/gurivo-port")"
echo "port build test passed"
