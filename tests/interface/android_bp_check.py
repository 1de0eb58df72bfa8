#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks Android.bp against the tree and against the CMake build.

Soong is not available here, so this checks what can be checked without it:
every file or folder that Android.bp names exists (a glob must start in an
existing folder), libtarnel is built from exactly the .cpp files of src/ that
CMake builds it from, with the same version script, the same exported include
folders and the same -z link options.

It checks both platform choices of the scheduling-policy call: each module
takes it from one of the defaults modules of SCHED_POLICY_CHOICES, the same
one, and nowhere else; as shipped that is libprocessgroup's (Android 10 on).
Every check of libtarnel runs once with each choice in place, so the switch
that an older tree makes gives a module as complete as the shipped one.

It also checks what a tree needs of the two modules beyond their files: the
library's vendor variant, static C++ runtime and 64-bit build, an APEX's floor
where one is named, and the test module's suite, options and exceptions (where
a test source uses them), and that it leaves out a test source that needs what
only the CMake build makes.

The Rust crate's modules are in rust/Android.bp, apart: Android.bp holds only
module types that Android 8 to 10 know, so a tree without Rust parses it
whole. Each Rust module builds the crate of rust/Cargo.toml, 64-bit, and the
library has a vendor variant.

--form android-8-9 checks the form of an Android 8 or 9 release branch
instead: libcutils' scheduling-policy choice in both modules, no property that
those releases' Soong lacks, and no rust/Android.bp.
"""
import argparse
import glob
import os
import re
import sys
import tomllib

TOKEN = re.compile(
    r'\s+|//[^\n]*|/\*.*?\*/|(?P<string>"(?:[^"\\]|\\.)*")|(?P<word>[A-Za-z_][A-Za-z0-9_]*)'
    r'|(?P<number>-?[0-9]+)|(?P<punct>[{}\[\]:,=+])',
    re.S)


def tokenize(text):
    pos = 0
    while pos < len(text):
        match = TOKEN.match(text, pos)
        if not match:
            raise SyntaxError(f"Android.bp: cannot read at offset {pos}: {text[pos:pos + 20]!r}")
        pos = match.end()
        if match.lastgroup:
            yield match.lastgroup, match.group(match.lastgroup)


class Parser:
    """Blueprint's module definitions: `type { name: value, ... }`."""

    def __init__(self, text):
        self.tokens = list(tokenize(text))
        self.pos = 0

    def next(self, kind=None, value=None):
        if self.pos >= len(self.tokens):
            raise SyntaxError("Android.bp: unexpected end")
        token = self.tokens[self.pos]
        if (kind and token[0] != kind) or (value and token[1] != value):
            raise SyntaxError(f"Android.bp: expected {value or kind}, found {token[1]!r}")
        self.pos += 1
        return token

    def peek(self, value):
        return self.pos < len(self.tokens) and self.tokens[self.pos][1] == value

    def modules(self):
        while self.pos < len(self.tokens):
            module_type = self.next("word")[1]
            yield module_type, self.map()

    def map(self):
        self.next("punct", "{")
        props = {}
        while not self.peek("}"):
            name = self.next("word")[1]
            self.next("punct", ":")
            props[name] = self.value()
            if not self.peek("}"):
                self.next("punct", ",")
        self.next("punct", "}")
        return props

    def value(self):
        kind, text = self.tokens[self.pos]
        if text == "{":
            return self.map()
        if text == "[":
            self.next()
            items = []
            while not self.peek("]"):
                items.append(self.value())
                if not self.peek("]"):
                    self.next("punct", ",")
            self.next("punct", "]")
            return items
        self.next()
        if kind == "string":
            return bytes(text[1:-1], "utf-8").decode("unicode_escape")
        if kind == "number":
            return int(text)
        if text in ("true", "false"):
            return text == "true"
        raise SyntaxError(f"Android.bp: unsupported value {text!r}")


PATH_PROPERTIES = ("srcs", "exclude_srcs", "export_include_dirs", "local_include_dirs",
                   "version_script")

# Where set_sched_policy comes from: defaults module, its library, releases.
SCHED_POLICY_CHOICES = {
    "libtarnel_sched_policy_processgroup": ("libprocessgroup", "Android 10 and later"),
    "libtarnel_sched_policy_cutils": ("libcutils", "Android 8 and 9"),
}
# The releases a form of the file serves: the scheduling-policy choice, and
# whether the properties of Android 10 on and rust/Android.bp are there.
FORMS = {
    "shipped": {"choice": "libtarnel_sched_policy_processgroup", "releases": "Android 10 and later",
                "android_10": True},
    "android-8-9": {"choice": "libtarnel_sched_policy_cutils", "releases": "Android 8 and 9",
                    "android_10": False},
}
# What Soong knows first in Android 10, with what it is for.
ANDROID_10_PROPERTIES = {"isolated": "each test case in a process of its own"}
# The module types of Android.bp: those that Soong knows in Android 8 to 10.
# An unknown type is a parse error for the whole tree.
CC_MODULE_TYPES = ("cc_defaults", "cc_library_shared", "cc_test")
SCHED_POLICY_HEADER = os.path.join("processgroup", "sched_policy.h")
# The modules that call or stand in for set_sched_policy.
SCHED_POLICY_USERS = ("libtarnel", "libtarnel_test")


# What each module must set, its defaults applied. 64-bit alone: the
# library's processes are 64-bit Arm, and a secondary ABI's variant would be
# built by default.
REQUIRED_PROPERTIES = {
    # System processes and HALs alike; no libc++.so to load beside it.
    "libtarnel": {"vendor_available": True, "stl": "libc++_static", "compile_multilib": "64"},
    # Each case in a process of its own; run by the tree's test suites.
    "libtarnel_test": {"isolated": True, "compile_multilib": "64",
                       "test_suites": ["general-tests"]},
    # HALs use the crate, as they use the library.
    "libtarnel_rust": {"vendor_available": True, "compile_multilib": "64"},
    "libtarnel_rust_test": {"compile_multilib": "64", "test_suites": ["general-tests"]},
}
# libprocessgroup's own floor: an APEX cannot carry the library below it.
APEX_MIN_SDK = 29
# Macros that the CMake build alone defines for a test source: the paths of
# libraries it builds beside the tests, which a test module of Soong has not.
CMAKE_ONLY_MACROS = re.compile(r"\bTARNEL_PLUGIN_[AB]\b")
# A test source that catches, or calls a throwing form, needs exceptions.
EXCEPTIONS = re.compile(r"\btry\s*\{|\bvalue_or_throw\b|\b(?:EXPECT|ASSERT)_(?:NO_|ANY_)?THROW\b")


def resolve(path, base):
    """`path` as a real path, relative to `base`."""
    return os.path.realpath(os.path.join(base, path))


def effective(props, defaults):
    """A module's properties with its defaults applied, as Soong applies them:
    lists of the defaults first, then the module's own; scalars the module's."""
    merged = {}
    for name in props.get("defaults", []):
        for key, value in effective(defaults.get(name, {}), defaults).items():
            if isinstance(value, list):
                merged[key] = merged.get(key, []) + value
            else:
                merged[key] = value
    for key, value in props.items():
        if key == "defaults":
            continue
        merged[key] = merged.get(key, []) + value if isinstance(value, list) else value
    return merged


def with_choice(props, choice):
    """The module as an older or newer tree builds it: `choice` in place of
    whichever scheduling-policy defaults it names."""
    names = [n for n in props.get("defaults", []) if n not in SCHED_POLICY_CHOICES]
    return dict(props, defaults=names + [choice])


def check_sched_policy(modules, defaults, root, form, errors):
    """Each choice gives its library and the header the sources include; the
    modules that need the call name one choice, the same, and nothing else."""
    for choice, (library, releases) in SCHED_POLICY_CHOICES.items():
        if choice not in defaults:
            errors.append(f"no cc_defaults {choice} ({releases})")
            continue
        props = defaults[choice]
        if props.get("shared_libs") != [library]:
            errors.append(f"{choice}: shared_libs {props.get('shared_libs')} are not "
                          f"[{library!r}] ({releases})")
        for folder in props.get("local_include_dirs", []):
            header = os.path.join(root, folder, SCHED_POLICY_HEADER)
            if os.path.isfile(header):
                with open(header, encoding="utf-8") as text:
                    if "<cutils/sched_policy.h>" not in text.read() and library == "libcutils":
                        errors.append(f"{choice}: {os.path.relpath(header, root)} does not "
                                      "include <cutils/sched_policy.h>")
            else:
                errors.append(f"{choice}: local_include_dirs {folder!r} has no "
                              f"{SCHED_POLICY_HEADER}")
        if library == "libcutils" and not props.get("local_include_dirs"):
            errors.append(f"{choice}: no local_include_dirs giving {SCHED_POLICY_HEADER}")

    named = {}
    for module_type, props in modules:
        name = props.get("name", module_type)
        if module_type == "cc_defaults" and name in SCHED_POLICY_CHOICES:
            continue
        own = [lib for lib, _ in SCHED_POLICY_CHOICES.values()
               if lib in props.get("shared_libs", [])]
        if own:
            errors.append(f"{name}: shared_libs names {', '.join(own)} itself; the "
                          "scheduling-policy defaults choose it")
        chosen = [n for n in props.get("defaults", []) if n in SCHED_POLICY_CHOICES]
        if name in SCHED_POLICY_USERS:
            if len(chosen) != 1:
                errors.append(f"{name}: names {len(chosen)} of the scheduling-policy defaults "
                              f"{sorted(SCHED_POLICY_CHOICES)}, expected 1")
            else:
                named[name] = chosen[0]
        elif chosen:
            errors.append(f"{name}: names {chosen[0]}, which only "
                          f"{', '.join(SCHED_POLICY_USERS)} need")
    expected = FORMS[form]["choice"]
    for name in SCHED_POLICY_USERS:
        if name in named and named[name] != expected:
            what = "as shipped, Android.bp" if form == "shipped" else f"the {form} form"
            errors.append(f"{name}: names {named[name]}; {what} serves "
                          f"{FORMS[form]['releases']} ({expected})")


def read_text(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def sources_of(props, root):
    """The files a module's srcs name now, globs expanded, less its exclude_srcs."""
    def expand(prop):
        files = set()
        for path in props.get(prop, []):
            files.update(os.path.realpath(match) for match in
                         glob.glob(os.path.join(root, path), recursive=True))
        return files
    return sorted(expand("srcs") - expand("exclude_srcs"))


def check_properties(modules, defaults, root, form, errors):
    """What a tree needs of each module besides its files."""
    for module_type, props in modules:
        name = props.get("name", module_type)
        props = effective(props, defaults)
        for key, value in REQUIRED_PROPERTIES.get(name, {}).items():
            if key in ANDROID_10_PROPERTIES and not FORMS[form]["android_10"]:
                continue
            if props.get(key) != value:
                errors.append(f"{name}: {key} is {props.get(key)!r}, not {value!r}")
        if not FORMS[form]["android_10"]:
            for key, purpose in ANDROID_10_PROPERTIES.items():
                if key in props:
                    errors.append(f"{name}: {key} ({purpose}) is a property of Android 10 on, "
                                  f"which the {form} form leaves out")
        if "apex_available" in props or "min_sdk_version" in props:
            floor = props.get("min_sdk_version", "")
            if not (isinstance(floor, str) and floor.isdigit() and int(floor) >= APEX_MIN_SDK):
                errors.append(f"{name}: min_sdk_version {floor!r} is not \"{APEX_MIN_SDK}\" or "
                              "above, libprocessgroup's")
        if module_type != "cc_test":
            continue
        # Soong reads unit_test for a test's host variant alone ("a hostside (no device
        # required) unittest"), into the host-unit-tests suite.
        if props.get("test_options", {}).get("unit_test") and not props.get("host_supported"):
            errors.append(f"{name}: test_options.unit_test marks a host-side test, and the "
                          "module has no host_supported")
        sources = sources_of(props, root)
        for path in sources:
            needed = CMAKE_ONLY_MACROS.search(read_text(path))
            if needed:
                errors.append(f"{name}: {os.path.relpath(path, root)} needs {needed.group(0)}, "
                              "which only the CMake build defines; exclude_srcs it")
        # Soong compiles C++ with -fno-exceptions unless the module asks.
        users = [path for path in sources if path.endswith(".cpp") and
                 EXCEPTIONS.search(read_text(path))]
        flags = props.get("cppflags", []) + props.get("cflags", [])
        if users and "-fexceptions" not in flags:
            errors.append(f"{name}: {os.path.relpath(users[0], root)} uses exceptions, and "
                          "cppflags lacks -fexceptions")


def check_library(library, sched_library, args, root):
    """libtarnel, its defaults applied, against CMake's build of it."""
    errors = []

    bp_sources = {resolve(path, root) for path in library.get("srcs", [])}
    on_disk = {os.path.realpath(path) for path in glob.glob(os.path.join(root, "src", "*.cpp"))}
    cmake_sources = {resolve(path, args.sources_dir) for path in args.sources.split()
                     if path.endswith(".cpp")}
    for label, files in (("src/*.cpp", on_disk), ("CMake's tarnel", cmake_sources)):
        for path in sorted(files - bp_sources):
            errors.append(f"libtarnel: srcs lacks {os.path.relpath(path, root)} ({label})")
        for path in sorted(bp_sources - files):
            errors.append(f"libtarnel: srcs has {os.path.relpath(path, root)}, "
                          f"which {label} has not")

    script = library.get("version_script")
    if not script or resolve(script, root) != os.path.realpath(args.version_script):
        errors.append(f"libtarnel: version_script {script!r} is not CMake's "
                      f"{os.path.relpath(args.version_script, root)}")

    bp_includes = {resolve(path, root) for path in library.get("export_include_dirs", [])}
    cmake_includes = {os.path.realpath(path) for path in args.include_dirs.split()}
    if bp_includes != cmake_includes:
        errors.append(f"libtarnel: export_include_dirs {sorted(bp_includes)} are not "
                      f"CMake's {sorted(cmake_includes)}")

    # -z options change how the loader treats the library (nodelete).
    bp_ldflags = set(library.get("ldflags", []))
    for option in args.link_options.split():
        if option.startswith("-Wl,-z,") and option not in bp_ldflags:
            errors.append(f"libtarnel: ldflags lacks {option}, which CMake links with")

    # What the shipped library needs besides libc, as interface.needed
    # checks it of the CMake build.
    bp_libs = sorted(library.get("shared_libs", []))
    if bp_libs != sorted(["liblog", sched_library]):
        errors.append(f"libtarnel: shared_libs {bp_libs} are not liblog and {sched_library}")
    return errors


# The Rust crate's modules, in rust/Android.bp, and the crate root each builds
# (relative to that folder).
RUST_FOLDER = "rust"
RUST_MODULES = {"rust_library": "libtarnel_rust", "rust_test": "libtarnel_rust_test"}
RUST_CRATE_ROOT = "src/lib.rs"


def check_module_types(modules, errors):
    """Android.bp parses in a tree of Android 8 to 10, which has no Rust."""
    for module_type, props in modules:
        if module_type not in CC_MODULE_TYPES:
            where = (f"; it goes in {RUST_FOLDER}/Android.bp" if module_type.startswith("rust_")
                     else "")
            errors.append(f"Android.bp: {module_type} {props.get('name')!r} is not a module type "
                          f"of Android 8 to 10 ({', '.join(CC_MODULE_TYPES)}), and stops the "
                          f"parse of such a tree{where}")


def check_rust(modules, root, errors):
    """Each Rust module builds the crate of rust/Cargo.toml: its name, edition
    and root, linked with libtarnel."""
    with open(os.path.join(root, RUST_FOLDER, "Cargo.toml"), "rb") as manifest:
        package = tomllib.load(manifest)["package"]
    for module_type, props in modules:
        if module_type not in RUST_MODULES:
            errors.append(f"{RUST_FOLDER}/Android.bp: {module_type} {props.get('name')!r}: "
                          f"only {', '.join(RUST_MODULES)} belong here")
    for module_type, name in RUST_MODULES.items():
        found = [props for kind, props in modules
                 if kind == module_type and props.get("name") == name]
        if len(found) != 1:
            errors.append(f"{len(found)} {module_type} modules named {name} in "
                          f"{RUST_FOLDER}/Android.bp, expected 1")
            continue
        props = found[0]
        if props.get("crate_name") != package["name"]:
            errors.append(f"{name}: crate_name {props.get('crate_name')!r} is not Cargo.toml's "
                          f"{package['name']!r}")
        if props.get("edition") != package["edition"]:
            errors.append(f"{name}: edition {props.get('edition')!r} is not Cargo.toml's "
                          f"{package['edition']!r}")
        if props.get("srcs") != [RUST_CRATE_ROOT]:
            errors.append(f"{name}: srcs {props.get('srcs')} are not [{RUST_CRATE_ROOT!r}]")
        if props.get("shared_libs") != ["libtarnel"]:
            errors.append(f"{name}: shared_libs {props.get('shared_libs')} are not ['libtarnel']")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--version-script", required=True, help="CMake's version script")
    parser.add_argument("--sources", required=True, help="CMake's sources of tarnel")
    parser.add_argument("--sources-dir", required=True, help="where those sources are relative to")
    parser.add_argument("--include-dirs", required=True, help="CMake's public include folders")
    parser.add_argument("--link-options", default="", help="CMake's link options of tarnel")
    parser.add_argument("--android-bp", help="the file to check (default: Android.bp of --root)")
    parser.add_argument("--rust-android-bp",
                        help=f"the Rust modules' file (default: {RUST_FOLDER}/Android.bp of --root)")
    parser.add_argument("--form", choices=sorted(FORMS), default="shipped",
                        help="the form of the file: as shipped, or an Android 8 or 9 branch's")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    errors = []

    with open(args.android_bp or os.path.join(root, "Android.bp"), encoding="utf-8") as bp:
        modules = list(Parser(bp.read()).modules())
    defaults = {props.get("name"): props for module_type, props in modules
                if module_type == "cc_defaults"}
    rust_bp = args.rust_android_bp or os.path.join(root, RUST_FOLDER, "Android.bp")
    rust_modules = []
    if FORMS[args.form]["android_10"]:
        if os.path.exists(rust_bp):
            with open(rust_bp, encoding="utf-8") as bp:
                rust_modules = list(Parser(bp.read()).modules())
        else:
            errors.append(f"no {RUST_FOLDER}/Android.bp: the crate's modules are there")
    elif os.path.exists(rust_bp):
        errors.append(f"{RUST_FOLDER}/Android.bp is there: the {args.form} form leaves it out, "
                      "as those releases' Soong has no Rust module types")

    # Paths in a file are relative to its folder.
    for base, found in ((root, modules), (os.path.join(root, RUST_FOLDER), rust_modules)):
        for module_type, props in found:
            name = props.get("name", module_type)
            for prop in PATH_PROPERTIES:
                values = props.get(prop, [])
                for path in values if isinstance(values, list) else [values]:
                    if "*" in path:
                        folder = path.split("*")[0].rstrip("/") or "."
                        if not os.path.isdir(resolve(folder, base)):
                            errors.append(f"{name}: {prop} {path!r}: no folder {folder}")
                        matches = sorted(glob.glob(os.path.join(base, path), recursive=True))
                        print(f"{name}: {prop} {path!r} matches {len(matches)} file(s) now")
                    elif not os.path.exists(resolve(path, base)):
                        errors.append(f"{name}: {prop} {path!r} does not exist")

    check_module_types(modules, errors)
    check_sched_policy(modules, defaults, root, args.form, errors)
    check_properties(modules + rust_modules, defaults, root, args.form, errors)
    if FORMS[args.form]["android_10"]:
        check_rust(rust_modules, root, errors)

    libraries = [props for module_type, props in modules
                 if module_type == "cc_library_shared" and props.get("name") == "libtarnel"]
    if len(libraries) != 1:
        errors.append(f"{len(libraries)} cc_library_shared modules named libtarnel, expected 1")
    elif all(choice in defaults for choice in SCHED_POLICY_CHOICES):
        found = {choice: check_library(effective(with_choice(libraries[0], choice), defaults),
                                       library, args, root)
                 for choice, (library, _) in SCHED_POLICY_CHOICES.items()}
        # A fault of every choice shows once; one of a single choice says which.
        common = set.intersection(*(set(f) for f in found.values()))
        errors += [error for error in next(iter(found.values())) if error in common]
        for choice, faults in found.items():
            errors += [f"{error} (with {choice}, {SCHED_POLICY_CHOICES[choice][1]})"
                       for error in faults if error not in common]

    for error in errors:
        print(f"error: {error}", file=sys.stderr)
    if not errors:
        rust = f" and {RUST_FOLDER}/Android.bp's {len(rust_modules)}" if rust_modules else ""
        print(f"Android.bp ({args.form} form): its {len(modules)} modules{rust} agree with the "
              f"tree and the CMake build, with each of {', '.join(SCHED_POLICY_CHOICES)}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
