// SPDX-License-Identifier: Apache-2.0
//! Every result of libtarnel, and the crate's own refusals, as one error type.

use std::fmt;
use std::io;
use std::os::raw::c_int;

const EINVAL: i32 = 22;
const EDEADLK: i32 = 35;

/// Why a call failed.
///
/// | C result | From | `Error` |
/// |---|---|---|
/// | `-errno` (`-EINVAL`, `-ENOENT`, `-ENOMEM`, ...) | all | [`Error::Errno`] with the positive errno |
/// | `-EDEADLK` (-35) | a call from inside the handler | [`Error::CalledFromHandler`] |
/// | `-1` | `tarnel_register`, `tarnel_send_request` | [`Error::DeviceWrite`] |
/// | `-1` | `tarnel_init` | [`Error::Errno`]`(EPERM)`: the open failed with `EPERM` |
/// | `e > 0` | `tarnel_init` | [`Error::ThreadStart`]`(e)`, the error of `pthread_create` |
///
/// Two more are the crate's own, refused before the library is called:
/// [`Error::AlreadyOpen`] and [`Error::PayloadTooLarge`].
///
/// Every error converts into [`std::io::Error`] with the same
/// [`raw_os_error`](Error::raw_os_error): those of the library as their error
/// number (`CalledFromHandler` as `EDEADLK`, 35), the crate's own refusals and
/// a failed device write as a message with this `Error` inside.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum Error {
    /// The library failed with this error number (its result was `-errno`):
    /// no device (`ENOENT`), a connection opened outside this crate or an
    /// unknown service (`EINVAL`), a failed allocation (`ENOMEM`), ...
    Errno(i32),
    /// The device write of a registration or request failed (the C result
    /// -1); its errno is in the library's log line.
    DeviceWrite,
    /// The response thread could not start: the positive error number of
    /// `pthread_create` (`EAGAIN`, say). No connection is open.
    ThreadStart(i32),
    /// Called from inside the response handler, where the library holds its
    /// lock (the C result `-EDEADLK`). Nothing was done.
    CalledFromHandler,
    /// A connection of this crate is open in the process already; the library
    /// was not called.
    AlreadyOpen,
    /// The payload is larger than [`MAX_PAYLOAD_SIZE`](crate::MAX_PAYLOAD_SIZE)
    /// bytes; the library was not called.
    PayloadTooLarge {
        /// The payload's size in bytes.
        size: usize,
    },
}

impl Error {
    /// Maps a result of `tarnel_init`: -1 there is `-EPERM`, not a write.
    pub(crate) fn check_init(result: c_int) -> Result<(), Error> {
        match result {
            0 => Ok(()),
            e if e > 0 => Err(Error::ThreadStart(e)),
            e if e == -EDEADLK => Err(Error::CalledFromHandler),
            e => Err(Error::Errno(e.wrapping_neg())),
        }
    }

    /// Maps a result of `tarnel_register` or `tarnel_send_request`.
    pub(crate) fn check_call(result: c_int) -> Result<(), Error> {
        match result {
            -1 => Err(Error::DeviceWrite),
            e => Error::check_init(e),
        }
    }

    /// The C result this error stands for: `-errno`, -1, the positive thread
    /// error, -35; the crate's own refusals give `-EINVAL` (-22), as the
    /// library refuses a second connection and an oversized payload.
    #[must_use]
    pub fn code(&self) -> i32 {
        match *self {
            Error::Errno(e) => e.wrapping_neg(),
            Error::DeviceWrite => -1,
            Error::ThreadStart(e) => e,
            Error::CalledFromHandler => -EDEADLK,
            Error::AlreadyOpen | Error::PayloadTooLarge { .. } => -EINVAL,
        }
    }

    /// The error number the library gave, if it gave one: the errno of
    /// [`Errno`](Error::Errno) and [`ThreadStart`](Error::ThreadStart),
    /// `EDEADLK` (35) for [`CalledFromHandler`](Error::CalledFromHandler). A
    /// failed device write has none (its errno is in the library's log line),
    /// nor have the crate's own refusals, which never reach the library.
    #[must_use]
    pub fn raw_os_error(&self) -> Option<i32> {
        match *self {
            Error::Errno(e) | Error::ThreadStart(e) => Some(e),
            Error::CalledFromHandler => Some(EDEADLK),
            Error::DeviceWrite | Error::AlreadyOpen | Error::PayloadTooLarge { .. } => None,
        }
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match *self {
            Error::Errno(e) => write!(f, "libtarnel: {}", io::Error::from_raw_os_error(e)),
            Error::DeviceWrite => f.write_str("libtarnel: the device write failed"),
            Error::ThreadStart(e) => write!(
                f,
                "libtarnel: the response thread could not start: {}",
                io::Error::from_raw_os_error(e)
            ),
            Error::CalledFromHandler => {
                f.write_str("libtarnel: called from inside the response handler")
            }
            Error::AlreadyOpen => f.write_str("libtarnel: a connection is open already"),
            Error::PayloadTooLarge { size } => write!(
                f,
                "libtarnel: a payload of {size} bytes is larger than {} bytes",
                crate::MAX_PAYLOAD_SIZE
            ),
        }
    }
}

impl std::error::Error for Error {}

impl From<Error> for io::Error {
    /// Keeps the library's error number where there is one (so that `kind()`
    /// tells `NotFound`, `WouldBlock`, `Deadlock`, ...); the crate's refusals
    /// are `InvalidInput` and a failed device write `Other`, each with the
    /// `Error` as its inner error.
    fn from(error: Error) -> io::Error {
        match error.raw_os_error() {
            Some(e) => io::Error::from_raw_os_error(e),
            None if error == Error::DeviceWrite => io::Error::new(io::ErrorKind::Other, error),
            None => io::Error::new(io::ErrorKind::InvalidInput, error),
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn every_result_maps_and_converts() {
        // (C result, from tarnel_init?, error, io kind, raw errno), a case a
        // line: the mapping restated apart from the code above, so that a
        // slip in either fails here. Kinds by name: `Deadlock` cannot be
        // named before Rust 1.83.
        #[rustfmt::skip]
        let cases = [
            (-2, true, Error::Errno(2), "NotFound", Some(2)),
            (-22, false, Error::Errno(22), "InvalidInput", Some(22)),
            (-12, false, Error::Errno(12), "OutOfMemory", Some(12)),
            (-1, true, Error::Errno(1), "PermissionDenied", Some(1)),
            (-1, false, Error::DeviceWrite, "Other", None),
            (11, true, Error::ThreadStart(11), "WouldBlock", Some(11)),
            (-35, true, Error::CalledFromHandler, "Deadlock", Some(35)),
            (-35, false, Error::CalledFromHandler, "Deadlock", Some(35)),
        ];
        for (result, init, error, kind, raw) in cases {
            let mapped = if init {
                Error::check_init(result)
            } else {
                Error::check_call(result)
            };
            assert_eq!(Err(error), mapped, "result {result}");
            assert_eq!(result, error.code());
            assert_eq!(raw, error.raw_os_error());
            let io_error = io::Error::from(error);
            assert_eq!(kind, format!("{:?}", io_error.kind()), "{error:?}");
            assert_eq!(raw, io_error.raw_os_error(), "{error:?}");
            if raw.is_none() {
                let inner = io_error.get_ref().and_then(|e| e.downcast_ref::<Error>());
                assert_eq!(Some(&error), inner);
            }
        }
        assert_eq!(Ok(()), Error::check_init(0));
        assert_eq!(Ok(()), Error::check_call(0));
        for refusal in [Error::AlreadyOpen, Error::PayloadTooLarge { size: 65452 }] {
            assert_eq!(-22, refusal.code());
            assert_eq!(None, refusal.raw_os_error());
            let io_error = io::Error::from(refusal);
            assert_eq!(io::ErrorKind::InvalidInput, io_error.kind());
            assert_eq!(None, io_error.raw_os_error());
            assert_eq!(refusal.to_string(), io_error.to_string());
        }
    }

    // No result is out of range: the most negative one maps and comes back
    // rather than overflow.
    #[test]
    fn the_most_negative_result_round_trips() {
        let error = Error::check_call(i32::MIN).unwrap_err();
        assert_eq!(i32::MIN, error.code());
    }

    #[test]
    fn messages_say_what_failed() {
        let cases = [
            (
                Error::Errno(2),
                "libtarnel: No such file or directory (os error 2)",
            ),
            (Error::DeviceWrite, "libtarnel: the device write failed"),
            (
                Error::ThreadStart(11),
                "libtarnel: the response thread could not start: \
                 Resource temporarily unavailable (os error 11)",
            ),
            (
                Error::CalledFromHandler,
                "libtarnel: called from inside the response handler",
            ),
            (
                Error::AlreadyOpen,
                "libtarnel: a connection is open already",
            ),
            (
                Error::PayloadTooLarge { size: 65452 },
                "libtarnel: a payload of 65452 bytes is larger than 65451 bytes",
            ),
        ];
        for (error, text) in cases {
            assert_eq!(text, error.to_string());
            let boxed: Box<dyn std::error::Error + Send + Sync> = Box::new(error);
            assert_eq!(text, boxed.to_string());
        }
    }
}
