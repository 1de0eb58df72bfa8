// SPDX-License-Identifier: Apache-2.0
//! The calling thread's identity, and a handler for the child of a fork.

use std::os::raw::c_int;
use std::sync::atomic::{AtomicBool, Ordering};

extern "C" {
    // pthread_t is an unsigned long (glibc) or a long (bionic): a word either
    // way, and never 0 for a running thread.
    fn pthread_self() -> usize;
    fn pthread_atfork(
        prepare: Option<extern "C" fn()>,
        parent: Option<extern "C" fn()>,
        child: Option<extern "C" fn()>,
    ) -> c_int;
}

/// The calling thread, as the C library names it: one value for the whole
/// process, whichever copy of this crate asks (std's `ThreadId` is counted
/// by each copy of std).
pub(crate) fn this_thread() -> usize {
    // SAFETY: no argument; it cannot fail.
    unsafe { pthread_self() }
}

/// Has `child` run in the child of every later `fork()`, once per copy of
/// the crate (its own statics are what it resets). Registration can fail
/// only for want of memory; the child then keeps what the parent had, as it
/// would without the handler. A flag, not a `Once`: a child forked while
/// another thread registers would wait for that thread forever.
pub(crate) fn on_fork_child(child: extern "C" fn()) {
    static REGISTERED: AtomicBool = AtomicBool::new(false);
    if !REGISTERED.swap(true, Ordering::AcqRel) {
        // SAFETY: the handler only touches atomics, so it is safe in a child
        // of a threaded process.
        let _ = unsafe { pthread_atfork(None, None, Some(child)) };
    }
}
