// SPDX-License-Identifier: Apache-2.0
// The emulated /dev/tarnel: the device state behind the interposed calls.
//
// Each open of the device node makes a SOCK_SEQPACKET socket pair. The caller
// gets one end as its handle, so read, close, dup and poll behave as on a real
// handle: a read blocks until a response is there and returns one response.
// A write that the emulator sees is taken as one message there and then:
// checked as the device does, decided by the rules, and answered on the
// device's end of the pair at once or, when the answer waits (a delay, or a
// caller that has not read its earlier answers), by the responder thread.
// Bytes that reach the socket past the emulator (stdio's writes, raw system
// calls) are taken by the responder as messages too.
//
// Callers hold signals blocked while they hold the emulator's lock or
// allocate, so a signal handler never finds either taken by the code it
// interrupted. Calls on descriptors that are not devices never get here.
#ifndef TARNEL_EMULATOR_EMULATOR_H
#define TARNEL_EMULATOR_EMULATOR_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <vector>

namespace tarnel_emulator {

// Whether this is the child of a vfork (or any clone that shares the
// parent's memory) before its exec: the handle table and the device state are
// the parent's, so the child's calls pass through and change neither.
bool shares_parent_memory();

// Whether `path` names the device node, /dev/tarnel.
bool is_device_path(const char *path);

// Opens the emulated device; -1 with errno as open() would.
int open_device(int flags);

// The close of a handle whose slot names a device, and a dup2 or dup3 onto
// one: as the driver's flush, it wakes a read waiting on the device's other
// handles with 0, or leaves a wake-up for its next read. The call's result.
int close_handle(int fd);
int dup_onto_handle(int fd, int copy, int flags, bool with_flags);

// An exec: a device whose handle the new program inherits goes on there
// when the emulator is preloaded in it. prepare_exec() keeps each such
// device's end open across the exec and gives the environment to exec with
// (`envp` itself when nothing is kept), which names the handles for the new
// program's emulator; after_exec() undoes it when the exec failed, or in
// the parent of a spawn.
struct ExecKeeping {
    std::string inherited;
    std::vector<char *> environment;
    std::vector<int> ends;
};
char *const *prepare_exec(char *const envp[], ExecKeeping *keeping);
void after_exec(const ExecKeeping &keeping);

// Whether `fd`, whose slot names a device, still is that device's handle
// (and not a number closed past the emulator and given out again).
bool is_device_handle(int fd);

// The device's side of a write and a writev on a handle whose slot names a
// device. Anything that turns out not to be a device handle is passed on.
ssize_t write_device(int fd, const void *data, size_t size);
ssize_t writev_device(int fd, const struct iovec *iov, int count);
ssize_t readv_device(int fd, const struct iovec *iov, int count);
// A read on a handle whose slot names a device.
ssize_t read_device(int fd, void *buffer, size_t count);

// Checks a read of `count` bytes on a handle whose slot names a device: 1 to
// pass it on, 0 to return 0 at once, -1 with errno.
int check_read(int fd, size_t count);

// Makes `st` (filled for a handle whose slot names a device) describe the
// device as a character device.
void describe_handle(int fd, struct stat *st);
void describe_handle(int fd, struct statx *stx);

// The device node at its path, as a stat of the driver's node shows it, owned
// by the caller (who may read and write it, as every handle allows).
void describe_node(struct stat *st);
void describe_node(struct statx *stx);

// Moves the emulator's own descriptor at `fd` to another number, so that the
// program may put its own file there. -1 with errno when it cannot.
int free_number(int fd);

// close_range() that leaves the emulator's own descriptors open.
int close_range_keeping_own(unsigned first, unsigned last, int flags);

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_EMULATOR_H
