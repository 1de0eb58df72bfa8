// SPDX-License-Identifier: Apache-2.0
// The libc entry points of the emulator. Each passes a call through unless it
// concerns the device node, a handle on it, or one of the emulator's own
// descriptors. Deciding that costs one atomic load from the handle table: no
// lock, no allocation, so these are as safe in a signal handler, a forked
// child or a program's own malloc as the libc calls they stand for.
#include "interpose.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sockios.h>
#include <poll.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "emulator.h"
#include "handles.h"
#include "libc_next.h"

#define EMULATOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace next = tarnel_emulator::next;
using tarnel_emulator::is_device_path;
using tarnel_emulator::is_device_slot;
using tarnel_emulator::kInternal;
using tarnel_emulator::open_device;
using tarnel_emulator::slot_of;

namespace {

bool is_device(int fd) {
    return is_device_slot(slot_of(fd)) && !tarnel_emulator::shares_parent_memory();
}

// A call on one of the emulator's own descriptors fails as on a number the
// program never opened.
bool refused_as_closed(int fd) {
    if (slot_of(fd) != kInternal) return false;
    errno = EBADF;
    return true;
}

// A socket call on a device handle fails as on any character device.
bool not_a_socket(int fd) {
    if (!is_device(fd) || !tarnel_emulator::is_device_handle(fd)) return false;
    errno = ENOTSOCK;
    return true;
}

// What glibc's fortified open does with O_CREAT and no mode.
[[noreturn]] void open_without_mode() {
    static const char message[] =
            "*** invalid open call: O_CREAT or O_TMPFILE without mode ***: terminated\n";
    (void)next::write()(2, message, sizeof(message) - 1);
    abort();
}

}  // namespace

// Tells a process that it runs with the emulated device.
EMULATOR_EXPORT const char tarnel_emulator_version[] = "1";

// libc's headers name the parameters of these calls __fd and the like:
// reserved names, which the definitions here do not copy.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

// Relative paths are resolved against a directory the emulator does not
// know: only the absolute path names the device.
EMULATOR_EXPORT int open(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(flags);
    return next::open()(path, flags, mode);
}

EMULATOR_EXPORT int open64(const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(flags);
    return next::open64()(path, flags, mode);
}

EMULATOR_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(flags);
    return next::openat()(dirfd, path, flags, mode);
}

EMULATOR_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    INTERPOSE_OPEN_MODE(mode, flags);
    if (is_device_path(path)) return open_device(flags);
    return next::openat64()(dirfd, path, flags, mode);
}

EMULATOR_EXPORT int creat(const char *path, mode_t mode) {
    if (is_device_path(path)) return open_device(O_CREAT | O_WRONLY | O_TRUNC);
    return next::creat()(path, mode);
}

EMULATOR_EXPORT int creat64(const char *path, mode_t mode) {
    if (is_device_path(path)) return open_device(O_CREAT | O_WRONLY | O_TRUNC);
    return next::creat64()(path, mode);
}

// libc may not wrap openat2 yet; programs that declare it themselves call it
// here.
EMULATOR_EXPORT int openat2(int dirfd, const char *path, struct open_how *how, size_t size) {
    if (is_device_path(path) && how != nullptr && size >= sizeof(open_how)) {
        if (how->flags > static_cast<uint64_t>(UINT32_MAX) || how->resolve != 0 ||
            (!interpose::takes_mode(static_cast<int>(how->flags)) && how->mode != 0)) {
            errno = EINVAL;
            return -1;
        }
        return open_device(static_cast<int>(how->flags));
    }
    auto call = next::openat2();
    if (call != nullptr) return call(dirfd, path, how, size);
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, how, size));
}

// The fortified forms, for callers built with _FORTIFY_SOURCE: their names
// are libc's own, reserved identifiers.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EMULATOR_EXPORT int __open_2(const char *path, int flags) {
    if (!is_device_path(path)) return next::__open_2()(path, flags);
    if (interpose::takes_mode(flags)) open_without_mode();
    return open_device(flags);
}
EMULATOR_EXPORT int __open64_2(const char *path, int flags) {
    if (!is_device_path(path)) return next::__open64_2()(path, flags);
    if (interpose::takes_mode(flags)) open_without_mode();
    return open_device(flags);
}
EMULATOR_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    if (!is_device_path(path)) return next::__openat_2()(dirfd, path, flags);
    if (interpose::takes_mode(flags)) open_without_mode();
    return open_device(flags);
}
EMULATOR_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    if (!is_device_path(path)) return next::__openat64_2()(dirfd, path, flags);
    if (interpose::takes_mode(flags)) open_without_mode();
    return open_device(flags);
}

EMULATOR_EXPORT ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
    if (count > buffer_size) {
        static const char message[] = "*** buffer overflow detected ***: terminated\n";
        (void)next::write()(2, message, sizeof(message) - 1);
        abort();
    }
    return read(fd, buffer, count);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

EMULATOR_EXPORT ssize_t read(int fd, void *buffer, size_t count) {
    if (refused_as_closed(fd)) return -1;
    if (is_device(fd)) return tarnel_emulator::read_device(fd, buffer, count);
    return next::read()(fd, buffer, count);
}

EMULATOR_EXPORT ssize_t readv(int fd, const struct iovec *iov, int count) {
    if (refused_as_closed(fd)) return -1;
    if (is_device(fd)) return tarnel_emulator::readv_device(fd, iov, count);
    return next::readv()(fd, iov, count);
}

EMULATOR_EXPORT ssize_t write(int fd, const void *data, size_t count) {
    if (refused_as_closed(fd)) return -1;
    if (is_device(fd)) return tarnel_emulator::write_device(fd, data, count);
    return next::write()(fd, data, count);
}

EMULATOR_EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) {
    if (refused_as_closed(fd)) return -1;
    if (is_device(fd)) return tarnel_emulator::writev_device(fd, iov, count);
    return next::writev()(fd, iov, count);
}

EMULATOR_EXPORT ssize_t send(int fd, const void *data, size_t count, int flags) {
    if (not_a_socket(fd)) return -1;
    return next::send()(fd, data, count, flags);
}

EMULATOR_EXPORT ssize_t sendto(int fd, const void *data, size_t count, int flags,
                               const struct sockaddr *to, socklen_t to_size) {
    if (not_a_socket(fd)) return -1;
    return next::sendto()(fd, data, count, flags, to, to_size);
}

EMULATOR_EXPORT ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
    if (not_a_socket(fd)) return -1;
    return next::sendmsg()(fd, message, flags);
}

EMULATOR_EXPORT ssize_t recv(int fd, void *buffer, size_t count, int flags) {
    if (not_a_socket(fd)) return -1;
    return next::recv()(fd, buffer, count, flags);
}

EMULATOR_EXPORT ssize_t recvfrom(int fd, void *buffer, size_t count, int flags,
                                 struct sockaddr *from, socklen_t *from_size) {
    if (not_a_socket(fd)) return -1;
    return next::recvfrom()(fd, buffer, count, flags, from, from_size);
}

EMULATOR_EXPORT ssize_t recvmsg(int fd, struct msghdr *message, int flags) {
    if (not_a_socket(fd)) return -1;
    return next::recvmsg()(fd, message, flags);
}

EMULATOR_EXPORT int getsockopt(int fd, int level, int name, void *value, socklen_t *size) {
    if (not_a_socket(fd)) return -1;
    return next::getsockopt()(fd, level, name, value, size);
}

EMULATOR_EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t size) {
    if (not_a_socket(fd)) return -1;
    return next::setsockopt()(fd, level, name, value, size);
}

EMULATOR_EXPORT int getsockname(int fd, struct sockaddr *address, socklen_t *size) {
    if (not_a_socket(fd)) return -1;
    return next::getsockname()(fd, address, size);
}

EMULATOR_EXPORT int getpeername(int fd, struct sockaddr *address, socklen_t *size) {
    if (not_a_socket(fd)) return -1;
    return next::getpeername()(fd, address, size);
}

EMULATOR_EXPORT int shutdown(int fd, int how) {
    if (not_a_socket(fd)) return -1;
    return next::shutdown()(fd, how);
}

// --- poll: what the driver's poll shows -------------------------------------------

namespace {

// A device handle is readable, writable, or hung up (then not writable, and
// readable only while responses are left); the socket's extra bits are not
// the device's.
void as_the_device(struct pollfd *fds, nfds_t count, int ready) {
    if (ready <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
        short &revents = fds[i].revents;
        if (revents == 0 || !is_device(fds[i].fd)) continue;
        revents &= static_cast<short>(~(POLLWRBAND | POLLRDHUP | POLLERR));
        if ((revents & POLLHUP) != 0) {
            revents &= static_cast<short>(~(POLLOUT | POLLWRNORM));
            int unread = 0;
            if (ioctl(fds[i].fd, SIOCINQ, &unread) == 0 && unread == 0) {
                revents &= static_cast<short>(~(POLLIN | POLLRDNORM));
            }
        }
    }
}

// The id of the device `fd` is a handle of, for its wake-ups; -1 for none.
int wake_id(const struct pollfd &entry) {
    if (entry.fd < 0 || !is_device(entry.fd)) return -1;
    const uint32_t id = tarnel_emulator::slot_device(slot_of(entry.fd));
    return id < tarnel_emulator::kWakeIds ? static_cast<int>(id) : -1;
}

// Whether a poll entry watches a device for reading, with its wake-up id.
bool watches_for_reading(const struct pollfd &entry, int *id) {
    *id = wake_id(entry);
    return *id >= 0 && (entry.events & POLLIN) != 0;
}

// A poll's entries that watch a device for reading count as its waiting
// readers (+1 before the poll, -1 after).
void count_waits(const struct pollfd *fds, nfds_t count, int delta) {
    for (nfds_t i = 0; i < count; ++i) {
        int id = -1;
        if (watches_for_reading(fds[i], &id)) tarnel_emulator::waiting_reads[id].fetch_add(delta);
    }
}

// Whether a close's wake-up is left on a device the poll watches for reading.
bool wake_up_left(const struct pollfd *fds, nfds_t count) {
    for (nfds_t i = 0; i < count; ++i) {
        int id = -1;
        if (watches_for_reading(fds[i], &id) && tarnel_emulator::wake_token[id].load()) return true;
    }
    return false;
}

// Makes the entries with a wake-up left readable; the poll's new result.
int add_wake_ups(struct pollfd *fds, nfds_t count, int ready) {
    for (nfds_t i = 0; i < count; ++i) {
        int id = -1;
        if (!watches_for_reading(fds[i], &id) || !tarnel_emulator::wake_token[id].load()) continue;
        if (fds[i].revents == 0) ++ready;
        fds[i].revents =
                static_cast<short>(fds[i].revents | (fds[i].events & (POLLIN | POLLRDNORM)));
    }
    return ready;
}

// A poll that may watch device handles: one whose close's wake-up is left
// is readable at once; otherwise the poll counts as waiting on the devices
// it watches for reading, so that a close wakes it.
template <typename F>
int poll_devices(struct pollfd *fds, nfds_t count, F call) {
    bool devices = false;
    for (nfds_t i = 0; i < count && !devices; ++i) devices = is_device(fds[i].fd);
    if (!devices) return call(false);
    int ready = 0;
    if (wake_up_left(fds, count)) {
        ready = call(true);
        if (ready < 0) return ready;
        ready = add_wake_ups(fds, count, ready);
    } else {
        count_waits(fds, count, 1);
        ready = call(false);
        const int error = errno;
        count_waits(fds, count, -1);
        errno = error;
    }
    as_the_device(fds, count, ready);
    return ready;
}

}  // namespace

// `at_once`: without waiting, for a poll that is answered already.
EMULATOR_EXPORT int poll(struct pollfd *fds, nfds_t count, int timeout) {
    return poll_devices(fds, count, [=](bool at_once) {
        return next::poll()(fds, count, at_once ? 0 : timeout);
    });
}

EMULATOR_EXPORT int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                          const sigset_t *mask) {
    return poll_devices(fds, count, [=](bool at_once) {
        static const struct timespec kNow = {0, 0};
        return next::ppoll()(fds, count, at_once ? &kNow : timeout, mask);
    });
}

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EMULATOR_EXPORT int __poll_chk(struct pollfd *fds, nfds_t count, int timeout, size_t size) {
    return poll_devices(fds, count, [=](bool at_once) {
        auto call = next::__poll_chk();
        const int wait = at_once ? 0 : timeout;
        return call != nullptr ? call(fds, count, wait, size) : next::poll()(fds, count, wait);
    });
}

EMULATOR_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                                const sigset_t *mask, size_t size) {
    return poll_devices(fds, count, [=](bool at_once) {
        static const struct timespec kNow = {0, 0};
        auto call = next::__ppoll_chk();
        const struct timespec *wait = at_once ? &kNow : timeout;
        return call != nullptr ? call(fds, count, wait, mask, size)
                               : next::ppoll()(fds, count, wait, mask);
    });
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// --- closing and duplicating -------------------------------------------------------

EMULATOR_EXPORT int close(int fd) {
    const uint32_t slot = slot_of(fd);
    if (slot == kInternal) {
        errno = EBADF;
        return -1;
    }
    if (slot != 0 && !tarnel_emulator::shares_parent_memory()) {
        return tarnel_emulator::close_handle(fd);
    }
    return next::close()(fd);
}

EMULATOR_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    return tarnel_emulator::close_range_keeping_own(first, last, flags);
}

EMULATOR_EXPORT void closefrom(int lowest) {
    if (lowest < 0) lowest = 0;
    if (tarnel_emulator::close_range_keeping_own(static_cast<unsigned>(lowest), ~0U, 0) == 0) {
        return;
    }
    // A kernel without close_range: one number at a time, as libc does then.
    for (long fd = lowest, end = sysconf(_SC_OPEN_MAX); fd < end; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

namespace {

// `copy` now is what `fd` is (fd's slot, or nothing).
int copied(int fd, int copy) {
    if (copy >= 0 && fd != copy && (slot_of(fd) != 0 || slot_of(copy) != 0) &&
        !tarnel_emulator::shares_parent_memory()) {
        const uint32_t slot = slot_of(fd);
        if (!tarnel_emulator::set_slot(copy, slot)) {
            // Too high to follow: a plain socket end. Writes that reach the
            // socket are still taken by the device.
        }
    }
    return copy;
}

// Before the program puts a file on `target`: moves the emulator's own
// descriptor there, if any, out of the way.
bool make_room(int fd, int target) {
    if (slot_of(target) != kInternal || tarnel_emulator::shares_parent_memory()) return true;
    // The kernel's refusals first, as they would come without the emulator.
    if (next::fcntl()(fd, F_GETFD) < 0) return false;
    return tarnel_emulator::free_number(target) == 0;
}

}  // namespace

EMULATOR_EXPORT int dup(int fd) {
    if (refused_as_closed(fd)) return -1;
    return copied(fd, next::dup()(fd));
}

EMULATOR_EXPORT int dup2(int fd, int copy) {
    if (refused_as_closed(fd) || !make_room(fd, copy)) return -1;
    if (fd != copy && is_device(copy)) {
        return copied(fd, tarnel_emulator::dup_onto_handle(fd, copy, 0, false));
    }
    return copied(fd, next::dup2()(fd, copy));
}

EMULATOR_EXPORT int dup3(int fd, int copy, int flags) {
    if (refused_as_closed(fd) || (fd != copy && !make_room(fd, copy))) return -1;
    if (fd != copy && is_device(copy)) {
        return copied(fd, tarnel_emulator::dup_onto_handle(fd, copy, flags, true));
    }
    return copied(fd, next::dup3()(fd, copy, flags));
}

namespace {

// fcntl passes its third argument on as the pointer-sized word that the
// caller's integer or pointer occupies, as libc itself does.
// What the kernel's F_GETFL shows of every open of a file on a 64-bit
// system (libc's O_LARGEFILE is 0 there).
#if defined(__aarch64__)
constexpr int kKernelLargeFile = 0400000;
#else
constexpr int kKernelLargeFile = 0100000;
#endif

int forward_fcntl(int (*call)(int, int, ...), int fd, int command, void *argument) {
    if (refused_as_closed(fd)) return -1;
    const bool duplicates = command == F_DUPFD || command == F_DUPFD_CLOEXEC;
    int result = call(fd, command, argument);
    if (duplicates) return copied(fd, result);
    const uint32_t slot = slot_of(fd);
    if (command == F_GETFL && result >= 0 && is_device(fd) &&
        tarnel_emulator::is_device_handle(fd)) {
        // The open's access mode, as the kernel keeps it: 3 is neither.
        const int mode = static_cast<int>(tarnel_emulator::slot_access(slot) + 3) & O_ACCMODE;
        result = (result & ~O_ACCMODE) | mode | kKernelLargeFile;
    }
    return result;
}

}  // namespace

EMULATOR_EXPORT int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return forward_fcntl(next::fcntl(), fd, command, argument);
}

EMULATOR_EXPORT int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    auto call = next::fcntl64();
    return forward_fcntl(call != nullptr ? call : next::fcntl(), fd, command, argument);
}

// --- fstat: a character device -----------------------------------------------------

namespace {

// Whether a call of the fstatat kind that succeeded looked at `dirfd` itself.
// (Not inlined into the callers, whose path libc declares never null.)
__attribute__((noinline)) bool names_the_handle(int dirfd, const char *path, int flags) {
    return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && *path == '\0' && is_device(dirfd);
}

}  // namespace

EMULATOR_EXPORT int fstat(int fd, struct stat *st) {
    if (refused_as_closed(fd)) return -1;
    int result = next::fstat()(fd, st);
    if (result == 0 && is_device(fd)) tarnel_emulator::describe_handle(fd, st);
    return result;
}

EMULATOR_EXPORT int fstat64(int fd, struct stat64 *st) {
    static_assert(sizeof(struct stat64) == sizeof(struct stat), "one layout on 64-bit hosts");
    if (refused_as_closed(fd)) return -1;
    auto call = next::fstat64();
    int result =
            call != nullptr ? call(fd, st) : next::fstat()(fd, reinterpret_cast<struct stat *>(st));
    if (result == 0 && is_device(fd)) {
        tarnel_emulator::describe_handle(fd, reinterpret_cast<struct stat *>(st));
    }
    return result;
}

// The older entry points, which programs built against an older libc (and
// some sanitizers' fstat) call.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EMULATOR_EXPORT int __fxstat(int version, int fd, struct stat *st) {
    if (refused_as_closed(fd)) return -1;
    auto call = next::__fxstat();
    int result = call != nullptr ? call(version, fd, st) : next::fstat()(fd, st);
    if (result == 0 && is_device(fd)) tarnel_emulator::describe_handle(fd, st);
    return result;
}

EMULATOR_EXPORT int __fxstat64(int version, int fd, struct stat64 *st) {
    if (refused_as_closed(fd)) return -1;
    auto call = next::__fxstat64();
    int result = call != nullptr ? call(version, fd, st)
                                 : next::fstat()(fd, reinterpret_cast<struct stat *>(st));
    if (result == 0 && is_device(fd)) {
        tarnel_emulator::describe_handle(fd, reinterpret_cast<struct stat *>(st));
    }
    return result;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// A path stat of the node answers as the driver's node, so that a program that
// looks before it opens (`[ -c ]`, cp, install, os.path.exists) finds it.
namespace {

__attribute__((noinline)) bool names_the_node(const char *path, int flags) {
    return !((flags & AT_EMPTY_PATH) != 0 && path != nullptr && *path == '\0') &&
           is_device_path(path);
}

int stat_at(int dirfd, const char *path, struct stat *st, int flags) {
    if (names_the_node(path, flags)) {
        tarnel_emulator::describe_node(st);
        return 0;
    }
    int result = next::fstatat()(dirfd, path, st, flags);
    if (result == 0 && names_the_handle(dirfd, path, flags)) {
        tarnel_emulator::describe_handle(dirfd, st);
    }
    return result;
}

}  // namespace

EMULATOR_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    return stat_at(dirfd, path, st, flags);
}

EMULATOR_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    if (names_the_node(path, flags)) {
        tarnel_emulator::describe_node(reinterpret_cast<struct stat *>(st));
        return 0;
    }
    auto call = next::fstatat64();
    int result = call != nullptr
                         ? call(dirfd, path, st, flags)
                         : next::fstatat()(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
    if (result == 0 && names_the_handle(dirfd, path, flags)) {
        tarnel_emulator::describe_handle(dirfd, reinterpret_cast<struct stat *>(st));
    }
    return result;
}

EMULATOR_EXPORT int stat(const char *path, struct stat *st) {
    return stat_at(AT_FDCWD, path, st, 0);
}

EMULATOR_EXPORT int stat64(const char *path, struct stat64 *st) {
    return stat_at(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), 0);
}

EMULATOR_EXPORT int lstat(const char *path, struct stat *st) {
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

EMULATOR_EXPORT int lstat64(const char *path, struct stat64 *st) {
    return stat_at(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), AT_SYMLINK_NOFOLLOW);
}

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
EMULATOR_EXPORT int __xstat(int /*version*/, const char *path, struct stat *st) {
    return stat_at(AT_FDCWD, path, st, 0);
}

EMULATOR_EXPORT int __xstat64(int /*version*/, const char *path, struct stat64 *st) {
    return stat_at(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), 0);
}

EMULATOR_EXPORT int __lxstat(int /*version*/, const char *path, struct stat *st) {
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

EMULATOR_EXPORT int __lxstat64(int /*version*/, const char *path, struct stat64 *st) {
    return stat_at(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), AT_SYMLINK_NOFOLLOW);
}

EMULATOR_EXPORT int __fxstatat(int /*version*/, int dirfd, const char *path, struct stat *st,
                               int flags) {
    return stat_at(dirfd, path, st, flags);
}

EMULATOR_EXPORT int __fxstatat64(int /*version*/, int dirfd, const char *path, struct stat64 *st,
                                 int flags) {
    return stat_at(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

EMULATOR_EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask,
                          struct statx *stx) {
    if (names_the_node(path, flags)) {
        tarnel_emulator::describe_node(stx);
        return 0;
    }
    auto call = next::statx();
    int result = call != nullptr
                         ? call(dirfd, path, flags, mask, stx)
                         : static_cast<int>(syscall(SYS_statx, dirfd, path, flags, mask, stx));
    if (result == 0 && names_the_handle(dirfd, path, flags)) {
        tarnel_emulator::describe_handle(dirfd, stx);
    }
    return result;
}

// --- checks before an open: access, readlink ---------------------------------------

namespace {

// The node as the driver makes it is readable and writable, not executable.
int device_access(int mode) {
    if ((mode & ~(F_OK | R_OK | W_OK | X_OK)) != 0) {
        errno = EINVAL;
        return -1;
    }
    if ((mode & X_OK) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// The handle that a /proc/self/fd/N (or /proc/PID/fd/N of this process)
// path names; -1 for any other path.
int proc_fd_number(const char *path) {
    // Skips `prefix` at *at; false when it is not there.
    auto skip = [](const char **at, const char *prefix) {
        const size_t size = strlen(prefix);
        if (strncmp(*at, prefix, size) != 0) return false;
        *at += size;
        return true;
    };
    const char *at = path;
    if (path == nullptr || !skip(&at, "/proc/")) return -1;
    if (!skip(&at, "self/") && !skip(&at, "thread-self/")) {
        char *end = nullptr;
        const long pid = strtol(at, &end, 10);  // NOLINT(readability-magic-numbers): decimal
        if (end == at || *end != '/' || pid != getpid()) return -1;
        at = end + 1;
    }
    if (!skip(&at, "fd/")) return -1;
    char *end = nullptr;
    const long fd = strtol(at, &end, 10);  // NOLINT(readability-magic-numbers): decimal
    if (end == at || *end != '\0' || fd < 0 || fd > INT32_MAX) return -1;
    return static_cast<int>(fd);
}

// A link to a device handle reads as the device's path: true with its
// length in `*length`.
bool device_link(const char *path, char *buffer, size_t size, ssize_t *length) {
    const int fd = proc_fd_number(path);
    if (fd < 0 || !is_device(fd) || !tarnel_emulator::is_device_handle(fd)) return false;
    static const char kNode[] = "/dev/tarnel";
    const size_t copied = size < sizeof(kNode) - 1 ? size : sizeof(kNode) - 1;
    memcpy(buffer, kNode, copied);
    *length = static_cast<ssize_t>(copied);
    return true;
}

}  // namespace

EMULATOR_EXPORT int access(const char *path, int mode) {
    if (is_device_path(path)) return device_access(mode);
    return next::access()(path, mode);
}

EMULATOR_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) {
    if (is_device_path(path)) return device_access(mode);
    return next::faccessat()(dirfd, path, mode, flags);
}

EMULATOR_EXPORT int euidaccess(const char *path, int mode) {
    if (is_device_path(path)) return device_access(mode);
    return next::euidaccess()(path, mode);
}

EMULATOR_EXPORT int eaccess(const char *path, int mode) {
    if (is_device_path(path)) return device_access(mode);
    return next::eaccess()(path, mode);
}

// The node has no extended attributes (ls -l asks for its security label
// and its ACL).
EMULATOR_EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size) {
    if (is_device_path(path)) {
        errno = ENODATA;
        return -1;
    }
    return next::getxattr()(path, name, value, size);
}

EMULATOR_EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
    if (is_device_path(path)) {
        errno = ENODATA;
        return -1;
    }
    return next::lgetxattr()(path, name, value, size);
}

EMULATOR_EXPORT ssize_t readlink(const char *path, char *buffer, size_t size) {
    ssize_t length = 0;
    if (device_link(path, buffer, size, &length)) return length;
    return next::readlink()(path, buffer, size);
}

EMULATOR_EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buffer, size_t size) {
    ssize_t length = 0;
    if (device_link(path, buffer, size, &length)) return length;
    return next::readlinkat()(dirfd, path, buffer, size);
}

// --- streams of the device -----------------------------------------------------------

namespace {

// The open flags of a stdio mode as glibc reads it: r, w or a, then up to six
// of + b x e m c. False (EINVAL) for a mode it refuses.
bool stream_flags(const char *mode, int *flags) {
    // The letters after the first that glibc reads.
    constexpr int kMoreLetters = 6;
    int direction = O_RDONLY;
    int extra = 0;
    switch (mode[0]) {
        case 'r':
            break;
        case 'w':
            direction = O_WRONLY;
            extra = O_CREAT | O_TRUNC;
            break;
        case 'a':
            direction = O_WRONLY;
            extra = O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return false;
    }
    for (const char *at = mode + 1; *at != '\0' && at <= mode + kMoreLetters; ++at) {
        if (*at == '+') direction = O_RDWR;
        if (*at == 'x') extra |= O_EXCL;
        if (*at == 'e') extra |= O_CLOEXEC;
    }
    *flags = direction | extra;
    return true;
}

FILE *open_device_stream(const char *mode) {
    int flags = 0;
    if (!stream_flags(mode, &flags)) return nullptr;
    const int fd = open_device(flags);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr) {
        const int error = errno;
        (void)close(fd);
        errno = error;
    }
    return stream;
}

// glibc's stream flags (libio.h) that say which ways a stream goes.
constexpr int kNoReads = 0x4;
constexpr int kNoWrites = 0x8;
constexpr int kAppending = 0x1000;

// freopen onto the device, as glibc's: the device is opened, its handle
// moved onto the stream's number (which closes the stream's file) and the
// new number closed (on the driver too, a close of a handle: the next read
// returns 0), with the stream's state afresh.
FILE *reopen_as_device(const char *mode, FILE *stream) {
    int flags = 0;
    if (!stream_flags(mode, &flags)) return nullptr;
    (void)fflush(stream);
    const int target = fileno(stream);
    if (target < 0) {
        errno = EBADF;
        return nullptr;
    }
    const int fd = open_device(flags);
    if (fd < 0) return nullptr;
    if (fd != target) {
        const int copy = dup3(fd, target, (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0);
        const int error = errno;
        (void)close(fd);
        if (copy < 0) {
            errno = error;
            return nullptr;
        }
    }
    __fpurge(stream);
    clearerr(stream);
    int stream_mode = stream->_flags & ~(kNoReads | kNoWrites | kAppending);
    if ((flags & O_ACCMODE) == O_RDONLY) stream_mode |= kNoWrites;
    if ((flags & O_ACCMODE) == O_WRONLY) stream_mode |= kNoReads;
    if ((flags & O_APPEND) != 0) stream_mode |= kAppending;
    stream->_flags = stream_mode;
    stream->_mode = 0;  // neither byte- nor wide-oriented yet
    return stream;
}

}  // namespace

// stdio and C++ streams (libstdc++'s filebuf opens with fopen64) open the
// device here: libc's own fopen calls its internal open, which no preloaded
// library sees, and would make a file at the path.
EMULATOR_EXPORT FILE *fopen(const char *path, const char *mode) {
    if (is_device_path(path)) return open_device_stream(mode);
    return next::fopen()(path, mode);
}

EMULATOR_EXPORT FILE *fopen64(const char *path, const char *mode) {
    if (is_device_path(path)) return open_device_stream(mode);
    return next::fopen64()(path, mode);
}

EMULATOR_EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream) {
    if (is_device_path(path)) return reopen_as_device(mode, stream);
    return next::freopen()(path, mode, stream);
}

EMULATOR_EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream) {
    if (is_device_path(path)) return reopen_as_device(mode, stream);
    return next::freopen64()(path, mode, stream);
}

// --- exec --------------------------------------------------------------------------

// Every way libc execs (its execvp and execl forms, fexecve and posix_spawn
// call the kernel's execve themselves, past the emulator): a device whose
// handle the new program inherits goes on in it when the emulator is
// preloaded there. A shell opens a redirection in the child and execs.

namespace {

// The arguments of an execl form, up to the null pointer, then (for
// execle) the environment after it. On the stack: a vfork child's exec
// must allocate nothing (its heap is its parent's).
constexpr size_t kMostArguments = 4096;

struct Arguments {
    char *argv[kMostArguments + 1];
    char **envp = nullptr;
};

// False with E2BIG for more than kMostArguments.
bool take_arguments(const char *first, va_list *rest, bool with_environment, Arguments *out) {
    size_t count = 0;
    out->argv[count] = const_cast<char *>(first);
    while (out->argv[count] != nullptr) {
        if (count == kMostArguments) {
            errno = E2BIG;
            return false;
        }
        out->argv[++count] = va_arg(*rest, char *);
    }
    if (with_environment) out->envp = va_arg(*rest, char **);
    return true;
}

}  // namespace

EMULATOR_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    tarnel_emulator::ExecKeeping keeping;
    const int result = next::execve()(path, argv, tarnel_emulator::prepare_exec(envp, &keeping));
    tarnel_emulator::after_exec(keeping);
    return result;
}

EMULATOR_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
    tarnel_emulator::ExecKeeping keeping;
    const int result = next::execvpe()(file, argv, tarnel_emulator::prepare_exec(envp, &keeping));
    tarnel_emulator::after_exec(keeping);
    return result;
}

EMULATOR_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) {
    tarnel_emulator::ExecKeeping keeping;
    const int result = next::fexecve()(fd, argv, tarnel_emulator::prepare_exec(envp, &keeping));
    tarnel_emulator::after_exec(keeping);
    return result;
}

EMULATOR_EXPORT int execv(const char *path, char *const argv[]) {
    return execve(path, argv, environ);
}

EMULATOR_EXPORT int execvp(const char *file, char *const argv[]) {
    return execvpe(file, argv, environ);
}

EMULATOR_EXPORT int execl(const char *path, const char *first, ...) {
    Arguments arguments;
    va_list rest;
    va_start(rest, first);
    const bool taken = take_arguments(first, &rest, false, &arguments);
    va_end(rest);
    return taken ? execve(path, arguments.argv, environ) : -1;
}

EMULATOR_EXPORT int execlp(const char *file, const char *first, ...) {
    Arguments arguments;
    va_list rest;
    va_start(rest, first);
    const bool taken = take_arguments(first, &rest, false, &arguments);
    va_end(rest);
    return taken ? execvpe(file, arguments.argv, environ) : -1;
}

EMULATOR_EXPORT int execle(const char *path, const char *first, ...) {
    Arguments arguments;
    va_list rest;
    va_start(rest, first);
    const bool taken = take_arguments(first, &rest, true, &arguments);
    va_end(rest);
    return taken ? execve(path, arguments.argv, arguments.envp) : -1;
}

// The parent keeps the device's ends open only until the child has exec'd.
EMULATOR_EXPORT int posix_spawn(pid_t *pid, const char *path,
                                const posix_spawn_file_actions_t *actions,
                                const posix_spawnattr_t *attributes, char *const argv[],
                                char *const envp[]) {
    tarnel_emulator::ExecKeeping keeping;
    const int result = next::posix_spawn()(pid, path, actions, attributes, argv,
                                           tarnel_emulator::prepare_exec(envp, &keeping));
    tarnel_emulator::after_exec(keeping);
    return result;
}

EMULATOR_EXPORT int posix_spawnp(pid_t *pid, const char *file,
                                 const posix_spawn_file_actions_t *actions,
                                 const posix_spawnattr_t *attributes, char *const argv[],
                                 char *const envp[]) {
    tarnel_emulator::ExecKeeping keeping;
    const int result = next::posix_spawnp()(pid, file, actions, attributes, argv,
                                            tarnel_emulator::prepare_exec(envp, &keeping));
    tarnel_emulator::after_exec(keeping);
    return result;
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
