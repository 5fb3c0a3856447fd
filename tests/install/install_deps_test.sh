#!/usr/bin/env bash
# scripts/install-deps against a fake dpkg-query, apt-get, sudo and id on PATH: which packages it
# takes for installed, how it runs apt-get as root and through sudo (debconf's frontend, the lock
# wait), and what it prints when apt succeeds and fails.
#
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/install-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/bin"
# dpkg-query -W -f=FORMAT PKG... (${Package} and ${Status} only): every package installed, except
# those given in $FAKE_STATUS
# ("name status words" lines; status "absent" prints nothing, as dpkg-query does for a package
# it has never seen).
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format=${2#-f=}
shift 2
for p in "$@"; do
  line=$(grep "^$p " "$FAKE_STATUS" 2>/dev/null || true)
  status=${line#"$p "}
  [[ -n $line ]] || status="install ok installed"
  if [[ $status == absent ]]; then echo "dpkg-query: no packages found matching $p" >&2; continue; fi
  out=${format//'${Package}'/$p}
  printf '%b' "${out//'${Status}'/$status}"
done
EOF
# apt-get: records its environment's frontend and its arguments, prints a lot, and fails with
# $FAKE_APT_FAIL_ON's status when its command is that one.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "frontend=${DEBIAN_FRONTEND:-unset} args=$*" >>"$FAKE_CALLS"
for i in $(seq 500); do echo "Get:$i fake package line"; done
for a in "$@"; do
  if [[ $a == "${FAKE_APT_FAIL_ON:-none}" ]]; then echo "E: Unable to locate package nonesuch"; exit 100; fi
done
EOF
# sudo as Debian's default sudoers has it (env_reset): the caller's environment is dropped, and
# VAR=value words before the command are set.
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$FAKE_CALLS"
vars=()
while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
exec env -u DEBIAN_FRONTEND "${vars[@]}" "$@"
EOF
printf '#!/bin/sh\necho "${FAKE_UID:-0}"\n' >"$work/bin/id"
chmod +x "$work/bin/"*

# run NAME: runs the script with the fake tools first on PATH; its output in $work/NAME.out, its
# status in $status, the fake tools' record in $work/NAME.calls.
run() {
  local name=$1
  export FAKE_CALLS=$work/$name.calls INSTALL_DEPS_LOG=$work/$name.log
  : >"$FAKE_CALLS"
  status=0
  PATH=$work/bin:$PATH DEBIAN_FRONTEND=dialog "$script" >"$work/$name.out" 2>&1 || status=$?
}
apt_calls() { grep -c '^frontend=' "$work/$1.calls" || true; }

# Every package configured, whatever its triggers' state: nothing is installed, nothing printed.
export FAKE_STATUS=$work/status FAKE_UID=1000 FAKE_APT_FAIL_ON=none
cat >"$FAKE_STATUS" <<'EOF'
cmake install ok triggers-pending
make install ok triggers-awaited
g++ hold ok installed
EOF
run configured
((status == 0)) || fail "all configured: exit status $status: $(cat "$work/configured.out")"
[[ $(apt_calls configured) == 0 ]] || fail "all configured: apt-get was run: $(cat "$work/configured.calls")"
[[ ! -s $work/configured.out ]] || fail "all configured: it printed: $(cat "$work/configured.out")"

# Absent, removed with its configuration left, unpacked, half-configured and needing a reinstall:
# each is installed, as root without sudo, apt-get waiting for the lock and asking no question.
cat >"$FAKE_STATUS" <<'EOF'
cmake absent
make deinstall ok config-files
clang install ok unpacked
xxd install ok half-configured
cpio install reinstreq installed
EOF
export FAKE_UID=0
run root
((status == 0)) || fail "as root: exit status $status: $(cat "$work/root.out")"
! grep -q '^sudo' "$work/root.calls" || fail "as root: sudo was used"
[[ $(apt_calls root) == 2 ]] || fail "as root: apt-get runs: $(cat "$work/root.calls")"
while read -r call; do
  [[ $call == frontend=noninteractive* ]] || fail "as root: apt-get ran with $call"
  [[ $call == *"DPkg::Lock::Timeout="[1-9]* ]] || fail "as root: apt-get does not wait for the lock: $call"
done <"$work/root.calls"
install=$(grep ' install ' "$work/root.calls")
for p in cmake make clang xxd cpio; do
  [[ " $install " == *" $p "* ]] || fail "as root: $p not installed: $install"
done
[[ " $install " != *" g++ "* ]] || fail "as root: an installed package was installed again: $install"
lines=$(wc -l <"$work/root.out")
((lines <= 5)) || fail "as root: $lines lines printed for two apt runs:\n$(cat "$work/root.out")"
grep -q 'Get:500 fake' "$work/root.log" || fail "as root: apt's output is not in the log"

# Through sudo: debconf's frontend reaches apt-get although sudo resets the environment.
export FAKE_UID=1000
run sudo
((status == 0)) || fail "through sudo: exit status $status: $(cat "$work/sudo.out")"
[[ $(grep -c '^sudo' "$work/sudo.calls") == 2 ]] || fail "through sudo: $(cat "$work/sudo.calls")"
! grep '^frontend=' "$work/sudo.calls" | grep -vq '^frontend=noninteractive' ||
  fail "through sudo: apt-get did not get the noninteractive frontend: $(cat "$work/sudo.calls")"

# A failing install: apt's status, its last lines and the log's path, not its whole output.
export FAKE_APT_FAIL_ON=install
run failing
((status == 100)) || fail "failing apt: exit status $status, not apt's 100"
grep -q 'E: Unable to locate package nonesuch' "$work/failing.out" || fail "failing apt: its error is not shown"
grep -qF "$work/failing.log" "$work/failing.out" || fail "failing apt: the log's path is not shown"
lines=$(wc -l <"$work/failing.out")
((lines <= 25)) || fail "failing apt: $lines lines printed"

# Installing ser2net: its service (which would serve /dev/ttyS0) is refused by a policy-rc.d
# while apt runs, where the system has none, and disabled afterwards; a policy-rc.d of the
# system's own is left alone.
cp "$work/bin/apt-get" "$work/apt-get-plain"
cp "$FAKE_STATUS" "$work/status-before"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
[[ " $* " == *" install "* ]] || exit 0
policy=$INSTALL_DEPS_POLICY_RC_D
if [[ -x $policy ]]; then
  "$policy" ser2net start && echo "policy: ser2net allowed" >>"$FAKE_CALLS"
  "$policy" ser2net start || echo "policy: ser2net refused" >>"$FAKE_CALLS"
  "$policy" cron start && echo "policy: cron allowed" >>"$FAKE_CALLS"
else
  echo "policy: none" >>"$FAKE_CALLS"
fi
exit 0
EOF
printf '#!/bin/sh\necho "systemctl $*" >>"$FAKE_CALLS"\n' >"$work/bin/systemctl"
chmod +x "$work/bin/apt-get" "$work/bin/systemctl"
echo "ser2net absent" >"$FAKE_STATUS"
export FAKE_UID=0 INSTALL_DEPS_POLICY_RC_D=$work/policy-rc.d
run ser2net
((status == 0)) || fail "ser2net: exit status $status: $(cat "$work/ser2net.out")"
for expected in "policy: ser2net refused" "policy: cron allowed" "systemctl disable ser2net.service"; do
  grep -qx "$expected" "$work/ser2net.calls" ||
    fail "ser2net: no '$expected' in: $(cat "$work/ser2net.calls")"
done
[[ ! -e $INSTALL_DEPS_POLICY_RC_D ]] || fail "ser2net: the policy-rc.d was left behind"
printf '#!/bin/sh\nexit 0\n' >"$INSTALL_DEPS_POLICY_RC_D"
chmod +x "$INSTALL_DEPS_POLICY_RC_D"
run ser2net-own-policy
grep -qx "policy: ser2net allowed" "$work/ser2net-own-policy.calls" ||
  fail "ser2net: the system's policy-rc.d was replaced: $(cat "$work/ser2net-own-policy.calls")"
grep -qx 'exit 0' "$INSTALL_DEPS_POLICY_RC_D" || fail "ser2net: the system's policy-rc.d was changed"
cp "$work/apt-get-plain" "$work/bin/apt-get"
rm "$work/bin/systemctl"
cp "$work/status-before" "$FAKE_STATUS"
unset INSTALL_DEPS_POLICY_RC_D
export FAKE_UID=1000

# No root and no sudo: says so, and runs nothing. PATH is narrowed to the tools the script uses,
# whether or not this machine has sudo, so the case is the same with and without it; the EXIT
# trap above runs under that PATH too, so rm is among them.
export FAKE_APT_FAIL_ON=none
rm "$work/bin/sudo"
mkdir "$work/nosudo"
for tool in bash env grep sed tail seq mkdir dirname cat wc rm; do
  ln -s "$(PATH=/usr/bin:/bin command -v $tool)" "$work/nosudo/$tool"
done
PATH=$work/bin:$work/nosudo
export FAKE_CALLS=$work/nosudo.calls INSTALL_DEPS_LOG=$work/nosudo.log
: >"$FAKE_CALLS"
status=0
"$script" >"$work/nosudo.out" 2>&1 || status=$?
((status == 1)) || fail "without sudo: exit status $status: $(cat "$work/nosudo.out")"
grep -q 'need root or sudo' "$work/nosudo.out" || fail "without sudo: $(cat "$work/nosudo.out")"
[[ $(apt_calls nosudo) == 0 ]] || fail "without sudo: apt-get was run"
echo "install-deps: every case as expected"
