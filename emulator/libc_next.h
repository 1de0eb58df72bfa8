// SPDX-License-Identifier: Apache-2.0
// The calls that the emulator stands in front of, as the next library in the
// lookup order (libc, or a sanitizer's interceptor) provides them.
//
// Each is looked up once, at load time, into static storage that needs no
// initialisation at run time: a call that comes before that (from another
// library's constructor, or from a program's own malloc) looks its function up
// there and then, with no lock and no allocation.
#ifndef TARNEL_EMULATOR_LIBC_NEXT_H
#define TARNEL_EMULATOR_LIBC_NEXT_H

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

struct open_how;

namespace tarnel_emulator {

// name, type, whether libc must have it
#define TARNEL_LIBC_CALLS(X)                                                                      \
    X(open, int (*)(const char *, int, ...), true)                                                \
    X(open64, int (*)(const char *, int, ...), true)                                              \
    X(openat, int (*)(int, const char *, int, ...), true)                                         \
    X(openat64, int (*)(int, const char *, int, ...), true)                                       \
    X(__open_2, int (*)(const char *, int), true)                                                 \
    X(__open64_2, int (*)(const char *, int), true)                                               \
    X(__openat_2, int (*)(int, const char *, int), true)                                          \
    X(__openat64_2, int (*)(int, const char *, int), true)                                        \
    X(openat2, int (*)(int, const char *, struct open_how *, size_t), false)                      \
    X(creat, int (*)(const char *, mode_t), true)                                                 \
    X(creat64, int (*)(const char *, mode_t), true)                                               \
    X(read, ssize_t (*)(int, void *, size_t), true)                                               \
    X(readv, ssize_t (*)(int, const struct iovec *, int), true)                                   \
    X(write, ssize_t (*)(int, const void *, size_t), true)                                        \
    X(writev, ssize_t (*)(int, const struct iovec *, int), true)                                  \
    X(send, ssize_t (*)(int, const void *, size_t, int), true)                                    \
    X(sendto, ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t),    \
      true)                                                                                       \
    X(sendmsg, ssize_t (*)(int, const struct msghdr *, int), true)                                \
    X(recv, ssize_t (*)(int, void *, size_t, int), true)                                          \
    X(recvfrom, ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *), true)      \
    X(recvmsg, ssize_t (*)(int, struct msghdr *, int), true)                                      \
    X(close, int (*)(int), true)                                                                  \
    X(close_range, int (*)(unsigned, unsigned, int), false)                                       \
    X(fcntl, int (*)(int, int, ...), true)                                                        \
    X(fcntl64, int (*)(int, int, ...), false)                                                     \
    X(dup, int (*)(int), true)                                                                    \
    X(dup2, int (*)(int, int), true)                                                              \
    X(dup3, int (*)(int, int, int), true)                                                         \
    X(fstat, int (*)(int, struct stat *), true)                                                   \
    X(fstat64, int (*)(int, struct stat64 *), false)                                              \
    X(__fxstat, int (*)(int, int, struct stat *), false)                                          \
    X(__fxstat64, int (*)(int, int, struct stat64 *), false)                                      \
    X(fstatat, int (*)(int, const char *, struct stat *, int), true)                              \
    X(fstatat64, int (*)(int, const char *, struct stat64 *, int), false)                         \
    X(statx, int (*)(int, const char *, int, unsigned, struct statx *), false)                    \
    X(poll, int (*)(struct pollfd *, nfds_t, int), true)                                          \
    X(ppoll, int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *), true)   \
    X(__poll_chk, int (*)(struct pollfd *, nfds_t, int, size_t), false)                           \
    X(__ppoll_chk,                                                                                \
      int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *, size_t), false) \
    X(getsockopt, int (*)(int, int, int, void *, socklen_t *), true)                              \
    X(setsockopt, int (*)(int, int, int, const void *, socklen_t), true)                          \
    X(getsockname, int (*)(int, struct sockaddr *, socklen_t *), true)                            \
    X(getpeername, int (*)(int, struct sockaddr *, socklen_t *), true)                            \
    X(shutdown, int (*)(int, int), true)                                                          \
    X(access, int (*)(const char *, int), true)                                                   \
    X(faccessat, int (*)(int, const char *, int, int), true)                                      \
    X(euidaccess, int (*)(const char *, int), true)                                               \
    X(eaccess, int (*)(const char *, int), true)                                                  \
    X(getxattr, ssize_t (*)(const char *, const char *, void *, size_t), true)                    \
    X(lgetxattr, ssize_t (*)(const char *, const char *, void *, size_t), true)                   \
    X(readlink, ssize_t (*)(const char *, char *, size_t), true)                                  \
    X(readlinkat, ssize_t (*)(int, const char *, char *, size_t), true)                           \
    X(fopen, FILE *(*)(const char *, const char *), true)                                         \
    X(fopen64, FILE *(*)(const char *, const char *), true)                                       \
    X(freopen, FILE *(*)(const char *, const char *, FILE *), true)                               \
    X(freopen64, FILE *(*)(const char *, const char *, FILE *), true)                             \
    X(execve, int (*)(const char *, char *const[], char *const[]), true)                          \
    X(execvpe, int (*)(const char *, char *const[], char *const[]), true)                         \
    X(fexecve, int (*)(int, char *const[], char *const[]), true)                                  \
    X(posix_spawn,                                                                                \
      int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,                          \
              const posix_spawnattr_t *, char *const[], char *const[]),                           \
      true)                                                                                       \
    X(posix_spawnp,                                                                               \
      int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,                          \
              const posix_spawnattr_t *, char *const[], char *const[]),                           \
      true)

enum class Call {
#define TARNEL_CALL_ENUM(name, type, required) name,
    TARNEL_LIBC_CALLS(TARNEL_CALL_ENUM)
#undef TARNEL_CALL_ENUM
            count
};

// The next definition of `call`; nullptr when libc has none (only for those
// it need not have).
void *next_call(Call call);

// Looks every call up (at load time).
void resolve_calls();

namespace next {
#define TARNEL_CALL_ACCESSOR(name, type, required)            \
    inline auto name() {                                      \
        return reinterpret_cast<type>(next_call(Call::name)); \
    }
TARNEL_LIBC_CALLS(TARNEL_CALL_ACCESSOR)
#undef TARNEL_CALL_ACCESSOR
}  // namespace next

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_LIBC_NEXT_H
