// SPDX-License-Identifier: Apache-2.0
// The libc entry points of the emulator. Each passes a call through unless it
// concerns the device node or a handle on it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "emulator.h"
#include "libc_next.h"

#define EMULATOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarnel_emulator {

namespace {

template <typename F>
F next_symbol(const char *name, bool required = true) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr && required) {
        static const char message[] = "tarnel-emulator: no libc call to pass on to: ";
        ::write(2, message, sizeof(message) - 1);
        ::write(2, name, strlen(name));
        ::write(2, "\n", 1);
        abort();
    }
    return reinterpret_cast<F>(symbol);
}

LibcNext load() {
    LibcNext next{};
    next.open = next_symbol<decltype(next.open)>("open");
    next.open64 = next_symbol<decltype(next.open64)>("open64");
    next.openat = next_symbol<decltype(next.openat)>("openat");
    next.openat64 = next_symbol<decltype(next.openat64)>("openat64");
    next.read = next_symbol<decltype(next.read)>("read");
    next.write = next_symbol<decltype(next.write)>("write");
    next.writev = next_symbol<decltype(next.writev)>("writev");
    next.close = next_symbol<decltype(next.close)>("close");
    next.fcntl = next_symbol<decltype(next.fcntl)>("fcntl");
    next.fcntl64 = next_symbol<decltype(next.fcntl64)>("fcntl64", false);
    if (next.fcntl64 == nullptr) next.fcntl64 = next.fcntl;
    next.dup = next_symbol<decltype(next.dup)>("dup");
    next.dup2 = next_symbol<decltype(next.dup2)>("dup2");
    next.dup3 = next_symbol<decltype(next.dup3)>("dup3");
    return next;
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool opens_device(int dirfd, const char *path) {
    // Relative paths are resolved against a directory the emulator does not
    // know: only the absolute path names the device.
    (void)dirfd;
    return is_device_path(path);
}

}  // namespace

const LibcNext &libc_next() {
    static const LibcNext next = load();
    return next;
}

}  // namespace tarnel_emulator

using tarnel_emulator::libc_next;

// Tells a process that it runs with the emulated device.
EMULATOR_EXPORT const char tarnel_emulator_version[] = "1";

#define MODE_ARGUMENT(flags)         \
    mode_t mode = 0;                 \
    if (takes_mode(flags)) {         \
        va_list args;                \
        va_start(args, flags);       \
        mode = va_arg(args, mode_t); \
        va_end(args);                \
    }

using tarnel_emulator::takes_mode;

// libc's headers name the parameters of these calls __fd and the like:
// reserved names, which the definitions here do not copy.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

EMULATOR_EXPORT int open(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags);
    if (tarnel_emulator::is_device_path(path)) return tarnel_emulator::open_device(flags);
    return libc_next().open(path, flags, mode);
}

EMULATOR_EXPORT int open64(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags);
    if (tarnel_emulator::is_device_path(path)) return tarnel_emulator::open_device(flags);
    return libc_next().open64(path, flags, mode);
}

EMULATOR_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags);
    if (tarnel_emulator::opens_device(dirfd, path)) return tarnel_emulator::open_device(flags);
    return libc_next().openat(dirfd, path, flags, mode);
}

EMULATOR_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags);
    if (tarnel_emulator::opens_device(dirfd, path)) return tarnel_emulator::open_device(flags);
    return libc_next().openat64(dirfd, path, flags, mode);
}

// The fortified forms, for callers built with _FORTIFY_SOURCE: their names
// are libc's own, reserved identifiers.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EMULATOR_EXPORT int __open_2(const char *path, int flags) {
    return open(path, flags);
}
EMULATOR_EXPORT int __open64_2(const char *path, int flags) {
    return open64(path, flags);
}
EMULATOR_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return openat(dirfd, path, flags);
}
EMULATOR_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return openat64(dirfd, path, flags);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

EMULATOR_EXPORT ssize_t read(int fd, void *buffer, size_t count) {
    if (tarnel_emulator::check_read(fd) != 0) return -1;
    return libc_next().read(fd, buffer, count);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libc's name
EMULATOR_EXPORT ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
    if (count > buffer_size) {
        static const char message[] = "tarnel-emulator: read past the end of its buffer\n";
        libc_next().write(2, message, sizeof(message) - 1);
        abort();
    }
    return read(fd, buffer, count);
}

EMULATOR_EXPORT ssize_t write(int fd, const void *data, size_t count) {
    if (tarnel_emulator::is_device_handle(fd))
        return tarnel_emulator::write_device(fd, data, count);
    return libc_next().write(fd, data, count);
}

// A device takes the gathered buffers as one message.
EMULATOR_EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) {
    if (!tarnel_emulator::is_device_handle(fd) || count < 0) {
        return libc_next().writev(fd, iov, count);
    }
    std::string message;
    for (int i = 0; i < count; ++i) {
        message.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    }
    return tarnel_emulator::write_device(fd, message.data(), message.size());
}

EMULATOR_EXPORT int close(int fd) {
    tarnel_emulator::forget_handle(fd);
    return libc_next().close(fd);
}

EMULATOR_EXPORT int dup(int fd) {
    int copy = libc_next().dup(fd);
    if (copy >= 0) tarnel_emulator::copy_handle(fd, copy);
    return copy;
}

EMULATOR_EXPORT int dup2(int fd, int copy) {
    int result = libc_next().dup2(fd, copy);
    if (result >= 0 && fd != copy) {
        tarnel_emulator::forget_handle(copy);
        tarnel_emulator::copy_handle(fd, copy);
    }
    return result;
}

EMULATOR_EXPORT int dup3(int fd, int copy, int flags) {
    int result = libc_next().dup3(fd, copy, flags);
    if (result >= 0) {
        tarnel_emulator::forget_handle(copy);
        tarnel_emulator::copy_handle(fd, copy);
    }
    return result;
}

namespace {

// fcntl passes its third argument on as the pointer-sized word that the
// caller's integer or pointer occupies, as libc itself does.
int forward_fcntl(int (*next)(int, int, ...), int fd, int command, void *argument) {
    int result = next(fd, command, argument);
    if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) {
        tarnel_emulator::copy_handle(fd, result);
    }
    return result;
}

}  // namespace

EMULATOR_EXPORT int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return forward_fcntl(libc_next().fcntl, fd, command, argument);
}

EMULATOR_EXPORT int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return forward_fcntl(libc_next().fcntl64, fd, command, argument);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
