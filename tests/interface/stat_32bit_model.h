// SPDX-License-Identifier: Apache-2.0
// bionic's 32-bit types, modelled on a 64-bit glibc host: dev_t and ino_t of
// 32 bits, while struct stat keeps 64-bit st_dev and st_ino (glibc declares
// them with its own __dev_t and __ino_t), as bionic's 32-bit struct stat has
// them. Forced in before every other header; the guards keep glibc from
// declaring the two types again.
#ifndef TARNEL_STAT_32BIT_MODEL_H
#define TARNEL_STAT_32BIT_MODEL_H

#include <stdint.h>

typedef uint32_t dev_t;
#define __dev_t_defined
typedef uint32_t ino_t;
#define __ino_t_defined

#endif  // TARNEL_STAT_32BIT_MODEL_H
