#!/usr/bin/env bash
# scripts/test-steps, the steps of `make test`: a step that passes prints one line and nothing of
# its output; one that fails prints its line and then its whole output; a ctest run prints its
# tests counted, and when one fails the output of the tests that failed, not that of the others.
#
#   test_steps_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %b\n' "$*" >&2; exit 1; }

# A stand-in for ctest: prints a progress line for every test, as ctest does, writes the JUnit
# record it is given in $FAKE_JUNIT where --output-junit says, and exits $FAKE_STATUS.
mkdir -p "$work/bin" "$work/build"
cat >"$work/bin/ctest" <<'SH'
#!/usr/bin/env bash
while (($#)); do
  [[ $1 == --output-junit ]] && cp "$FAKE_JUNIT" "$2"
  shift
done
echo "1/3 Test #1: Suite.Passes ....   Passed"
echo "2/3 Test #2: Suite.Fails .....***Failed"
echo "3/3 Test #3: Suite.Skips .....***Skipped"
[[ $FAKE_STATUS == 0 ]] || printf 'The following tests FAILED:\n\t  2 - Suite.Fails (Failed)\n'
exit "$FAKE_STATUS"
SH
chmod +x "$work/bin/ctest"
cat >"$work/passing.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="3">
	<testcase name="Suite.Passes" status="run"><system-out>passing noise</system-out></testcase>
	<testcase name="Suite.AlsoPasses" status="run"><system-out>more noise</system-out></testcase>
	<testcase name="Suite.Skips" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/><system-out>SKIP: why</system-out></testcase>
</testsuite>
XML
cat >"$work/failing.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="3">
	<testcase name="Suite.Passes" status="run"><system-out>passing noise</system-out></testcase>
	<testcase name="Suite.Fails  # GetParam() = 1" status="fail"><failure message="Failed"/><system-out>[ RUN      ] Suite.Fails
x_test.cpp:12: Failure
the whole story
[  FAILED  ] Suite.Fails</system-out></testcase>
	<testcase name="Suite.Skips" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/><system-out>SKIP: why</system-out></testcase>
</testsuite>
XML

# Runs the steps the way scripts/run-tests does, in $work, with times shown as "T s".
run_steps() {
  (
    cd "$work"
    export PATH="$work/bin:$PATH"
    failed=() runs=()
    test_logs=$work/logs
    summary=$source_dir/scripts/test-summary
    source "$source_dir/scripts/test-steps"
    "$@"
    echo "failed: ${failed[*]}"
  ) | sed -E 's/[0-9]+ s\b/T s/'
}
says() { echo "quiet output"; echo "more output"; }
breaks() { echo "what went wrong"; echo "and its detail" >&2; return 3; }

out=$(run_steps step "building x" says)
expected='== building x ... ok (T s)
failed: '
[[ $out == "$expected" ]] || fail "a passing step printed:\n$out\nexpected:\n$expected"
[[ $(cat "$work/logs/building-x.log") == $'quiet output\nmore output' ]] || fail "the step's log holds:\n$(cat "$work/logs/building-x.log")"

out=$(run_steps step "lint" breaks)
expected="== lint ... FAILED (T s, exit status 3); its output:
what went wrong
and its detail
== (end of the output of lint, also in $work/logs/lint.log)
failed: lint"
[[ $out == "$expected" ]] || fail "a failing step printed:\n$out\nexpected:\n$expected"

out=$(FAKE_JUNIT=$work/passing.xml FAKE_STATUS=0 run_steps ctest_step "plain build" build -j2)
expected='== testing plain build ... ok: 2 passed, 0 failed, 1 skipped (T s)
failed: '
[[ $out == "$expected" ]] || fail "a passing ctest run printed:\n$out\nexpected:\n$expected"
[[ -s $work/build/Testing/junit-plain-build.xml ]] || fail "no JUnit record left for the closing block"

out=$(FAKE_JUNIT=$work/failing.xml FAKE_STATUS=8 run_steps ctest_step "end to end" build -j2)
expected="== testing end to end ... FAILED: 1 passed, 1 failed, 1 skipped (T s)
---- Suite.Fails: failed; its output:
[ RUN      ] Suite.Fails
x_test.cpp:12: Failure
the whole story
[  FAILED  ] Suite.Fails
The following tests FAILED:
	  2 - Suite.Fails (Failed)
== (end of what failed in end to end; ctest's whole output is in $work/logs/end-to-end.log)
failed: end to end"
[[ $out == "$expected" ]] || fail "a failing ctest run printed:\n$out\nexpected:\n$expected"

# A run that failed before any test ran (no JUnit record): ctest's own words, whole.
out=$(FAKE_JUNIT=/dev/null FAKE_STATUS=8 run_steps ctest_step "asan" build)
[[ $out == *"FAILED: no record of the run"* && $out == *"3/3 Test #3: Suite.Skips"* ]] ||
  fail "a ctest run with no record printed:\n$out"
echo "test-steps: every case as expected"
