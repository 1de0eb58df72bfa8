#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The results that scripts/test counts: count_results (scripts/lib.sh) over
# KTAP and JUnit, and the guest suite's GoogleTest report turned into KTAP
# (tests/guest/ktap_of_report.awk), each against a sample of known counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
expect() {
    local what=$1 want=$2 got=$3
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: \"$got\", not \"$want\""
        status=1
    else
        echo "ok: $what: $got"
    fi
}

# KTAP from a console: CR line ends, diagnostics, an indented subtest line
# (not counted), a skip, a failure, and a line that only starts like one.
printf '%s\r\n' "KTAP version 1" "1..4" "# echo: 0.1 s" "ok 1 echo" \
    "    ok 1 inner" "not ok 2 refused" "ok 3 module_cycles # SKIP TARNEL_KO is not set" \
    "ok 4 ids" "okay 5 not a result" "# Totals: pass:2 fail:1 skip:1" >"$dir/console.log"
expect "KTAP" "2 1 1" "$(count_results "$dir/console.log")"

# Rust's test harness, as rust/check prints it: each program's summary line
# counts, its lines of single tests do not.
printf '%s\n' "running 2 tests" "test a ... ok" "test b ... ignored" \
    "test result: ok. 1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s" \
    "test device_case ... FAILED" "test result: FAILED. 3 passed; 1 failed; 0 ignored" >"$dir/cargo.log"
expect "Rust's harness" "4 1 1" "$(count_results "$dir/cargo.log")"

# CTest's JUnit: a pass, a failure and a skipped test.
cat >"$dir/ctest.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="1" disabled="0" skipped="1">
	<testcase name="a" classname="a" time="0.1" status="run"><system-out></system-out></testcase>
	<testcase name="b" classname="b" time="0.1" status="fail"><failure message="Failed"/></testcase>
	<testcase name="c" classname="c" time="0" status="notrun"><skipped message="skipped"/></testcase>
</testsuite>
XML
expect "JUnit" "1 1 1" "$(count_results "$dir/ctest.xml")"
expect "no report" "0 0 0" "$(count_results "$dir/missing.xml")"

# GoogleTest's XML report, as the guest suite turns it into KTAP.
cat >"$dir/gtest.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="1" disabled="0" errors="0" name="AllTests">
  <testsuite name="Guest" tests="3" failures="1" disabled="0" skipped="1" errors="0">
    <testcase name="Passes" status="run" result="completed" time="0" classname="Guest" />
    <testcase name="Fails" status="run" result="completed" time="0" classname="Guest">
      <failure message="x.cpp:1&#x0A;Expected equality" type=""><![CDATA[x.cpp:1
Expected equality]]></failure>
    </testcase>
    <testcase name="Skips" status="run" result="skipped" time="0" classname="Guest">
      <skipped message="x.cpp:2&#x0A;no driver"><![CDATA[x.cpp:2
no driver]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
XML
awk -f tests/guest/ktap_of_report.awk "$dir/gtest.xml" >"$dir/gtest.ktap"
expect "GoogleTest report as KTAP" \
    "KTAP version 1|1..3|ok 1 Guest.Passes|not ok 2 Guest.Fails|ok 3 Guest.Skips # SKIP" \
    "$(paste -sd '|' "$dir/gtest.ktap")"
expect "GoogleTest report counted" "1 1 1" "$(count_results "$dir/gtest.ktap")"
exit $status
