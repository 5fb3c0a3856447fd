#!/usr/bin/env bash
# The Debian package as lintian sees it: no error, no warning, and no information-level tag
# either (a missing copyright or changelog, unhardened or unstripped code).
#
#   lintian_test.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1 build=$2
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (scripts/install-deps installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(echo "$work"/package/gurivo_*.deb)
[[ -f $deb ]] || { echo "FAIL: no package built"; exit 1; }
status=0
lintian --display-info --pedantic --fail-on error,warning,info "$deb" 2>&1 |
  grep -v '^running with root privileges is not recommended!$' || status=${PIPESTATUS[0]}
if ((status != 0)); then
  echo "FAIL: lintian found the tags above in $(basename "$deb")"
  exit 1
fi
echo "lintian: $(basename "$deb") carries no tag"
