#!/usr/bin/env bash
# scripts/test-summary on JUnit files as ctest writes them: each skipped test once with the reason
# it printed (GoogleTest's, a script's SKIP: line, the rig's), and the end-to-end count.
#
#   test_summary_test.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$work/plain.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="1" disabled="0" skipped="2">
	<testcase name="Suite.Passes" classname="Suite.Passes" status="run"><system-out>[       OK ]</system-out></testcase>
	<testcase name="x_test_NOT_BUILT" classname="x_test_NOT_BUILT" time="0" status="notrun">
		<skipped message="Unable to find executable"/>
		<system-out>Unable to find executable: x_test_NOT_BUILT</system-out>
	</testcase>
	<testcase name="Suite.Fails" classname="Suite.Fails" status="fail"><failure message="Failed"/><system-out>x</system-out></testcase>
	<testcase name="install.NeedsRoot" classname="install.NeedsRoot" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>checking tools
SKIP: needs root to mount an overlay
</system-out>
	</testcase>
</testsuite>
XML
cat >"$work/e2e.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="0" disabled="0" skipped="1">
	<testcase name="Ways/Lost.Cut  # GetParam() = Cut" classname="Ways/Lost.Cut" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Ways/Lost.Cut
/src/tests/e2e/x_gone_test.cpp:74: Skipped
ss -K needs CAP_NET_ADMIN
[  SKIPPED ] Ways/Lost.Cut (730 ms)
</system-out>
	</testcase>
	<testcase name="Window.Opens" classname="Window.Opens" status="run"><system-out>ok</system-out></testcase>
	<testcase name="Window.Closes" classname="Window.Closes" status="run"><system-out>ok</system-out></testcase>
</testsuite>
XML
cat >"$work/uart.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="1" failures="0" disabled="0" skipped="1">
	<testcase name="uart.Component" classname="uart.Component" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>rig unavailable: no guest kernel in the cache
</system-out>
	</testcase>
</testsuite>
XML

out=$("$1/scripts/test-summary" --e2e e2e "plain=$work/plain.xml" "e2e=$work/e2e.xml" \
  "uart=$work/uart.xml" "asan=$work/missing.xml")
expected='== skipped tests
  [plain] install.NeedsRoot: needs root to mount an overlay
  [e2e] Ways/Lost.Cut: ss -K needs CAP_NET_ADMIN
  [uart] uart.Component: no guest kernel in the cache
== end-to-end tests: 2 ran of 3 (1 skipped)
tests: 3 passed, 2 failed, 3 skipped'
[[ $out == "$expected" ]] || fail "summary was:\n$out\nexpected:\n$expected"

out=$("$1/scripts/test-summary" --e2e e2e "plain=$work/missing.xml")
[[ $out == *"no test was skipped"* && $out == *"end-to-end tests: none ran"* ]] ||
  fail "without runs the summary was:\n$out"
[[ $out == *$'\ntests: 0 passed, 0 failed, 0 skipped' ]] || fail "without runs the count was:\n$out"

# One run's count, and the whole output of each test that failed in it, the others' left out; a
# test that was not built is one that failed (ctest's "Not Run"), not one skipped.
[[ $("$1/scripts/test-summary" --counts "$work/plain.xml") == "1 passed, 2 failed, 1 skipped" ]] ||
  fail "one run was counted as: $("$1/scripts/test-summary" --counts "$work/plain.xml")"
[[ $("$1/scripts/test-summary" --failures "$work/plain.xml") == $'---- x_test_NOT_BUILT: failed; its output:\nUnable to find executable: x_test_NOT_BUILT\n---- Suite.Fails: failed; its output:\nx' ]] ||
  fail "the failures were shown as:\n$("$1/scripts/test-summary" --failures "$work/plain.xml")"
echo "test-summary: every case as expected"
