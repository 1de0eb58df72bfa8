// SPDX-License-Identifier: Apache-2.0
//! Opens a connection, registers with ZAL, sends one request (command 0x10,
//! words 1, 2, 3, payload ab cd) and prints the first 64 bytes of the first
//! response, as examples/send_request.c does. Waits the seconds of its first
//! argument (default 2) for the response.
//!
//! ```sh
//! LD_PRELOAD=build/release/emulator/libtarnel-emulator.so \
//!     build/rust/debug/examples/send_request
//! ```
use std::process::ExitCode;
use std::time::Duration;

use tarnel::{Connection, Request, Service, RESPONSE_SIZE};

fn main() -> ExitCode {
    let seconds = std::env::args()
        .nth(1)
        .and_then(|s| s.parse().ok())
        .unwrap_or(2);

    // Responses are copied into a queue of the crate's, taken below.
    let (connection, responses) = match Connection::open_receiver(16) {
        Ok(opened) => opened,
        Err(error) => {
            eprintln!("open: {error}");
            return ExitCode::from(1);
        }
    };

    let handle = match connection.register(Service::Zal, 1, 0) {
        Ok(handle) => handle,
        Err(error) => {
            eprintln!("register: {error}");
            return ExitCode::from(1);
        }
    };
    println!("registered with ZAL, handle {}", handle.id());

    if let Err(error) =
        connection.send_request(handle, &Request::new([1, 2, 3], 0x10, &[0xab, 0xcd]))
    {
        eprintln!("send_request: {error}");
        return ExitCode::from(1);
    }
    println!("sent command 0x10 with payload ab cd");

    let response = responses.recv_timeout(Duration::from_secs(seconds));
    drop(connection);
    let response = match response {
        Ok(response) => response,
        Err(_) => {
            eprintln!("no response within {seconds} s");
            return ExitCode::from(2);
        }
    };
    // The handler is not told the response's length: show the first 64 bytes.
    println!("response (first 64 of {RESPONSE_SIZE} bytes):");
    for row in response[..64].chunks(16) {
        let hex: Vec<String> = row.iter().map(|b| format!("{b:02x}")).collect();
        println!("{}", hex.join(" "));
    }
    ExitCode::SUCCESS
}
