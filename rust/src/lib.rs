// SPDX-License-Identifier: Apache-2.0
//! Safe Rust interface to `libtarnel.so`, the client of the services behind
//! the character device `/dev/tarnel`.
//!
//! A process opens one [`Connection`], registers with a [`Service`] and sends
//! it [`Request`]s; every response comes back on the library's response
//! thread. The crate takes it there in one of two ways:
//!
//! - [`Connection::open_receiver`]: the crate copies each response into a
//!   bounded queue of its own, which a [`Receiver`] takes them from (`recv`,
//!   `recv_timeout`, `try_recv`, `try_iter`). Its handler never waits: a
//!   response that finds the queue full is dropped, counted
//!   ([`Receiver::dropped`]) and the first such drop logged, so the consumer
//!   may send requests while it receives.
//! - [`Connection::open`] with a handler of the caller's, called for each
//!   response.
//!
//! ```
//! use std::time::Duration;
//! use tarnel::{Connection, Request, Service};
//!
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! let (connection, responses) = Connection::open_receiver(64)?;
//! let handle = connection.register(Service::Zal, 1, 0)?;
//! connection.send_request(handle, &Request::new([1, 2, 3], 0x10, &[0xab, 0xcd]))?;
//! let response = responses.recv_timeout(Duration::from_secs(5))?;
//! assert_eq!(tarnel::RESPONSE_SIZE, response.len());
//! drop(connection); // tarnel_deinit; the receiver then reports the end
//! # Ok(())
//! # }
//! ```
//!
//! The rules of a handler of the caller's are types here:
//!
//! - it runs on another thread: it must be `Send`, and `'static`;
//! - the response it gets is a buffer lent for the call: [`Response`] borrows
//!   it, and its lifetime keeps it from escaping the call;
//! - it runs with the library's lock held: calls made from inside it return
//!   [`Error::CalledFromHandler`] rather than deadlock, and a handler that
//!   waits for a thread that is itself in a library call (a channel's blocking
//!   send to a consumer that also sends requests) deadlocks;
//! - the connection owns it: dropping the connection ends it
//!   (`tarnel_deinit`) and only then frees the handler.
//!
//! ```
//! use std::sync::mpsc;
//! use std::time::Duration;
//! use tarnel::{Connection, Request, Service};
//!
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! let (sender, responses) = mpsc::channel();
//! let connection = Connection::open(move |response| {
//!     // The response thread, the library's lock held: copy and return.
//!     let _ = sender.send(response.to_vec());
//! })?;
//! // A request needs no registration first, as in C.
//! connection.send_request(Service::Qen, &Request::new([1, 2, 3], 0x10, &[]))?;
//! let response = responses.recv_timeout(Duration::from_secs(5))?;
//! assert_eq!(b"QEN", &response[16..19]);
//! # Ok(())
//! # }
//! ```
//!
//! # A panic in the handler
//!
//! It never unwinds into the library, whose lock is held and whose thread is
//! C's: the handler call catches it, the panic message is printed as usual,
//! a line "tarnel: the response handler panicked: aborting" follows on
//! standard error, and the process aborts (`SIGABRT`). Swallowing it instead
//! would leave the handler's state half-changed behind later responses.
//!
//! Built with `panic = "abort"`, the panic aborts where it happens; the line
//! still follows the message, from a panic hook that the first `open` wraps
//! around the one in place. A hook set after that `open` replaces it, and
//! the line is then missing.
//!
//! # `Send` and `Sync`
//!
//! | Type | `Send` | `Sync` | Why |
//! |---|---|---|---|
//! | [`Connection`] | yes | yes | the library may be called from any thread and serialises its calls; the handler it owns is `Send`, so it may be dropped anywhere |
//! | [`Response`] | yes | yes | a shared borrow of bytes that nothing writes during the call |
//! | [`Request`] | yes | yes | words and a shared borrow of the payload |
//! | [`Receiver`] | yes | yes | a queue under its own lock; any thread may take responses |
//! | [`Handle`], [`Service`] | yes | yes | plain numbers |
//! | [`Error`] | yes | yes | plain numbers; so that it fits `std::io::Error` and `Box<dyn Error + Send + Sync>` |
//!
//! `Connection` and `Receiver` are also `UnwindSafe` and `RefUnwindSafe`, so
//! calls through them may be made inside `std::panic::catch_unwind`.
//!
//! # One connection
//!
//! The connection's state is kept in a static of this crate: a second
//! [`Connection::open`] while one is open fails with [`Error::AlreadyOpen`]
//! without calling the library. A connection opened through the C interface
//! makes the library refuse (`EINVAL`). Do not mix the two on one connection.
//!
//! Dropped inside its own handler, a connection ends there (`tarnel_deinit`):
//! its handler gets no later response and is freed once that call has
//! returned; a later `open` works.
//!
//! # `fork()`
//!
//! The child of a `fork()` has no connection, as the library's child has
//! none: `open` there opens the child's own. The copy of the parent's
//! `Connection` that the child holds is no connection: dropping it calls no
//! library function (it cannot end the child's own connection) and frees its
//! handler, unless a handler call was under way in the parent when it forked
//! (that call never returns in the child, so the handler is left alone). The
//! child of `_Fork()` or `vfork()` runs no fork handler: it must exec or
//! `_exit`.
//!
//! # Two copies of the crate in one process
//!
//! Two shared objects that each link the crate have a slot and a trampoline
//! each, and each copy's `Connection` is its own type, reached only by its
//! own code. The library still allows one connection: an `open` of one copy
//! while the other's connection is open fails with [`Error::Errno`]`(EINVAL)`
//! from the library. A call from inside the handler is refused whichever
//! copy makes it: `register` and `send_request` by the library, `open` by the
//! library or, in the copy whose handler runs, by that copy. The thread
//! inside a handler call is kept in the connection's state, never in a
//! thread-local.
//!
//! # Building
//!
//! The crate builds with Rust 1.63 and later (`rust-version`), Debian 12's
//! toolchain, and has no dependency. Cargo links `libtarnel.so` through the
//! crate's build script, which looks in this order:
//!
//! 1. `TARNEL_LIB_DIR`, the absolute path of the folder that holds
//!    `libtarnel.so` (the script runs in the crate's folder, not the caller's);
//! 2. inside the library's own repository, its `CMake` build for the target
//!    (so that its tests never link an installed copy);
//! 3. pkg-config's `tarnel` (`tarnel.pc`, installed with the library;
//!    `PKG_CONFIG_PATH` names a prefix of its own).
//!
//! Otherwise the build fails with one line saying to set `TARNEL_LIB_DIR` or
//! `PKG_CONFIG_PATH` (cross-compiling, with `PKG_CONFIG_ALLOW_CROSS=1`, as
//! the host's `tarnel.pc` is not used otherwise). A program that uses the
//! crate must find `libtarnel.so` at run time too: on Android the system's
//! linker does
//! (`/system/lib64`, `/vendor/lib64`); elsewhere an installed library in the
//! loader's path, `LD_LIBRARY_PATH`, or a run path of the program's own, which
//! its build script may set from the folder this crate found, given to it
//! as `DEP_TARNEL_LIB_DIR` (`links = "tarnel"`):
//!
//! ```text
//! // build.rs of a program that depends on tarnel
//! if let Some(dir) = std::env::var_os("DEP_TARNEL_LIB_DIR") {
//!     println!("cargo:rustc-link-arg=-Wl,-rpath,{}", dir.to_string_lossy());
//! }
//! ```
//!
//! Soong builds the crate with the module's `shared_libs` instead; the
//! sources carry no `#[link]`.

// Each unsafe operation has a block and a SAFETY note of its own, in unsafe
// functions too (the lint warns by itself from Rust 1.65 on).
#![deny(unsafe_op_in_unsafe_fn)]

mod connection;
mod error;
mod ffi;
mod process;
mod receiver;
mod request;

pub use connection::{Connection, Handle, Response, Service};
pub use error::Error;
pub use receiver::{OwnedResponse, Receiver, TryIter};
pub use request::Request;

/// Bytes of every [`Response`] (`TARNEL_RESPONSE_BUF_SIZE`).
pub const RESPONSE_SIZE: usize = ffi::RESPONSE_BUF_SIZE;

/// Largest payload of one request (`TARNEL_MAX_PAYLOAD_SIZE`); larger ones are
/// refused with [`Error::PayloadTooLarge`].
pub const MAX_PAYLOAD_SIZE: usize = ffi::MAX_PAYLOAD_SIZE;

#[cfg(test)]
mod tests {
    use std::panic::{RefUnwindSafe, UnwindSafe};

    fn shared_and_unwind_safe<T: Send + Sync + UnwindSafe + RefUnwindSafe>() {}

    // What the crate's documentation promises of each public type, held at
    // compile time: a field that is not (a cell, a raw pointer) fails here.
    #[test]
    fn the_public_types_are_send_sync_and_unwind_safe() {
        shared_and_unwind_safe::<crate::Connection>();
        shared_and_unwind_safe::<crate::Receiver>();
        shared_and_unwind_safe::<crate::Response<'static>>();
        shared_and_unwind_safe::<crate::Request<'static>>();
        shared_and_unwind_safe::<crate::Handle>();
        shared_and_unwind_safe::<crate::Service>();
        shared_and_unwind_safe::<crate::Error>();
    }
}
