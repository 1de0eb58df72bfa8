// SPDX-License-Identifier: Apache-2.0
//! A shared object that links its own copy of the crate, as a second library
//! of one process would: the device tests load it and call its copy from
//! inside their handler, and theirs from inside its handler.
use std::os::raw::c_int;
use std::sync::{Arc, Mutex};

use tarnel::{Connection, Error};

// Held only to clone or take the connection, never during a call: a call from
// inside the handler would otherwise wait for a caller that waits for it.
static CONNECTION: Mutex<Option<Arc<Connection>>> = Mutex::new(None);

fn code(result: Result<(), Error>) -> c_int {
    result.map_or_else(|e| e.code(), |()| 0)
}

/// Opens this copy's connection; its handler calls `inside` on every
/// response. The C result of the open (0, or the error's code).
#[no_mangle]
pub extern "C" fn tarnel_copy_open(inside: Option<extern "C" fn()>) -> c_int {
    code(
        Connection::open(move |_| {
            if let Some(inside) = inside {
                inside();
            }
        })
        .map(|connection| *CONNECTION.lock().unwrap() = Some(Arc::new(connection))),
    )
}

/// Drops this copy's connection, if open.
#[no_mangle]
pub extern "C" fn tarnel_copy_close() {
    let connection = CONNECTION.lock().unwrap().take();
    drop(connection);
}

/// Registers through this copy's connection: the C result.
#[no_mangle]
pub extern "C" fn tarnel_copy_register() -> c_int {
    let connection = CONNECTION.lock().unwrap().clone();
    match connection {
        Some(connection) => code(connection.register(tarnel::Service::Zal, 0, 0).map(drop)),
        None => -22,
    }
}
