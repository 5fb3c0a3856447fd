#!/usr/bin/env bash
# The Debian package installs with apt and works as installed:
#   1. on a system with nothing installed, apt can satisfy its dependencies from the archive
#      (simulated against an empty package database: every library it needs is a real package);
#   2. `apt-get install ./gurivo_*.deb` on a throwaway copy of this system (copy-on-write overlays
#      over /usr, /var and /etc in a private mount namespace; nothing reaches the real system)
#      puts the program under /usr, and the installed desktop entry validates;
#   3. the program started the way the desktop entry starts it (its Exec, in its Path), under
#      Xvfb and through testing/sandbox, shows the closed panel rather than an error box; started
#      by a user in an empty home folder with a pty named as its port, it opens and drives it;
#   4. `apt-get remove` takes every file away again.
# Needs root for the mount namespace and overlays (through sudo when it asks for no password);
# exits 77 (skipped) without.
set -euo pipefail
cpack=$1 build=$2 source=$3
modemlines=${4-}
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

if [[ ${1-} != --inside ]]; then
  # As root, or through sudo where it asks for no password (a newcomer's `make test` has just used
  # it to install the build's packages).
  if ((EUID != 0)); then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      exec sudo -n "$0" "$@"
    fi
    skip "needs root, or sudo without a password, to install into a copy-on-write overlay of this system"
  fi
  for tool in apt-get dpkg-shlibdeps Xvfb xdotool xwd compare desktop-file-validate; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --mount --propagation private true 2>/dev/null || skip "cannot create a private mount namespace"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  "$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(echo "$work"/package/gurivo_*.deb)
  [[ -f $deb ]] || fail "no package built"

  # 1. An empty package database: apt must find every dependency, and their own, in the archive.
  if compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    mkdir -p "$work/empty/lib/dpkg" "$work/empty/cache/archives/partial"
    : >"$work/empty/lib/dpkg/status"
    plan=$(apt-get --simulate -o Dir::State::status="$work/empty/lib/dpkg/status" \
             -o Dir::Cache="$work/empty/cache" -o Debug::NoLocking=1 install "$deb" 2>&1) ||
      { echo "$plan"; fail "apt cannot satisfy the package's dependencies on an empty system"; }
    for lib in libc6 libxcb1; do  # the C library and the X connection the window layer uses
      grep -q "^Inst $lib " <<<"$plan" || { echo "$plan"; fail "installing on an empty system does not bring $lib"; }
    done
    echo "ok   on an empty system apt installs $(grep -c '^Inst ' <<<"$plan") packages for gurivo"
  else
    echo "note: no apt package lists here (apt-get update not run); the empty-system check is left out"
  fi

  # 2-4 in a private mount namespace over copy-on-write copies of /usr, /var and /etc.
  exec unshare --mount --propagation private -- "$0" --inside "$deb" "$source" "$work" "$modemlines"
fi

# ---- inside the private mount namespace ----
deb=$2 source=$3 work=$4 modemlines=${5-}
mkdir -p "$work/cow"
mount -t tmpfs tmpfs "$work/cow" || skip "cannot mount a tmpfs here"
for d in usr var etc; do
  mkdir -p "$work/cow/$d.upper" "$work/cow/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/cow/$d.upper,workdir=$work/cow/$d.work" "/$d" ||
    skip "cannot mount a copy-on-write overlay over /$d here"
done

export DEBIAN_FRONTEND=noninteractive
# man-db's trigger rebuilds the whole manual index (a minute and more on a loaded machine); this
# copy of the system is thrown away, so it is told not to.
echo "man-db man-db/auto-update boolean false" | debconf-set-selections 2>/dev/null || true
if ! apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"; fail "apt-get install ./$(basename "$deb")"
fi
dpkg-query -W -f='${Status}' gurivo | grep -q 'install ok installed' || fail "gurivo is not installed"
echo "ok   apt-get install ./$(basename "$deb")"
entry=/usr/share/applications/gurivo.desktop
desktop-file-validate "$entry" || fail "the installed desktop entry does not validate"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
path_line=$(sed -n 's/^Path=//p' "$entry")
[[ $exec_line == /usr/bin/gurivo && $path_line == /usr/share/gurivo ]] ||
  fail "desktop entry starts '$exec_line' in '$path_line'"

# Waits: as long as a loaded machine may need (several tests start X servers and programs at
# once), measured in time rather than in tries whose own cost grows with the load.
patience=60
# until SECONDS COMMAND...: runs COMMAND until it succeeds or SECONDS have passed.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
pid_written() { [[ -s $work/program.pid ]]; }
shows_closed_panel() {
  xwd -silent -id "$window" 2>/dev/null | convert xwd:- "$work/shot.png" 2>/dev/null || return 1
  differing=$(compare -metric AE "$work/expected.png" "$work/shot.png" null: 2>&1 || true)
  [[ $differing == 0 ]]
}

# 3. The program as the desktop starts it, on a private X server.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t "$patience" -u "$displayfd" display || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=:$display
# The sandbox either execs the program (same process id) or reports the program's id on --pid-fd.
sandbox_args=(--cwd "$path_line")
if grep -q -- '--pid-fd' "$source/testing/sandbox"; then
  exec {pidfd}>"$work/program.pid"
  sandbox_args+=(--pid-fd "$pidfd")
fi
"$source/testing/sandbox" "${sandbox_args[@]}" -- "$exec_line" >"$work/gurivo.log" 2>&1 &
sandbox=$!
cleanup() { kill "$sandbox" 2>/dev/null || true; wait "$sandbox" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT
program=$sandbox
if [[ -n ${pidfd-} ]]; then
  exec {pidfd}>&-
  until_ok "$patience" pid_written || { cat "$work/gurivo.log"; fail "the sandbox reported no program id"; }
  program=$(cat "$work/program.pid")
fi
window=$(timeout "$patience" xdotool search --sync --onlyvisible --pid "$program" 2>/dev/null | head -1) ||
  { cat "$work/gurivo.log"; fail "no window appeared"; }
# The closed panel: back.bmp with the open button (171,348)-(288,380) taken from backpart.bmp.
convert "$path_line/back.bmp" \( "$path_line/backpart.bmp" -crop 117x32+171+348 +repage \) \
  -geometry +171+348 -composite "$work/expected.png"
differing=unknown
until_ok "$patience" shows_closed_panel ||
  { cat "$work/gurivo.log"; fail "the window does not show the closed panel ($differing pixels differ)"; }
kill "$sandbox" && wait "$sandbox" 2>/dev/null || true
echo "ok   started from its desktop entry, the program shows the panel"

# 3b. A user in an empty home folder names a pty as the port, opens it and drives it: the installed
#     pictures are found, the caption names the port, and the pointer on the up arrow raises both
#     lines (the modem-line library answers the line calls a pty cannot).
if [[ -n ${pidfd-} && -f $modemlines ]]; then
  home=$work/home
  mkdir -p "$home"
  : >"$work/port"
  exec {ptyout}< <(exec python3 -c 'import os, pty, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(120)')
  ptyholder=$!
  read -r -t "$patience" -u "$ptyout" pty || fail "no pty"
  : >"$work/program.pid"
  exec {pidfd}>"$work/program.pid"
  HOME=$home LD_PRELOAD=$modemlines GURIVO_MODEMLINES_LOG=$work/lines.log \
    "$source/testing/sandbox" --pty "$pty" --pty-at "$work/port" --cwd "$home" --pid-fd "$pidfd" \
    -- /usr/bin/gurivo "$work/port" >"$work/gurivo-home.log" 2>&1 &
  sandbox=$!
  exec {pidfd}>&-
  cleanup() { kill "$sandbox" "$ptyholder" 2>/dev/null || true; wait "$sandbox" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; }
  until_ok "$patience" pid_written || { cat "$work/gurivo-home.log"; fail "the sandbox reported no program id"; }
  program=$(cat "$work/program.pid")
  window=$(timeout "$patience" xdotool search --sync --onlyvisible --pid "$program" 2>/dev/null | head -1) ||
    { cat "$work/gurivo-home.log"; fail "no window appeared for the named port from the home folder"; }
  title=$(xdotool getwindowname "$window")
  [[ $title == "Horvanti GURIVO $work/port" ]] || fail "the window is titled '$title'"
  sleep 0.5
  xdotool mousemove --window "$window" 230 364 click 1 sleep 0.3 mousemove --window "$window" 151 225
  # A click in the first moments after the window maps can be lost; the port is not open while
  # the line library has logged nothing, and OPEN is clicked again.
  deadline=$((SECONDS + patience)) clicked=$SECONDS
  until grep -q ' dtr=1 rts=1$' "$work/lines.log" 2>/dev/null || ((SECONDS >= deadline)); do
    if [[ ! -s $work/lines.log ]] && ((SECONDS - clicked >= 3)); then
      xdotool mousemove --window "$window" 230 364 click 1 sleep 0.3
      clicked=$SECONDS
    fi
    xdotool mousemove --window "$window" 152 226 sleep 0.1 mousemove --window "$window" 151 225
  done
  grep -q ' dtr=1 rts=1$' "$work/lines.log" 2>/dev/null ||
    { cat "$work/gurivo-home.log"; fail "the pointer on the up arrow did not raise DTR and RTS on the named pty"; }
  kill "$sandbox" && wait "$sandbox" 2>/dev/null || true
  echo "ok   in an empty home folder, gurivo <a pty> shows the panel and drives the pty"
else
  echo "note: the sandbox reports no program id or the modem-line library is missing; the home-folder run is left out"
fi

# 4. Removing the package removes what it installed.
apt-get remove -y gurivo >"$work/apt-remove.log" 2>&1 || { cat "$work/apt-remove.log"; fail "apt-get remove"; }
for f in /usr/bin/gurivo /usr/share/gurivo/back.bmp "$entry"; do
  [[ ! -e $f ]] || fail "$f is left after removal"
done
echo "package test passed"
