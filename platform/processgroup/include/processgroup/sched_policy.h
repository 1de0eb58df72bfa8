// SPDX-License-Identifier: Apache-2.0
/*
 * Host stand-in for the platform's scheduling-policy call. On a device the
 * platform library provides it; on a Linux host this small library does, so
 * that libtarnel.so resolves the symbol at run time exactly as on a device.
 */
#ifndef TARNEL_HOST_SCHED_POLICY_H
#define TARNEL_HOST_SCHED_POLICY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SP_DEFAULT = -1,
    SP_BACKGROUND = 0,
    SP_FOREGROUND = 1,
} SchedPolicy;

/* Moves thread `tid` (0: the calling thread) to `policy`. 0 on success. */
int set_sched_policy(int tid, SchedPolicy policy);

#ifdef __cplusplus
}
#endif

#endif /* TARNEL_HOST_SCHED_POLICY_H */
