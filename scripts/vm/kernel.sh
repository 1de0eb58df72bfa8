# SPDX-License-Identifier: Apache-2.0
# Debian's kernel for the virtual machines of scripts/vm-test, shared by
# scripts/setup (which fetches it) and scripts/vm-test (which uses it).
# Sourced from the top of the repository; every path is relative to it.

# The kernels the guests boot: the release's own (6.1) and the newer one of
# its archive (bookworm-updates' 6.12, as of an Android 16 kernel branch).
# The second is tried as well by scripts/test.
# shellcheck disable=SC2034 # read by the scripts that source this file
KERNEL_SERIES="6.1 6.12"

# The archive's current kernel ABI of SERIES (e.g. 6.1.0-59 or
# 6.12.122+deb12), read at every run from the dependency of the metapackage:
# linux-image-amd64 for the release's own, linux-image-SERIES-amd64 else.
kernel_abi() {
    local series=${1:-6.1} meta=linux-image-amd64 abi
    [ "$series" = 6.1 ] || meta=linux-image-$series-amd64
    abi=$(apt-cache depends "$meta" 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*\)-amd64$/\1/p' | head -n 1)
    if [ -z "$abi" ]; then
        echo "vm-test: apt knows no $meta; run scripts/setup (apt-get update)" >&2
        return 1
    fi
    echo "$abi"
}

# The version of the kernel's build helpers: linux-kbuild-6.1 for 6.1.0-59,
# linux-kbuild-6.12.122+deb12 for 6.12.122+deb12.
kbuild_version() {
    case $1 in
    *+deb*) echo "$1" ;;
    *) echo "$1" | cut -d. -f1,2 ;;
    esac
}

# The amd64 headers: installed for the release's kernel, unpacked under
# build/vm/ for a newer one (whose package would pull in its image).
amd64_headers() {
    local abi=$1
    if [ -d "/usr/src/linux-headers-$abi-amd64" ]; then
        echo "/usr/src/linux-headers-$abi-amd64"
    else
        echo "build/vm/x86_64/kernel-$abi/usr/src/linux-headers-$abi-amd64"
    fi
}

# Debian's name of an architecture, and its kernel flavour.
deb_arch() {
    case $1 in
    x86_64) echo amd64 ;;
    aarch64) echo arm64 ;;
    *) return 1 ;;
    esac
}

# The packages a guest of ARCH needs that are not installed on the host:
# the kernel image, and for arm64 its headers and busybox too (the amd64
# headers too, when they are not installed).
guest_packages() {
    local arch=$1 abi=$2 da
    da=$(deb_arch "$arch")
    if [ "$da" = amd64 ]; then
        echo "linux-image-$abi-amd64"
        [ -d "/usr/src/linux-headers-$abi-amd64" ] || echo "linux-headers-$abi-amd64"
    else
        echo "linux-image-$abi-arm64:arm64 linux-headers-$abi-arm64:arm64 busybox-static:arm64"
    fi
}

# Downloads (apt-get download, into build/vm/debs) and unpacks the guest's
# packages into build/vm/ARCH/kernel-ABI; does nothing when that is done.
fetch_guest_kernel() {
    local arch=$1 abi=$2 tree="build/vm/$1/kernel-$2" package file
    [ -f "$tree/.unpacked" ] && return 0
    mkdir -p build/vm/debs
    rm -rf "$tree"
    mkdir -p "$tree"
    for package in $(guest_packages "$arch" "$abi"); do
        file=$(ls build/vm/debs/"${package%%:*}"_*.deb 2>/dev/null | head -n 1 || true)
        if [ -z "$file" ]; then
            (cd build/vm/debs && apt-get download -q -o APT::Sandbox::User=root "$package")
            file=$(ls build/vm/debs/"${package%%:*}"_*.deb | head -n 1)
        fi
        dpkg-deb -x "$file" "$tree"
    done
    # The modules' dependency lists, which the package's install step makes.
    depmod -b "$tree" "$abi-$(deb_arch "$arch")"
    # Unpacked headers' build helpers: the host's own kbuild of the same
    # version (for arm64 headers, whose own are arm64 programs, it reads
    # arm64 objects all the same).
    local headers kbuild
    headers="$tree/usr/src/linux-headers-$abi-$(deb_arch "$arch")"
    kbuild="/usr/lib/linux-kbuild-$(kbuild_version "$abi")"
    if [ -d "$headers" ]; then
        ln -sfn "$kbuild/scripts" "$headers/scripts"
        ln -sfn "$kbuild/tools" "$headers/tools"
    fi
    if [ "$arch" = x86_64 ]; then
        python3 scripts/vm/vmlinux.py "$tree/boot/vmlinuz-$abi-amd64" "$tree/vmlinux"
    fi
    touch "$tree/.unpacked"
}
