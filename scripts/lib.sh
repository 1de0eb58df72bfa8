# SPDX-License-Identifier: Apache-2.0
# Helpers that the scripts share: sourced from bash (". scripts/lib.sh"), with
# the repository as the working directory.

# Configures PRESET unless its build tree already exists.
configure_once() {
    [ -f "build/$1/build.ninja" ] || cmake --preset "$1" >/dev/null
}

# Shows why GoogleTest skipped tests, and the cases of a table that a test
# skips, from the given logs of its runs (it prints a test's reason on the
# line before the test's SKIPPED line).
show_skips() {
    grep -h -B1 '^\[  SKIPPED \] [A-Za-z_]*\.[A-Za-z_]* (' "$@" 2>/dev/null |
        awk '/^\[  SKIPPED \]/ { print "skipped: " $4 ": " reason } { reason = $0 }' | sort -u || true
    grep -h '^\[ SKIPPED CASE \]' "$@" 2>/dev/null |
        sed 's/^\[ SKIPPED CASE \] /skipped case: /' | sort -u || true
}

# Prints "PASSED FAILED SKIPPED", the counts of the results in the files
# given: JUnit XML reports (CTest's, GoogleTest's), KTAP (the guest suite's,
# from the console of a virtual machine) and the summary lines of Rust's test
# harness ("test result: ok. N passed; N failed; N ignored", ignored as
# skipped). A missing file counts nothing.
count_results() {
    python3 - "$@" <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

counts = [0, 0, 0]
result = re.compile(r"(not )?ok [0-9]+( |$)")
summary = re.compile(r"test result: \w+\. ([0-9]+) passed; ([0-9]+) failed; ([0-9]+) ignored")
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        continue
    if data.lstrip().startswith(b"<?xml"):
        for case in ET.fromstring(data).iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                counts[1] += 1
            elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
                counts[2] += 1
            else:
                counts[0] += 1
        continue
    # KTAP: the result lines of top-level tests; "# SKIP" is a skip. Rust's
    # harness: its summary line of each test program.
    for line in data.decode("utf-8", "replace").splitlines():
        line = line.rstrip("\r")
        match = summary.match(line)
        if match:
            for i in range(3):
                counts[i] += int(match.group(i + 1))
            continue
        match = result.match(line)
        if not match:
            continue
        if match.group(1):
            counts[1] += 1
        elif re.search(r"#\s*SKIP\b", line, re.IGNORECASE):
            counts[2] += 1
        else:
            counts[0] += 1
print(*counts)
PY
}
