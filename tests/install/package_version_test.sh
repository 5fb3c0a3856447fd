#!/usr/bin/env bash
# The package's version grows from one build to the next, so apt installs a package built later
# over an earlier one: two configures of a scratch build, at two build times, give versions that
# dpkg orders so, both starting with the project's version.
#
#   package_version_test.sh SOURCE_DIR PROJECT_VERSION
set -euo pipefail
source=$1 version=$2
command -v dpkg >/dev/null || { echo "SKIP: dpkg is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
package_version() {
  SOURCE_DATE_EPOCH=$1 cmake -S "$source" -B "$work/build" -G Ninja -DGURIVO_TESTS=OFF \
    -DGURIVO_BENCH=OFF -DGURIVO_E2E=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure"; }
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$work/build/CPackConfig.cmake"
}
earlier=$(package_version 1767560400)  # 2026-01-04 21:00 UTC
later=$(package_version 1767560401)
[[ $earlier == "$version"+* ]] || fail "the version '$earlier' does not start with $version+"
dpkg --compare-versions "$later" gt "$earlier" || fail "'$later' does not install over '$earlier'"
echo "package version test passed ($earlier, then $later)"
