// SPDX-License-Identifier: Apache-2.0

// Package soongparse reads Android.bp and rust/Android.bp with Soong itself
// (Debian's golang-android-soong-dev, a Soong of late 2020): the module
// types are registered as a tree registers them, every property must be one
// that Soong knows, the mutators run, and each module must have an arm64
// variant and no 32-bit one. The arm64 device of Soong's test configuration
// has armv7 as its secondary ABI, which a module builds by default.
package soongparse

import (
	"flag"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"android/soong/android"
	"android/soong/cc"
	"android/soong/rust"
)

var (
	root   = flag.String("root", "", "the project's top folder")
	form89 = flag.String("form89", "", "a folder with the Android 8 and 9 form of the files")
)

// What the modules depend on, as a tree has it.
const platform = `
cc_library {
    name: "libprocessgroup",
    srcs: ["processgroup.cpp"],
}
cc_library {
    name: "libcutils",
    srcs: ["cutils.cpp"],
}
cc_library_static {
    name: "libgtest",
    srcs: ["gtest.cpp"],
}
cc_library_static {
    name: "libgtest_main",
    srcs: ["gtest_main.cpp"],
}
cc_library_static {
    name: "libgtest_isolated_main",
    srcs: ["gtest_isolated_main.cpp"],
}
`

// parse reads `files` (text by path in the project) with the platform's
// modules, and returns Soong's errors, or else the variants of each of
// `modules`.
func parse(t *testing.T, files map[string]string, modules ...string) ([]error, map[string][]string) {
	fs := map[string][]byte{}
	var paths []string
	for name, text := range files {
		fs["tarnel/"+name] = []byte(text)
		paths = append(paths, "tarnel/"+name)
	}
	cc.GatherRequiredFilesForTest(fs)
	buildDir, err := os.MkdirTemp("", "soong")
	if err != nil {
		t.Fatal(err)
	}
	defer os.RemoveAll(buildDir)
	config := android.TestArchConfig(buildDir, nil, platform+rust.GatherRequiredDepsForTest(), fs)
	ctx := rust.CreateTestContext()
	ctx.RegisterModuleType("cc_test", cc.TestFactory)
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", append([]string{"Android.bp"}, paths...)); len(errs) > 0 {
		return errs, nil
	}
	if _, errs := ctx.PrepareBuildActions(config); len(errs) > 0 {
		return errs, nil
	}
	variants := map[string][]string{}
	for _, module := range modules {
		variants[module] = ctx.ModuleVariantsForTests(module)
	}
	return nil, variants
}

func read(t *testing.T, dir string, names ...string) map[string]string {
	files := map[string]string{}
	for _, name := range names {
		text, err := os.ReadFile(filepath.Join(dir, name))
		if err != nil {
			t.Fatal(err)
		}
		files[name] = string(text)
	}
	return files
}

// expect64 fails unless every module has an arm64 variant and none of arm.
func expect64(t *testing.T, variants map[string][]string) {
	for module, v := range variants {
		arm64 := false
		for _, variant := range v {
			arm64 = arm64 || strings.HasPrefix(variant, "android_arm64_")
			if strings.HasPrefix(variant, "android_arm_") {
				t.Errorf("%s: a 32-bit variant %s", module, variant)
			}
		}
		if !arm64 {
			t.Errorf("%s: no arm64 variant in %v", module, v)
		}
	}
}

func TestTheLibraryAsShipped(t *testing.T) {
	errs, variants := parse(t, read(t, *root, "Android.bp"), "libtarnel", "libtarnel_test")
	for _, e := range errs {
		t.Error(e)
	}
	expect64(t, variants)
}

func TestTheAndroid8And9Form(t *testing.T) {
	errs, variants := parse(t, read(t, *form89, "Android.bp"), "libtarnel", "libtarnel_test")
	for _, e := range errs {
		t.Error(e)
	}
	expect64(t, variants)
}

// Rust modules gained vendor variants after this Soong (and Android 11's):
// vendor_available is the one property it does not know. Without it, the
// file is read and the crate's modules are 64-bit only.
func TestTheCrateNeedsRustVendorVariants(t *testing.T) {
	files := read(t, *root, "Android.bp", "rust/Android.bp")
	errs, _ := parse(t, files)
	if len(errs) != 1 || !strings.Contains(errs[0].Error(), `unrecognized property "vendor_available"`) {
		t.Errorf("expected only vendor_available to be unknown, got %v", errs)
	}
	var kept []string
	for _, line := range strings.Split(files["rust/Android.bp"], "\n") {
		if !strings.Contains(line, "vendor_available") {
			kept = append(kept, line)
		}
	}
	files["rust/Android.bp"] = strings.Join(kept, "\n")
	errs, variants := parse(t, files, "libtarnel_rust", "libtarnel_rust_test")
	for _, e := range errs {
		t.Error(e)
	}
	expect64(t, variants)
}
