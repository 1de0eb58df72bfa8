// SPDX-License-Identifier: Apache-2.0
//! Requests, and the `tarnel_request` each is built into for the call.

use std::alloc::{self, Layout};
use std::mem::{size_of, MaybeUninit};
use std::ptr;

use crate::error::Error;
use crate::ffi::{RawRequest, MAX_PAYLOAD_SIZE};

/// Payloads up to this many bytes are built into a request on the stack,
/// larger ones on the heap.
pub(crate) const STACK_PAYLOAD_SIZE: usize = 512;

const ENOMEM: i32 = 12;

/// One request: three opaque words and a command code, passed to the service
/// as they are, and a payload of at most
/// [`MAX_PAYLOAD_SIZE`](crate::MAX_PAYLOAD_SIZE) bytes.
///
/// A request is only read during the call, so one may be sent again, or its
/// payload changed between sends:
///
/// ```
/// use tarnel::{Connection, Request, Service};
///
/// # fn main() -> Result<(), tarnel::Error> {
/// let (connection, responses) = Connection::open_receiver(8)?;
/// let mut payload = [0xab, 0xcd];
/// connection.send_request(Service::Zal, &Request::new([1, 2, 3], 0x10, &payload))?;
/// payload[1] = 0xce;
/// connection.send_request(Service::Zal, &Request::new([1, 2, 3], 0x10, &payload))?;
/// # let timeout = std::time::Duration::from_secs(5);
/// # for last in [0xcd, 0xce] {
/// #     assert_eq!(last, responses.recv_timeout(timeout).unwrap()[101]);
/// # }
/// # Ok(())
/// # }
/// ```
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Request<'p> {
    /// `word0`, `word1` and `word2`.
    pub words: [u32; 3],
    /// The service's command code.
    pub command: u32,
    /// The payload; only read, and only during the call.
    pub payload: &'p [u8],
}

impl<'p> Request<'p> {
    /// A request of these words, command and payload.
    #[must_use]
    pub fn new(words: [u32; 3], command: u32, payload: &'p [u8]) -> Request<'p> {
        Request {
            words,
            command,
            payload,
        }
    }

    /// Builds the C request (on the stack up to [`STACK_PAYLOAD_SIZE`] bytes
    /// of payload, on the heap above) and hands it to `send` for the call.
    // Both storages are aligned for RawRequest (see write_into's callers).
    #[allow(clippy::cast_ptr_alignment)]
    pub(crate) fn with_raw<R>(
        &self,
        send: impl FnOnce(*const RawRequest) -> R,
    ) -> Result<R, Error> {
        let size = self.payload.len();
        if size > MAX_PAYLOAD_SIZE {
            return Err(Error::PayloadTooLarge { size });
        }
        if size <= STACK_PAYLOAD_SIZE {
            let mut storage = MaybeUninit::<StackRequest>::uninit();
            let raw = storage.as_mut_ptr().cast::<u8>();
            // SAFETY: the storage holds the header and STACK_PAYLOAD_SIZE bytes,
            // aligned for RawRequest.
            unsafe { self.write_into(raw) };
            return Ok(send(raw.cast::<RawRequest>()));
        }
        let heap = HeapRequest::new(size_of::<RawRequest>() + size)?;
        // SAFETY: the allocation holds the header and `size` bytes, aligned for
        // RawRequest.
        unsafe { self.write_into(heap.ptr) };
        Ok(send(heap.ptr.cast::<RawRequest>()))
    }

    /// Writes the header and the payload.
    ///
    /// # Safety
    /// `raw` is valid for writes of 20 + payload bytes and aligned for
    /// [`RawRequest`].
    #[allow(clippy::cast_ptr_alignment, clippy::cast_possible_truncation)]
    unsafe fn write_into(&self, raw: *mut u8) {
        let header = RawRequest {
            word0: self.words[0],
            word1: self.words[1],
            word2: self.words[2],
            command: self.command,
            // At most MAX_PAYLOAD_SIZE, checked by the caller.
            payload_size: self.payload.len() as u32,
        };
        // SAFETY: `raw` is aligned for RawRequest and valid for its 20 bytes.
        unsafe { ptr::write(raw.cast::<RawRequest>(), header) };
        // SAFETY: the payload's bytes follow the header inside the storage
        // the caller gives; a borrowed slice cannot overlap storage that is
        // being written through a pointer of the caller's own.
        unsafe {
            ptr::copy_nonoverlapping(
                self.payload.as_ptr(),
                raw.add(size_of::<RawRequest>()),
                self.payload.len(),
            );
        }
    }
}

#[repr(C)]
struct StackRequest {
    header: RawRequest,
    payload: [u8; STACK_PAYLOAD_SIZE],
}

/// Heap storage of a request, freed when it goes out of scope.
struct HeapRequest {
    ptr: *mut u8,
    layout: Layout,
}

impl HeapRequest {
    fn new(size: usize) -> Result<HeapRequest, Error> {
        let layout = Layout::from_size_align(size, std::mem::align_of::<RawRequest>())
            .map_err(|_| Error::Errno(ENOMEM))?;
        // SAFETY: the layout's size is not zero (it holds the header).
        let ptr = unsafe { alloc::alloc(layout) };
        if ptr.is_null() {
            return Err(Error::Errno(ENOMEM));
        }
        Ok(HeapRequest { ptr, layout })
    }
}

impl Drop for HeapRequest {
    fn drop(&mut self) {
        // SAFETY: allocated in new() with this layout.
        unsafe { alloc::dealloc(self.ptr, self.layout) };
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    // The bytes the library is handed, for payloads on either side of the
    // stack's limit.
    #[test]
    fn builds_the_c_layout_on_the_stack_and_on_the_heap() {
        for size in [
            0,
            1,
            STACK_PAYLOAD_SIZE,
            STACK_PAYLOAD_SIZE + 1,
            MAX_PAYLOAD_SIZE,
        ] {
            let payload: Vec<u8> = (0..size).map(|i| (i * 7 + 3) as u8).collect();
            let request = Request::new([0x11223344, 2, 0xffffffff], 0xdeadbeef, &payload);
            let bytes = request
                .with_raw(|raw| {
                    assert_eq!(0, raw as usize % 4, "aligned for tarnel_request");
                    // SAFETY: with_raw hands over 20 + size bytes.
                    unsafe { std::slice::from_raw_parts(raw.cast::<u8>(), 20 + size) }.to_vec()
                })
                .unwrap();
            let mut expected = Vec::new();
            for word in [0x11223344u32, 2, 0xffffffff, 0xdeadbeef, size as u32] {
                expected.extend_from_slice(&word.to_ne_bytes());
            }
            expected.extend_from_slice(&payload);
            assert_eq!(expected, bytes, "payload of {size} bytes");
        }
    }

    #[test]
    fn refuses_a_payload_over_the_limit_without_building_it() {
        let payload = vec![0u8; MAX_PAYLOAD_SIZE + 1];
        let mut called = false;
        let result = Request::new([0; 3], 1, &payload).with_raw(|_| called = true);
        assert_eq!(
            Err(Error::PayloadTooLarge {
                size: MAX_PAYLOAD_SIZE + 1
            }),
            result
        );
        assert!(!called);
    }
}
