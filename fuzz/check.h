// SPDX-License-Identifier: Apache-2.0
// What a fuzz target asserts: a property that fails ends the run with a
// message and abort(), which libFuzzer reports as a finding with its input.
#ifndef TARNEL_FUZZ_CHECK_H
#define TARNEL_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace fuzz {

[[noreturn]] inline void violated(const char *file, int line, const char *condition,
                                  const std::string &what) {
    (void)fprintf(stderr, "%s:%d: does not hold: %s: %s\n", file, line, condition, what.c_str());
    abort();
}

}  // namespace fuzz

// `what` is evaluated only when the condition fails.
#define FUZZ_CHECK(condition, what)                                                 \
    do {                                                                            \
        if (!(condition)) ::fuzz::violated(__FILE__, __LINE__, #condition, (what)); \
    } while (0)

#endif  // TARNEL_FUZZ_CHECK_H
