#!/usr/bin/env bash
# Every package scripts/install-deps names is one this release's archive has (a versioned name
# that a newer release renamed would stop a newcomer's first `make run`), as far as the package
# lists here tell; skipped where apt has no lists (apt-get update never ran).
#
#   deps_exist_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/install-deps
compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
  { echo "SKIP: no apt package lists here (apt-get update never ran)"; exit 77; }
# The names between "packages=(" and ")", comments left out.
mapfile -t names < <(sed -n '/^packages=(/,/^)/p' "$script" | sed -e 's/#.*//' -e 's/packages=(//' -e 's/)//' |
  tr -s ' \t' '\n' | sed '/^$/d')
((${#names[@]} > 10)) || { echo "FAIL: read only ${#names[@]} names from $script"; exit 1; }
# A real package, not only a name other packages provide: it has a version to install. One
# apt-cache run: a block "NAME:" then "  Candidate: VERSION" for each name it knows.
declare -A candidate=()
while read -r name version; do
  candidate[$name]=$version
done < <(apt-cache policy "${names[@]}" 2>/dev/null |
  awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) } /^ *Candidate:/ { print name, $2 }')
missing=()
for name in "${names[@]}"; do
  [[ -n ${candidate[$name]:-} && ${candidate[$name]} != "(none)" ]] || missing+=("$name")
done
((${#missing[@]} == 0)) || { echo "FAIL: this release has no package ${missing[*]}"; exit 1; }
echo "all ${#names[@]} packages are in this release's archive"
