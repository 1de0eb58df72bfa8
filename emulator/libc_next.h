// SPDX-License-Identifier: Apache-2.0
// The calls that the emulator stands in front of, as the next library in the
// lookup order (libc, or a sanitizer's interceptor) provides them.
#ifndef TARNEL_EMULATOR_LIBC_NEXT_H
#define TARNEL_EMULATOR_LIBC_NEXT_H

#include <sys/types.h>
#include <sys/uio.h>

namespace tarnel_emulator {

struct LibcNext {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*writev)(int, const struct iovec *, int);
    int (*close)(int);
    int (*fcntl)(int, int, ...);
    int (*fcntl64)(int, int, ...);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
};

const LibcNext &libc_next();

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_LIBC_NEXT_H
