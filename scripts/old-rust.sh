# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Debian 12's Rust 1.63 (rustc, cargo 0.66 and the standard library), the
# oldest toolchain the crate declares, unpacked under build/ rather than
# installed, as it conflicts with rustc-web. Shared by scripts/setup (which
# fetches it) and rust/check (which uses it). Sourced from the top of the
# repository; every path is relative to it.

old_rust_root=build/rust-1.63/root
old_rust_packages=(
    rustc=1.63.0+dfsg1-2 cargo=0.66.0+ds1-1
    libstd-rust-1.63=1.63.0+dfsg1-2 libstd-rust-dev=1.63.0+dfsg1-2
)

# Downloads (apt-get download) and unpacks the packages; does nothing when
# that is done.
fetch_old_rust() {
    local debs=build/rust-1.63/debs deb
    [ -f "$old_rust_root/.unpacked" ] && return 0
    rm -rf "$old_rust_root" "$debs"
    mkdir -p "$old_rust_root" "$debs"
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "${old_rust_packages[@]}") ||
        return 1
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$old_rust_root" || return 1
    done
    touch "$old_rust_root/.unpacked"
}

# Runs a command with the unpacked toolchain first on PATH; rustc finds its
# own shared libraries through LD_LIBRARY_PATH, which its programs inherit.
with_old_rust() {
    local root
    root=$(cd "$old_rust_root" && pwd)
    PATH="$root/usr/bin:/usr/bin:$PATH" \
        LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"
}
