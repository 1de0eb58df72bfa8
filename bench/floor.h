// SPDX-License-Identifier: Apache-2.0
// The floor of the request path: only what the library's design requires
// around the one device write, written out plainly. The benchmarks and the
// instruction count compare the library with these.
#ifndef TARNEL_BENCH_FLOOR_H
#define TARNEL_BENCH_FLOOR_H

#include <stdint.h>

#include "tarnel.h"

namespace floor_path {

// Sets the handle that the floor writes to.
void set_fd(int fd);

// One request: take the mutex, allocate the 84 + n record, copy the service
// name and the request into it, allocate the 88 + n message, frame and copy
// the record into it, write it, free both, release the mutex. service_id must
// be 0 or 1: nothing is checked.
int send_request(int32_t service_id, const tarnel_request *request);

// One registration: take the mutex, fill the 72-byte record on the stack,
// allocate the 76-byte message, frame and copy, write, free, release, store
// the handle.
int register_service(int32_t service_id, uint32_t reg_word, uint8_t reg_byte, int32_t *handle);

}  // namespace floor_path

#endif  // TARNEL_BENCH_FLOOR_H
