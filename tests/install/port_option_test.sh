#!/usr/bin/env bash
# The form description is embedded with the port given at build time, in the port setting and in
# the caption; the default is COM1.
set -euo pipefail
cmake=$1 dfm=$2 script=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
embed() { "$cmake" -DIN="$dfm" -DOUT="$out/$1.cpp" -DSYMBOL=k -DREPLACE_PORT="$2" -P "$script"; }
# The generated file holds the text as byte escapes; turn it back into text.
text() { grep -o "'\\\\x[0-9a-f][0-9a-f]'" "$out/$1.cpp" | sed "s/'\\\\x\(..\)'/\1/" | xxd -r -p; }
embed default COM1
embed usb /dev/ttyUSB0
text default | grep -q "Caption = 'Horvanti GURIVO COM1'" || fail "default caption"
text default | grep -q "portname = 'COM1'" || fail "default port"
text usb | grep -q "Caption = 'Horvanti GURIVO /dev/ttyUSB0'" || fail "caption with the port"
text usb | grep -q "portname = '/dev/ttyUSB0'" || fail "port setting"
echo "port option test passed"
