// SPDX-License-Identifier: Apache-2.0
// The emulated /dev/tarnel: the device state behind the interposed calls.
//
// Each open of the device node makes a SOCK_SEQPACKET socket pair. The caller
// gets one end as its handle, so read, close, dup and poll behave as on a real
// handle: a read blocks until a response is there and returns one response.
// Writes never reach the socket: the emulator takes each one as one message,
// checks it as the device does, and lets its rules decide the answer, which
// the responder thread sends on the other end, when it is due.
#ifndef TARNEL_EMULATOR_EMULATOR_H
#define TARNEL_EMULATOR_EMULATOR_H

#include <stddef.h>
#include <sys/types.h>

namespace tarnel_emulator {

// The device path.
bool is_device_path(const char *path);

// Opens the emulated device; -1 with errno as open() would.
int open_device(int flags);

// Whether `fd` is a handle on an emulated device (duplicates included).
bool is_device_handle(int fd);

// The device's side of a write on a device handle: one message.
ssize_t write_device(int fd, const void *data, size_t size);

// Checks a read on a device handle before it is made; -1 with errno when the
// handle may not read.
int check_read(int fd);

// Bookkeeping of handles: `fd` is closed, or `copy` duplicates `fd`.
void forget_handle(int fd);
void copy_handle(int fd, int copy);

}  // namespace tarnel_emulator

#endif  // TARNEL_EMULATOR_EMULATOR_H
