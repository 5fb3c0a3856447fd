#!/usr/bin/env bash
# scripts/run-panel runs the panel in the sandbox when its port is the machine's console, however
# the port is named: COMn with leading zeros or the \\.\ prefix, a link (or a chain of links, or a
# relative link in the build folder) to the console's node, a path with "..". Any other port runs
# the panel directly. The panel here is a stand-in that prints its mount namespace, so nothing
# opens a device; the consoles are set through RUN_PANEL_CONSOLES.
#
#   run_panel_test.sh SOURCE_DIR DEVICE_PATH_TOOL
set -euo pipefail
source=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

build=$work/build
mkdir "$build"
ln -s "$tool" "$build/gurivo-device-path"
cat >"$build/gurivo" <<'STUB'
#!/usr/bin/env bash
readlink /proc/self/ns/mnt
echo "$*"
STUB
chmod +x "$build/gurivo"
ln -s /dev/ttyS0 "$work/console-link"
ln -s "$work/console-link" "$work/chain"
ln -s /dev/ttyS0 "$build/here-link"
ln -s /dev/ttyS1 "$work/other-link"
outside=$(readlink /proc/self/ns/mnt)

# port name | where the panel runs
cases=(
  'COM1|sandbox'
  'COM01|sandbox'
  'com0001|sandbox'
  '\\.\CoM01|sandbox'
  "$work/console-link|sandbox"
  "$work/chain|sandbox"
  'here-link|sandbox'
  '/dev/../dev/ttyS0|sandbox'
  'COM2|directly'
  'COM0|directly'
  'COM0000000001|directly'
  "$work/other-link|directly"
  '/dev/ttyS00|directly'
)
for c in "${cases[@]}"; do
  port=${c%|*}
  want=${c##*|}
  status=0
  ran=$(RUN_PANEL_CONSOLES='tty0 ttyS0' "$source/scripts/run-panel" "$build" "$port" 2>"$work/err") || status=$?
  if ((status == 77)) && [[ $want == sandbox ]]; then
    echo "SKIP: the sandbox cannot be set up here: $(cat "$work/err")"
    exit 77
  fi
  ((status == 0)) || fail "port '$port': run-panel exited $status: $(cat "$work/err")"
  [[ $(sed -n 2p <<<"$ran") == "-- $port" ]] || fail "port '$port' reached the panel as '$(sed -n 2p <<<"$ran")'"
  if [[ $(head -1 <<<"$ran") == "$outside" ]]; then got=directly; else got=sandbox; fi
  [[ $got == "$want" ]] || fail "port '$port' ran $got, wanted $want ($(cat "$work/err"))"
done

# With no port named the panel opens COM1, and with no console named it runs directly.
ran=$(RUN_PANEL_CONSOLES='ttyS0' "$source/scripts/run-panel" "$build" 2>/dev/null)
[[ $(head -1 <<<"$ran") != "$outside" && -z $(sed -n 2p <<<"$ran") ]] ||
  fail "with no port named, COM1 (the console) ran outside the sandbox or got an argument"
ran=$(RUN_PANEL_CONSOLES='' "$source/scripts/run-panel" "$build" 2>/dev/null)
[[ $(head -1 <<<"$ran") == "$outside" ]] || fail "COM1 ran in the sandbox with no console"
echo "run-panel test passed"
