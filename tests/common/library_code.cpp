// SPDX-License-Identifier: Apache-2.0
#include "library_code.h"

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>

#include "tarnel.h"

namespace test_common {
namespace {

std::atomic<uintptr_t> library_begin{0};
std::atomic<uintptr_t> library_end{0};

int find_library(struct dl_phdr_info *info, size_t, void *) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&tarnel_init), &self) == 0) return 0;
    if (info->dlpi_addr != reinterpret_cast<uintptr_t>(self.dli_fbase)) return 0;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        begin = std::min<uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
        end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    library_begin = begin;
    library_end = end;
    return 1;
}

// Before main, with the library loaded: from here on its calls are known.
__attribute__((constructor)) void locate_at_start() {
    locate_library();
}

}  // namespace

bool locate_library() {
    if (library_end.load() == 0) dl_iterate_phdr(find_library, nullptr);
    return library_end.load() != 0;
}

bool in_library(const void *address) {
    auto caller = reinterpret_cast<uintptr_t>(address);
    return caller >= library_begin.load(std::memory_order_relaxed) &&
           caller < library_end.load(std::memory_order_relaxed);
}

}  // namespace test_common
