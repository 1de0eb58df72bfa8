/* SPDX-License-Identifier: Apache-2.0 */
/* A Linux host has no scheduling groups to move a thread into: succeed. */
#include <processgroup/sched_policy.h>

__attribute__((visibility("default"))) int set_sched_policy(int tid, SchedPolicy policy) {
    (void)tid;
    (void)policy;
    return 0;
}
