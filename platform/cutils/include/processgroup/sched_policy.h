/* SPDX-License-Identifier: Apache-2.0 */
/*
 * For Android 7 to 9, where set_sched_policy is libcutils': the library
 * includes <processgroup/sched_policy.h>, which libprocessgroup exports from
 * Android 10 on, and this gives it libcutils' declaration of the same call.
 * Android.bp's "libtarnel_sched_policy_cutils" puts this folder on the path.
 */
#ifndef TARNEL_CUTILS_SCHED_POLICY_H
#define TARNEL_CUTILS_SCHED_POLICY_H

#include <cutils/sched_policy.h>

#endif /* TARNEL_CUTILS_SCHED_POLICY_H */
