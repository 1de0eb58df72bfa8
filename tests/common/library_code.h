// SPDX-License-Identifier: Apache-2.0
// Where libtarnel.so's code is loaded: lets a test program's own malloc and
// free tell the library's calls from everyone else's.
#pragma once

// A sanitizer brings an allocator of its own: a program's malloc and free
// cannot hand on to glibc's then.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TEST_SANITIZED 1
#endif

namespace test_common {

// Finds the library's loaded segments (done before main too); false if the
// library is not loaded.
bool locate_library();

// Whether `address` (a return address) is in the library's code; false until
// the library is located.
bool in_library(const void *address);

}  // namespace test_common
