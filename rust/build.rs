// SPDX-License-Identifier: Apache-2.0
// Finds libtarnel.so for Cargo builds (Soong links it through the module's
// shared_libs instead), in this order: TARNEL_LIB_DIR, the folder that holds
// it; inside the library's repository, its CMake build for the target
// (build/release on x86-64, build/aarch64 on 64-bit Arm); pkg-config's
// tarnel.pc. Otherwise it fails with one line saying how to point it at the
// library. The crate's own tests and example get that folder as their run
// path, and the tests the emulator of the repository's build; a dependent's
// build script gets it as DEP_TARNEL_LIB_DIR.
use std::env;
use std::path::{Path, PathBuf};
use std::process::{self, Command};

const LIBRARY: &str = "libtarnel.so";

fn main() {
    for variable in [
        "TARNEL_LIB_DIR",
        "PKG_CONFIG",
        "PKG_CONFIG_ALLOW_CROSS",
        "PKG_CONFIG_PATH",
        "PKG_CONFIG_LIBDIR",
        "PKG_CONFIG_SYSROOT_DIR",
    ] {
        println!("cargo:rerun-if-env-changed={variable}");
    }
    let manifest = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").expect("run by cargo"));
    let preset = match env::var("CARGO_CFG_TARGET_ARCH").as_deref() {
        Ok("aarch64") => "aarch64",
        _ => "release",
    };
    let build = manifest.join("..").join("build").join(preset);

    let lib_dir = match env::var_os("TARNEL_LIB_DIR") {
        Some(dir) => {
            let dir = PathBuf::from(dir);
            // Cargo runs this script in the crate's folder, not in the one
            // the user named it from.
            if dir.is_relative() {
                fail(&format!(
                    "TARNEL_LIB_DIR={} is a relative path: give the folder's absolute path",
                    dir.display()
                ));
            }
            if !dir.join(LIBRARY).exists() {
                fail(&format!(
                    "TARNEL_LIB_DIR={} holds no {LIBRARY}",
                    dir.display()
                ));
            }
            dir
        }
        None => {
            let repository = build.join("src");
            if repository.join(LIBRARY).exists() {
                repository
            } else if let Some(dir) = pkg_config() {
                dir
            } else if cross() && !cross_allowed() {
                fail(&format!(
                    "cannot find {LIBRARY} for {}: set TARNEL_LIB_DIR to the folder that \
                     holds it, or PKG_CONFIG_ALLOW_CROSS=1 and PKG_CONFIG_PATH to the folder \
                     of its tarnel.pc",
                    env::var("TARGET").unwrap_or_default()
                ))
            } else {
                fail(&format!(
                    "cannot find {LIBRARY}: set TARNEL_LIB_DIR to the folder that holds it, \
                     or PKG_CONFIG_PATH to the folder of tarnel.pc"
                ))
            }
        }
    };
    let lib_dir = lib_dir.canonicalize().unwrap_or(lib_dir);
    println!("cargo:rustc-link-search=native={}", lib_dir.display());
    println!("cargo:rustc-link-lib=dylib=tarnel");
    println!("cargo:lib_dir={}", lib_dir.display());
    println!(
        "cargo:rustc-link-arg-tests=-Wl,-rpath,{}",
        lib_dir.display()
    );
    println!(
        "cargo:rustc-link-arg-examples=-Wl,-rpath,{}",
        lib_dir.display()
    );
    let emulator = build.join("emulator").join("libtarnel-emulator.so");
    let emulator = emulator.canonicalize().unwrap_or(emulator);
    println!(
        "cargo:rustc-env=TARNEL_EMULATOR_PATH={}",
        emulator.display()
    );
}

/// The `libdir` of pkg-config's tarnel, if it names a folder that holds the
/// library. Not when cross-compiling, where the host's tarnel.pc would name
/// a library of the wrong machine, unless `PKG_CONFIG_ALLOW_CROSS` says so.
fn pkg_config() -> Option<PathBuf> {
    if cross() && !cross_allowed() {
        return None;
    }
    let program = env::var_os("PKG_CONFIG").unwrap_or_else(|| "pkg-config".into());
    let output = Command::new(program)
        .args(["--variable=libdir", "tarnel"])
        .output()
        .ok()?;
    let dir = String::from_utf8(output.stdout).ok()?;
    let dir = Path::new(dir.trim());
    (output.status.success() && dir.join(LIBRARY).exists()).then(|| dir.to_path_buf())
}

fn cross() -> bool {
    env::var("HOST").ok() != env::var("TARGET").ok()
}

fn cross_allowed() -> bool {
    env::var_os("PKG_CONFIG_ALLOW_CROSS").map_or(false, |v| v == "1")
}

fn fail(line: &str) -> ! {
    eprintln!("tarnel: {line}");
    process::exit(1);
}
