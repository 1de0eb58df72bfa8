// SPDX-License-Identifier: Apache-2.0
//! The C interface of `libtarnel.so` (`tarnel.h`), declared by hand.
//!
//! The library is linked by the build system: Cargo through `build.rs`, Soong
//! through the module's `shared_libs`.

use std::ffi::c_void;
use std::os::raw::c_int;

/// Size of the response buffer (`TARNEL_RESPONSE_BUF_SIZE`).
pub const RESPONSE_BUF_SIZE: usize = 532;

/// Largest payload of one request (`TARNEL_MAX_PAYLOAD_SIZE`).
pub const MAX_PAYLOAD_SIZE: usize = 65451;

/// `tarnel_callback`: called with the first byte of the response buffer.
pub type Callback = unsafe extern "C" fn(response: *mut c_void);

/// The header of `tarnel_request`; `payload_size` bytes of payload follow it
/// directly, at offset 20.
#[repr(C)]
pub struct RawRequest {
    pub word0: u32,
    pub word1: u32,
    pub word2: u32,
    pub command: u32,
    pub payload_size: u32,
}

extern "C" {
    pub fn tarnel_init(callback: Option<Callback>) -> c_int;
    pub fn tarnel_deinit();
    pub fn tarnel_register(service_id: i32, reg_word: u32, reg_byte: u8, handle: *mut i32)
        -> c_int;
    pub fn tarnel_send_request(service_id: i32, svc_data: *const RawRequest) -> c_int;
    /// Started by `tarnel_init` alone; declared for completeness, never called.
    #[allow(dead_code)]
    pub fn tarnel_response_loop(arg: *mut c_void) -> *mut c_void;
}

// The layout that tarnel.h gives: the payload starts at offset 20.
const _: () = assert!(std::mem::size_of::<RawRequest>() == 20);
const _: () = assert!(std::mem::align_of::<RawRequest>() == 4);
