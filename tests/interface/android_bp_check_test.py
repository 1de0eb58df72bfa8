#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""android_bp_check.py against changed copies of Android.bp and rust/Android.bp: each faulty one
must fail for its own reason, and each sound one (its expected error None) must pass. The Android 8
and 9 form is made by running the commands that docs/platforms.md gives for it.

Usage: android_bp_check_test.py CHECKER ARGUMENTS... (the checker's own arguments, --root first).
"""
import os
import re
import subprocess
import sys
import tempfile

CHOICE = '"libtarnel_sched_policy_processgroup",'
CUTILS = '"libtarnel_sched_policy_cutils",'
# The choice where each module names it.
LIBRARY_CHOICE = 'name: "libtarnel",\n    defaults: [\n        "libtarnel_defaults",\n        ' + CHOICE
TEST_CHOICE = CHOICE + '\n    ],\n    srcs: [\n        "tests/'
CUTILS_DEFAULTS = '''    name: "libtarnel_sched_policy_cutils",
    local_include_dirs: ["platform/cutils/include"],
    shared_libs: ["libcutils"],'''

# what is changed | the text | what takes its place (count: how many) | the error expected
FAULTS = [
    # The form the file's comment gives an APEX: sound, and accepted.
    ("the library in an APEX, as documented",
     '    //     apex_available: ["//apex_available:platform", "com.example.apex"],\n'
     '    //     min_sdk_version: "29",\n',
     '    apex_available: ["//apex_available:platform", "com.example.apex"],\n'
     '    min_sdk_version: "29",\n', 1, None),
    # The switch docs/platforms.md gives an Android 7 to 9 tree: a complete
    # module, which only the check of the shipped choice refuses.
    ("the older tree's switch, as documented (every error is this one)",
     '\n        "libtarnel_sched_policy_processgroup",\n',
     '\n        "libtarnel_sched_policy_cutils",\n', 2,
     "names libtarnel_sched_policy_cutils; as shipped, Android.bp serves Android 10 and later"),
    ("an older tree's switch made in the tests only",
     TEST_CHOICE, TEST_CHOICE.replace(CHOICE, CUTILS), 1,
     "libtarnel_test: names libtarnel_sched_policy_cutils; as shipped"),
    ("both choices in the library",
     LIBRARY_CHOICE, LIBRARY_CHOICE + "\n        " + CUTILS, 1,
     "libtarnel: names 2 of the scheduling-policy defaults"),
    ("no choice in the tests",
     TEST_CHOICE, TEST_CHOICE.replace(CHOICE, ""), 1,
     "libtarnel_test: names 0 of the scheduling-policy defaults"),
    ("the library naming its scheduling library itself",
     'shared_libs: ["liblog"]', 'shared_libs: ["liblog", "libprocessgroup"]', 1,
     "libtarnel: shared_libs names libprocessgroup itself"),
    ("the older choice without its forwarding header",
     '["platform/cutils/include"]', '["platform/processgroup/include"]', 1,
     "does not include <cutils/sched_policy.h>"),
    ("the older choice with no header folder",
     CUTILS_DEFAULTS, CUTILS_DEFAULTS.replace(
         '    local_include_dirs: ["platform/cutils/include"],\n', ""), 1,
     "libtarnel_sched_policy_cutils: no local_include_dirs"),
    ("the older choice with the newer library",
     '["libcutils"]', '["libprocessgroup"]', 1,
     "libtarnel_sched_policy_cutils: shared_libs ['libprocessgroup'] are not ['libcutils']"),
    ("the older choice left out",
     CUTILS_DEFAULTS, '    name: "libtarnel_sched_policy_old",', 1,
     "no cc_defaults libtarnel_sched_policy_cutils"),
    ("a library check that holds for one choice only",
     '    shared_libs: ["libprocessgroup"],', '    shared_libs: ["libprocessgroup", "libbase"],',
     1, "are not liblog and libprocessgroup (with libtarnel_sched_policy_processgroup"),
    ("a source left out, whichever the choice",
     '"src/framing.cpp",\n', "", 1,
     "libtarnel: srcs lacks src/framing.cpp (src/*.cpp)"),
    # What a tree needs of the modules.
    ("no vendor variant",
     "    vendor_available: true,\n", "", 1,
     "libtarnel: vendor_available is None, not True"),
    ("the shared C++ runtime",
     'stl: "libc++_static"', 'stl: "libc++"', 1,
     "libtarnel: stl is 'libc++', not 'libc++_static'"),
    ("an APEX named without a floor",
     '    stl: "libc++_static",\n',
     '    stl: "libc++_static",\n    apex_available: ["com.example.apex"],\n', 1,
     "libtarnel: min_sdk_version '' is not \"29\" or above"),
    ("an APEX floor below libprocessgroup's",
     '    stl: "libc++_static",\n',
     '    stl: "libc++_static",\n    min_sdk_version: "28",\n', 1,
     "libtarnel: min_sdk_version '28' is not \"29\" or above"),
    ("the C++ tests without exceptions",
     '    cppflags: ["-fexceptions"],\n', "", 1,
     "libtarnel_test: tests/cpp_interface_test.cpp uses exceptions, and cppflags lacks"),
    ("a test that needs the plugin libraries of the CMake build",
     '    exclude_srcs: ["tests/shared_objects_test.cpp"],\n', "", 1,
     "libtarnel_test: tests/shared_objects_test.cpp needs TARNEL_PLUGIN_A, which only the CMake "
     "build defines"),
    ("the cases in one process",
     "    isolated: true,\n", "", 1,
     "libtarnel_test: isolated is None, not True"),
    # The 32-bit variants: a device's secondary ABI is built by default.
    ("the library's secondary ABI",
     '    shared_libs: ["liblog"],\n    // The library\'s processes are 64-bit Arm; no variant for a '
     'secondary ABI.\n    compile_multilib: "64",\n', '    shared_libs: ["liblog"],\n', 1,
     "libtarnel: compile_multilib is None, not '64'"),
    ("both ABIs of the tests",
     '    compile_multilib: "64",\n    // No test_options',
     '    compile_multilib: "both",\n    // No test_options', 1,
     "libtarnel_test: compile_multilib is 'both', not '64'"),
    # A tree without Rust (Android 10, 8 and 9) must parse the file.
    ("a Rust module in Android.bp",
     '\n// The unit tests:', '\nrust_library {\n    name: "libtarnel_rust_extra",\n}\n\n'
     '// The unit tests:', 1,
     "rust_library 'libtarnel_rust_extra' is not a module type of Android 8 to 10"),
    ("the tests in no suite",
     '    // no host variant.\n    test_suites: ["general-tests"],\n',
     '    // no host variant.\n', 1,
     "libtarnel_test: test_suites is None, not ['general-tests']"),
    ("the device tests marked as host-side unit tests",
     '    // no host variant.\n    test_suites: ["general-tests"],\n',
     '    // no host variant.\n    test_suites: ["general-tests"],\n    test_options: {\n        unit_test: true,\n    },\n', 1,
     "libtarnel_test: test_options.unit_test marks a host-side test, and the module has no "
     "host_supported"),
]


# The same for rust/Android.bp.
RUST_FAULTS = [
    ("the Rust library of another edition than Cargo.toml's",
     '    edition: "2021",\n    shared_libs: ["libtarnel"],\n    // HALs',
     '    edition: "2018",\n    shared_libs: ["libtarnel"],\n    // HALs', 1,
     "libtarnel_rust: edition '2018' is not Cargo.toml's '2021'"),
    ("the Rust tests of another crate root",
     'srcs: ["src/lib.rs"],\n    edition: "2021",\n    shared_libs: ["libtarnel"],\n    compile',
     'srcs: ["src/ffi.rs"],\n    edition: "2021",\n    shared_libs: ["libtarnel"],\n    compile', 1,
     "libtarnel_rust_test: srcs ['src/ffi.rs'] are not ['src/lib.rs']"),
    ("the Rust library's root named from the top of the tree",
     '    srcs: ["src/lib.rs"],\n    edition: "2021",\n    shared_libs: ["libtarnel"],\n    // HALs',
     '    srcs: ["rust/src/lib.rs"],\n    edition: "2021",\n    shared_libs: ["libtarnel"],\n'
     '    // HALs', 1,
     "libtarnel_rust: srcs 'rust/src/lib.rs' does not exist"),
    ("no vendor variant of the Rust library",
     "    vendor_available: true,\n", "", 1,
     "libtarnel_rust: vendor_available is None, not True"),
    ("both ABIs of the Rust library",
     '    vendor_available: true,\n    // libtarnel is 64-bit only.\n    compile_multilib: "64",',
     '    vendor_available: true,\n    compile_multilib: "both",', 1,
     "libtarnel_rust: compile_multilib is 'both', not '64'"),
    ("both ABIs of the Rust tests",
     '    compile_multilib: "64",\n    test_suites', '    test_suites', 1,
     "libtarnel_rust_test: compile_multilib is None, not '64'"),
    ("a C module among the Rust ones",
     "\nrust_test {", '\ncc_defaults {\n    name: "libtarnel_rust_flags",\n}\n\nrust_test {', 1,
     "rust/Android.bp: cc_defaults 'libtarnel_rust_flags': only rust_library, rust_test belong"),
]

# Where docs/platforms.md gives the commands that make the Android 8 and 9 form.
SWITCH_MARKER = "<!-- the Android 8 and 9 form -->"
CHOICE_SWITCH = (CHOICE.join(["\n        ", "\n"]), CUTILS.join(["\n        ", "\n"]))


def documented_switch(root):
    """The shell commands of docs/platforms.md that make the Android 8 and 9 form."""
    with open(os.path.join(root, "docs", "platforms.md"), encoding="utf-8") as page:
        text = page.read()
    found = re.search(re.escape(SWITCH_MARKER) + r"\s*```sh\n(.*?)```", text, re.S)
    if not found:
        raise SystemExit(f"docs/platforms.md: no ```sh block after {SWITCH_MARKER}")
    return found.group(1)


def judge(checker, arguments, work, what, bp, rust, expected, form="shipped"):
    """Runs the checker on these texts (rust None: no rust/Android.bp); True if it judged as
    expected."""
    copy, rust_copy = os.path.join(work, "Android.bp"), os.path.join(work, "rust", "Android.bp")
    os.makedirs(os.path.dirname(rust_copy), exist_ok=True)
    with open(copy, "w", encoding="utf-8") as out:
        out.write(bp)
    if rust is None:
        if os.path.exists(rust_copy):
            os.remove(rust_copy)
    else:
        with open(rust_copy, "w", encoding="utf-8") as out:
            out.write(rust)
    result = subprocess.run([sys.executable, checker, *arguments, "--android-bp", copy,
                             "--rust-android-bp", rust_copy, "--form", form],
                            capture_output=True, text=True, check=False)
    errors = [line for line in result.stderr.splitlines() if line.startswith("error: ")]
    only = "every error is this one" in what
    if expected is None:
        passed = result.returncode == 0
    else:
        passed = result.returncode == 1 and expected in result.stderr and \
            (not only or all(expected in error for error in errors))
    if passed:
        print(f"ok     {what}")
    else:
        print(f"FAILED {what}: expected exit {0 if expected is None else 1} and "
              f"{expected!r}, got exit {result.returncode}:\n{result.stdout}{result.stderr}")
    return passed


def main():
    checker, arguments = sys.argv[1], sys.argv[2:]
    root = arguments[arguments.index("--root") + 1]
    with open(os.path.join(root, "Android.bp"), encoding="utf-8") as bp:
        shipped = bp.read()
    with open(os.path.join(root, "rust", "Android.bp"), encoding="utf-8") as bp:
        shipped_rust = bp.read()
    failures = 0
    judged = 0
    with tempfile.TemporaryDirectory() as work:
        for name, faults in (("Android.bp", FAULTS), ("rust/Android.bp", RUST_FAULTS)):
            text = shipped if name == "Android.bp" else shipped_rust
            for what, old, new, count, expected in faults:
                judged += 1
                if text.count(old) != count:
                    print(f"FAILED {what}: {name} has {text.count(old)} of {old!r}, not {count}")
                    failures += 1
                    continue
                changed = text.replace(old, new)
                bp, rust = (changed, shipped_rust) if name == "Android.bp" else (shipped, changed)
                if not judge(checker, arguments, work, what, bp, rust, expected):
                    failures += 1

        # The Android 8 and 9 form, made by the documented commands in a copy of the two files.
        branch = os.path.join(work, "branch")
        os.makedirs(os.path.join(branch, "rust"))
        for name, text in (("Android.bp", shipped), ("rust/Android.bp", shipped_rust)):
            with open(os.path.join(branch, name), "w", encoding="utf-8") as out:
                out.write(text)
        made = subprocess.run(["bash", "-euo", "pipefail", "-c", documented_switch(root)],
                              cwd=branch, capture_output=True, text=True, check=False)
        with open(os.path.join(branch, "Android.bp"), encoding="utf-8") as bp:
            older = bp.read()
        older_rust = None
        if os.path.exists(os.path.join(branch, "rust", "Android.bp")):
            with open(os.path.join(branch, "rust", "Android.bp"), encoding="utf-8") as bp:
                older_rust = bp.read()
        only_choice = shipped.replace(*CHOICE_SWITCH)
        # what | Android.bp | rust/Android.bp | the error expected
        forms = [
            ("the Android 8 and 9 form, by the documented commands", older, older_rust, None),
            ("the Android 8 and 9 form with only the choice switched", only_choice, None,
             "libtarnel_test: isolated (each test case in a process of its own) is a property of "
             "Android 10 on"),
            ("the Android 8 and 9 form keeping rust/Android.bp", older, shipped_rust,
             "rust/Android.bp is there: the android-8-9 form leaves it out"),
            ("the shipped file taken for the Android 8 and 9 form", shipped, None,
             "libtarnel: names libtarnel_sched_policy_processgroup; the android-8-9 form serves "
             "Android 8 and 9"),
        ]
        for what, bp, rust, expected in forms:
            judged += 1
            if made.returncode != 0:
                print(f"FAILED {what}: the documented commands failed:\n{made.stderr}")
                failures += 1
            elif not judge(checker, arguments, work, what, bp, rust, expected, "android-8-9"):
                failures += 1
        judged += 1
        if not judge(checker, arguments, work, "the shipped form without rust/Android.bp", shipped,
                     None, "no rust/Android.bp: the crate's modules are there"):
            failures += 1
    print(f"android_bp_check: {judged - failures} of {judged} changed copies judged as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
