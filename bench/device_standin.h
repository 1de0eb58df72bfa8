// SPDX-License-Identifier: Apache-2.0
// A stand-in for /dev/tarnel for the benchmarks.
//
// The benchmark program defines open() (and open64()): an open of the device
// node creates an AF_UNIX SOCK_SEQPACKET socket pair, hands one end to the
// library and keeps the other as the device side. Nothing else is replaced:
// the library's write, read, close and fcntl reach the kernel directly, on the
// same kind of handle that the baselines use, so both sides of every
// comparison pay exactly the same system call.
//
// Both ends get a send buffer large enough for one batch of the largest
// messages, and the benchmarks drain the device side between timed batches,
// so no timed write ever waits for room.
//
// tarnel_bench_device implements the same functions against the kernel
// driver instead (device_node.cpp): nothing is replaced, the library opens
// /dev/tarnel itself, and the device side is the driver's control node.
#ifndef TARNEL_BENCH_DEVICE_STANDIN_H
#define TARNEL_BENCH_DEVICE_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace standin {

struct Pair {
    int library_fd;  // the end the library (or a baseline) writes and reads
    int device_fd;   // the device side: the other socket end, or the driver's file id
};

// A new pair of the kind an open of the device node creates.
Pair make_pair();
// The pair of the newest open of the device node.
Pair current_device();
// Closes the device side: a reader of the other end sees the end of file.
void hang_up(Pair &pair);

// The device side sends `response` as one response to its reader.
bool respond(int device_fd, const std::vector<uint8_t> &response);

// Bytes that messages of `message_size` bytes may have queued on one handle
// before a write would wait.
size_t queue_capacity(int fd, size_t message_size);

// Discards every message waiting on `fd`. Returns how many there were, or
// -1 when one of them was not `expected_size` bytes long.
long drain(int fd, size_t expected_size);
// The same, and the first message must also hold `expected`'s bytes, apart
// from those in [ignore_from, ignore_to).
long drain(int fd, const std::vector<uint8_t> &expected, size_t ignore_from, size_t ignore_to);

}  // namespace standin

#endif  // TARNEL_BENCH_DEVICE_STANDIN_H
