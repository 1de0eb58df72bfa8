// SPDX-License-Identifier: Apache-2.0
//! The crate against a device: the emulator on the host (the program starts
//! itself again with it preloaded), the kernel driver in a virtual machine
//! (when /dev/tarnel-control is there). The cases run one at a time, as a
//! process has one connection; some run in a child process of their own.
//!
//! cargo test --test device [-- SUBSTRING...]
use std::env;
use std::fs;
use std::io::{self, Write};
use std::os::raw::c_int;
use std::os::unix::process::{CommandExt, ExitStatusExt};
use std::panic::{self, AssertUnwindSafe};
use std::path::{Path, PathBuf};
use std::process::{self, Command};
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::mpsc::{self, RecvError, RecvTimeoutError, TryRecvError};
use std::sync::{Arc, Condvar, Mutex};
use std::thread;
use std::time::{Duration, Instant};

use tarnel::{
    Connection, Error, Handle, Request, Response, Service, MAX_PAYLOAD_SIZE, RESPONSE_SIZE,
};

const CONTROL: &str = "/dev/tarnel-control";

fn driver() -> bool {
    Path::new(CONTROL).exists()
}

// --- messages as the device echoes them, laid out by hand -----------------------

fn put32(bytes: &mut Vec<u8>, value: u32) {
    bytes.extend_from_slice(&value.to_le_bytes());
}

/// The echo of a message: "ECHO", length, cmd_type, sequence, name[64], five
/// words, then at most 432 payload bytes.
fn echo(cmd_type: u32, sequence: u32, name: &str, words: [u32; 5], payload: &[u8]) -> Vec<u8> {
    let carried = payload.len().min(432);
    let mut bytes = b"ECHO".to_vec();
    put32(&mut bytes, 100 + carried as u32);
    put32(&mut bytes, cmd_type);
    put32(&mut bytes, sequence);
    let mut field = [0u8; 64];
    field[..name.len()].copy_from_slice(name.as_bytes());
    bytes.extend_from_slice(&field);
    for word in words {
        put32(&mut bytes, word);
    }
    bytes.extend_from_slice(&payload[..carried]);
    bytes
}

fn pattern(size: usize, seed: u8) -> Vec<u8> {
    (0..size)
        .map(|i| seed.wrapping_add((i * 7) as u8))
        .collect()
}

// --- the device's set-up: a rules file for the emulator, commands for the driver ---

#[derive(Clone, Copy, PartialEq)]
enum Setup {
    /// Requests are echoed, registrations are not.
    Plain,
    /// Registrations are echoed too.
    EchoRegistrations,
    /// The first write fails with EIO, and on the emulator every request
    /// (on the driver the test asks for each further failure).
    FailWrites,
    /// The open fails with ENOENT (the emulator only).
    FailOpen,
}

fn control(command: &str) {
    let mut node = fs::OpenOptions::new()
        .write(true)
        .open(CONTROL)
        .expect(CONTROL);
    node.write_all(command.as_bytes())
        .unwrap_or_else(|e| panic!("{command}: {e}"));
}

fn open_with<F>(setup: Setup, handler: F) -> Result<Connection, Error>
where
    F: FnMut(&Response<'_>) + Send + 'static,
{
    if driver() {
        let connection = Connection::open(handler)?;
        match setup {
            Setup::Plain => {}
            Setup::EchoRegistrations => control("echo last all"),
            Setup::FailWrites => control("fail-write last 5 1"),
            Setup::FailOpen => unreachable!("the driver's open does not fail on request"),
        }
        return Ok(connection);
    }
    let rules = match setup {
        Setup::Plain => "",
        Setup::EchoRegistrations => "* register echo\n",
        Setup::FailWrites => "* register fail EIO times=1\n* * fail EIO\n",
        Setup::FailOpen => "* open fail ENOENT\n",
    };
    let path = env::temp_dir().join(format!("tarnel-rust-rules-{}", process::id()));
    fs::write(&path, rules).unwrap();
    env::set_var("TARNEL_EMULATOR_RULES", &path);
    let result = Connection::open(handler);
    env::remove_var("TARNEL_EMULATOR_RULES");
    fs::remove_file(&path).unwrap();
    result
}

// --- responses as the handler saw them -------------------------------------------

#[derive(Default)]
struct Seen {
    responses: Vec<Vec<u8>>,
    addresses: Vec<usize>,
}

#[derive(Clone, Default)]
struct Recorder(Arc<(Mutex<Seen>, Condvar)>);

impl Recorder {
    fn handler(&self) -> impl FnMut(&Response<'_>) + Send + 'static {
        let shared = Arc::clone(&self.0);
        move |response| {
            let mut seen = shared.0.lock().unwrap();
            seen.responses.push(response.to_vec());
            seen.addresses.push(response.as_ptr() as usize);
            shared.1.notify_all();
        }
    }

    /// The first `count` responses, within 5 s.
    fn wait_for(&self, count: usize) -> Vec<Vec<u8>> {
        let (seen, changed) = &*self.0;
        let (seen, _) = changed
            .wait_timeout_while(seen.lock().unwrap(), Duration::from_secs(5), |s| {
                s.responses.len() < count
            })
            .unwrap();
        assert!(
            seen.responses.len() >= count,
            "{} of {count} responses",
            seen.responses.len()
        );
        seen.responses.clone()
    }

    fn count(&self) -> usize {
        self.0 .0.lock().unwrap().responses.len()
    }
}

/// The length field of an echo: how much of the buffer it filled.
fn filled(response: &[u8]) -> &[u8] {
    let length = u32::from_le_bytes(response[4..8].try_into().unwrap()) as usize;
    &response[..length.min(response.len())]
}

/// Registers with ZAL and sends it `count` requests without payload.
fn send_empty_requests(connection: &Connection, count: u32) {
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    for i in 0..count {
        connection
            .send_request(zal, &Request::new([i; 3], 1, &[]))
            .unwrap();
    }
}

/// Sends ZAL (through `zal`) a request of words `[n; 3]` and command `n`, and
/// checks that its echo, the connection's message `sequence` on the device,
/// is the recorder's response `index`.
fn echoed(
    connection: &Connection,
    zal: Handle,
    recorder: &Recorder,
    n: u32,
    sequence: u32,
    index: usize,
) {
    connection
        .send_request(zal, &Request::new([n; 3], n, &[]))
        .unwrap();
    assert_eq!(
        echo(2, sequence, "ZAL", [n, n, n, n, 0], &[]),
        filled(&recorder.wait_for(index + 1)[index])
    );
}

// --- the library's log lines, which Debian's liblog writes to standard error ------

extern "C" {
    fn dup(fd: c_int) -> c_int;
    fn dup2(from: c_int, to: c_int) -> c_int;
    fn close(fd: c_int) -> c_int;
}

/// Standard error into a file while it lives.
struct Stderr {
    path: PathBuf,
    saved: c_int,
}

impl Stderr {
    fn capture() -> Stderr {
        use std::os::unix::io::AsRawFd;
        let path = env::temp_dir().join(format!("tarnel-rust-stderr-{}", process::id()));
        let file = fs::File::create(&path).unwrap();
        // SAFETY: plain descriptor calls on descriptors this process owns.
        let saved = unsafe { dup(2) };
        assert!(saved >= 0 && unsafe { dup2(file.as_raw_fd(), 2) } == 2);
        Stderr { path, saved }
    }

    /// Every line written so far.
    fn lines(&self) -> Vec<String> {
        let text = fs::read_to_string(&self.path).unwrap();
        text.lines().map(str::to_string).collect()
    }

    /// The messages of the library's lines ("tarnel_init: ...").
    fn library_lines(&self) -> Vec<String> {
        let text = fs::read_to_string(&self.path).unwrap();
        text.lines()
            .filter(|line| line.starts_with("tarnel "))
            .filter_map(|line| line.find(" tarnel_").map(|at| line[at + 1..].to_string()))
            .collect()
    }
}

impl Drop for Stderr {
    fn drop(&mut self) {
        // SAFETY: as in capture().
        unsafe {
            dup2(self.saved, 2);
            close(self.saved);
        }
        if thread::panicking() {
            eprint!("{}", fs::read_to_string(&self.path).unwrap_or_default());
        }
        let _ = fs::remove_file(&self.path);
    }
}

// --- the cases ----------------------------------------------------------------------

/// Registrations and requests reach the device byte for byte as the C tests
/// frame them, with payloads built on the stack and on the heap; every
/// response is the library's one 532-byte buffer.
fn wire_bytes_of_registrations_and_requests() {
    let recorder = Recorder::default();
    let connection = open_with(Setup::EchoRegistrations, recorder.handler()).unwrap();
    let zal = connection.register(Service::Zal, 0x01020304, 0x7f).unwrap();
    let qen = connection.register(Service::Qen, 7, 255).unwrap();
    assert_eq!((0, 1), (zal.id(), qen.id()));
    let mut expected = vec![
        echo(1, 1, "ZAL", [0x01020304, 0x7f, 0, 0, 0], &[]),
        echo(1, 2, "QEN", [7, 255, 0, 0, 0], &[]),
    ];
    let sizes = [0, 2, 432, 512, 513, 4096, MAX_PAYLOAD_SIZE];
    for (i, size) in sizes.into_iter().enumerate() {
        let (handle, name) = if i % 2 == 0 {
            (zal, "ZAL")
        } else {
            (qen, "QEN")
        };
        let payload = pattern(size, i as u8);
        let words = [0x11111111 * i as u32, 0xffffffff, i as u32];
        connection
            .send_request(
                handle,
                &Request::new(words, 0xdeadbe00 + i as u32, &payload),
            )
            .unwrap();
        let fields = [
            words[0],
            words[1],
            words[2],
            0xdeadbe00 + i as u32,
            size as u32,
        ];
        expected.push(echo(2, 3 + i as u32, name, fields, &payload));
    }
    let responses = recorder.wait_for(expected.len());
    drop(connection);
    assert_eq!(expected.len(), responses.len());
    for (response, expected) in responses.iter().zip(&expected) {
        assert_eq!(RESPONSE_SIZE, response.len());
        assert_eq!(expected.as_slice(), filled(response));
    }
    // Safe code reads the whole buffer: behind the first, short, response it
    // holds zeros, not earlier heap bytes (valgrind tells uninitialised ones).
    let behind = &responses[0][filled(&responses[0]).len()..];
    assert!(behind.iter().all(|&byte| byte == 0), "{behind:x?}");
    let addresses = recorder.0 .0.lock().unwrap().addresses.clone();
    assert!(
        addresses.iter().all(|&a| a == addresses[0]),
        "one buffer: {addresses:x?}"
    );
}

/// Every failure a device gives, and the crate's own refusals, which do not
/// call the library (it logs every call it refuses).
fn failures_map_to_errors() {
    let probe = Arc::new(());
    if driver() {
        println!("    skipped on the driver: a failing open (the emulator's rules only)");
    } else {
        let held = Arc::clone(&probe);
        let log = Stderr::capture();
        let error = open_with(Setup::FailOpen, move |_| {
            let _ = &held;
        })
        .unwrap_err();
        assert_eq!(
            vec!["tarnel_init: open() failed: 2".to_string()],
            log.library_lines()
        );
        drop(log);
        assert_eq!(Error::Errno(2), error);
        assert_eq!(io::ErrorKind::NotFound, io::Error::from(error).kind());
        assert_eq!(
            1,
            Arc::strong_count(&probe),
            "a failed open drops the handler"
        );
    }

    let connection = open_with(Setup::FailWrites, |_| {}).unwrap();
    let log = Stderr::capture();
    assert_eq!(
        Err(Error::DeviceWrite),
        connection.register(Service::Qen, 1, 2)
    );
    let qen = connection.register(Service::Qen, 1, 2).unwrap();
    if driver() {
        control("fail-write last 5 1");
    }
    let request = Request::new([1, 2, 3], 0xff, &[1]);
    assert_eq!(
        Err(Error::DeviceWrite),
        connection.send_request(qen, &request)
    );
    assert_eq!(
        vec![
            "tarnel_register: Failed to register service QEN; error: 5".to_string(),
            "tarnel_send_request: Failed to send command 0xff; error: 5".to_string(),
        ],
        log.library_lines()
    );
    drop(log);
    drop(connection);

    let recorder = Recorder::default();
    let connection = open_with(Setup::Plain, recorder.handler()).unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    let log = Stderr::capture();
    let oversize = vec![0u8; MAX_PAYLOAD_SIZE + 1];
    assert_eq!(
        Err(Error::PayloadTooLarge {
            size: MAX_PAYLOAD_SIZE + 1
        }),
        connection.send_request(zal, &Request::new([0; 3], 1, &oversize))
    );
    let held = Arc::clone(&probe);
    assert_eq!(
        Error::AlreadyOpen,
        Connection::open(move |_| {
            let _ = &held;
        })
        .unwrap_err()
    );
    assert_eq!(
        1,
        Arc::strong_count(&probe),
        "a refused open drops the handler"
    );
    assert_eq!(
        Vec::<String>::new(),
        log.library_lines(),
        "the library was called"
    );
    drop(log);
    // Nothing reached the device: the next request is its second message.
    connection
        .send_request(zal, &Request::new([9, 9, 9], 2, &[]))
        .unwrap();
    assert_eq!(
        echo(2, 2, "ZAL", [9, 9, 9, 2, 0], &[]),
        filled(&recorder.wait_for(1)[0])
    );
    drop(connection);

    // A connection of the C interface: the library itself refuses, and says so.
    extern "C" fn ignore(_: *mut std::ffi::c_void) {}
    extern "C" {
        fn tarnel_init(callback: extern "C" fn(*mut std::ffi::c_void)) -> c_int;
        fn tarnel_deinit();
    }
    // SAFETY: the C interface's own calls, with a handler that does nothing.
    assert_eq!(0, unsafe { tarnel_init(ignore) });
    let log = Stderr::capture();
    assert_eq!(Error::Errno(22), Connection::open(|_| {}).unwrap_err());
    assert_eq!(
        vec!["tarnel_init: tarnel has already been initialized".to_string()],
        log.library_lines()
    );
    drop(log);
    // SAFETY: ends the connection opened above.
    unsafe { tarnel_deinit() };
}

/// A request needs no registration, and a service may be named by its id:
/// the library decides which ids it knows. Calls inside `catch_unwind` need
/// no `AssertUnwindSafe`.
fn requests_need_no_registration_and_take_raw_ids() {
    let recorder = Recorder::default();
    let connection = open_with(Setup::EchoRegistrations, recorder.handler()).unwrap();
    connection
        .send_request(Service::Qen, &Request::new([5; 3], 5, &[]))
        .unwrap();
    assert_eq!(
        echo(2, 1, "QEN", [5, 5, 5, 5, 0], &[]),
        filled(&recorder.wait_for(1)[0])
    );
    let zal = panic::catch_unwind(|| connection.register(Service::Id(0), 3, 4))
        .unwrap()
        .unwrap();
    assert_eq!(Handle::from(Service::Zal), zal);
    assert_eq!(
        echo(1, 2, "ZAL", [3, 4, 0, 0, 0], &[]),
        filled(&recorder.wait_for(2)[1])
    );
    connection
        .send_request(Service::Id(1), &Request::new([6; 3], 6, &[]))
        .unwrap();
    assert_eq!(
        echo(2, 3, "QEN", [6, 6, 6, 6, 0], &[]),
        filled(&recorder.wait_for(3)[2])
    );

    let log = Stderr::capture();
    assert_eq!(
        Err(Error::Errno(22)),
        connection.send_request(Service::Id(2), &Request::new([0; 3], 1, &[]))
    );
    assert_eq!(
        Err(Error::Errno(22)),
        connection.register(Service::Id(-1), 0, 0).map(drop)
    );
    assert_eq!(
        vec![
            "tarnel_get_name: Invalid service 2".to_string(),
            "tarnel_send_request: Could not get service name".to_string(),
            "tarnel_get_name: Invalid service -1".to_string(),
            "tarnel_register: Could not get service name".to_string(),
        ],
        log.library_lines()
    );
    drop(log);
    assert_eq!(
        (Some("QEN"), None),
        (Service::Id(1).name(), Service::Id(2).name())
    );
}

/// The crate's receiver: its handler never waits for room, so a consumer that
/// sends requests while it takes none keeps sending; the responses that found
/// the queue full are counted and the first drop logged, once; the receiver
/// says when the connection has ended, waking one that waits.
fn the_receiver_takes_responses_while_the_consumer_sends() {
    let log = Stderr::capture();
    let (connection, responses) = Connection::open_receiver(4).unwrap();
    let connection = Arc::new(connection);
    let responses = Arc::new(responses);
    // 64 requests, none taken: a handler waiting for room would hold the
    // library's lock, and the fifth send would wait for it for ever.
    let (sent, all_sent) = mpsc::channel();
    let sender = Arc::clone(&connection);
    thread::spawn(move || {
        send_empty_requests(&sender, 64);
        sent.send(()).unwrap();
    });
    all_sent
        .recv_timeout(Duration::from_secs(5))
        .expect("the requests waited for the handler");
    let started = Instant::now();
    while responses.dropped() < 60 {
        assert!(
            started.elapsed() < Duration::from_secs(5),
            "{} dropped of 60",
            responses.dropped()
        );
        thread::sleep(Duration::from_millis(5));
    }
    // The first four in order, the rest counted.
    let queued: Vec<Vec<u8>> = responses
        .try_iter()
        .map(|r| filled(&r[..]).to_vec())
        .collect();
    let expected: Vec<Vec<u8>> = (0..4u32)
        .map(|i| echo(2, 2 + i, "ZAL", [i, i, i, 1, 0], &[]))
        .collect();
    assert_eq!(expected, queued);
    assert_eq!(Err(TryRecvError::Empty), responses.try_recv().map(drop));
    assert_eq!(
        Err(RecvTimeoutError::Timeout),
        responses.recv_timeout(Duration::from_millis(50)).map(drop)
    );
    // Sending and receiving in turn: every response arrives.
    let zal = Handle::from(Service::Zal);
    for n in 0..16u32 {
        connection
            .send_request(zal, &Request::new([n; 3], n, &[]))
            .unwrap();
        let response = responses.recv_timeout(Duration::from_secs(5)).unwrap();
        assert_eq!(
            echo(2, 66 + n, "ZAL", [n, n, n, n, 0], &[]),
            filled(&response[..])
        );
    }
    assert_eq!(60, responses.dropped());
    let full: Vec<String> = log
        .lines()
        .into_iter()
        .filter(|line| line.starts_with("tarnel: "))
        .collect();
    drop(log);
    assert_eq!(
        vec![
            "tarnel: the response queue is full (4 responses): dropping responses \
              (Receiver::dropped counts them)"
                .to_string()
        ],
        full
    );

    // The end: a waiting recv wakes, and every form says so.
    let waiting = Arc::clone(&responses);
    let (woke, woken) = mpsc::channel();
    thread::spawn(move || woke.send(waiting.recv().map(drop)).unwrap());
    thread::sleep(Duration::from_millis(50));
    drop(Arc::try_unwrap(connection).expect("the sender's clone is gone"));
    assert_eq!(
        Ok(Err(RecvError)),
        woken.recv_timeout(Duration::from_secs(5))
    );
    assert_eq!(
        Err(TryRecvError::Disconnected),
        responses.try_recv().map(drop)
    );
    assert_eq!(
        Err(RecvTimeoutError::Disconnected),
        responses.recv_timeout(Duration::from_secs(1)).map(drop)
    );
}

/// Calls from inside the handler fail at once with CalledFromHandler, and the
/// connection goes on.
fn calls_from_the_handler_fail() {
    type Shared = Arc<Mutex<Option<(Arc<Connection>, Handle)>>>;
    let shared: Shared = Arc::default();
    let results = Arc::new(Mutex::new(Vec::new()));
    let recorder = Recorder::default();
    let (inner, outcome) = (Arc::clone(&shared), Arc::clone(&results));
    let mut record = recorder.handler();
    let connection = open_with(Setup::Plain, move |response| {
        if let Some((connection, zal)) = inner.lock().unwrap().clone() {
            if outcome.lock().unwrap().is_empty() {
                let registered = connection.register(Service::Zal, 0, 0).map(drop);
                let sent = connection.send_request(zal, &Request::new([0; 3], 3, &[]));
                let opened = Connection::open(|_| {}).map(drop);
                outcome.lock().unwrap().extend([registered, sent, opened]);
            }
        }
        record(response);
    })
    .map(Arc::new)
    .unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    *shared.lock().unwrap() = Some((Arc::clone(&connection), zal));
    let log = Stderr::capture();
    connection
        .send_request(zal, &Request::new([1, 1, 1], 1, &[]))
        .unwrap();
    recorder.wait_for(1);
    // The connection goes on: the next response reaches the handler too.
    connection
        .send_request(zal, &Request::new([2, 2, 2], 1, &[]))
        .unwrap();
    recorder.wait_for(2);
    let lines = log.library_lines();
    drop(log);
    let calls = results.lock().unwrap().clone();
    assert_eq!(vec![Err(Error::CalledFromHandler); 3], calls);
    // The library refused the two calls that reached it; the crate, the open.
    assert_eq!(
        vec![
            "tarnel_register: called from the response handler".to_string(),
            "tarnel_send_request: called from the response handler".to_string(),
        ],
        lines
    );
    shared.lock().unwrap().take();
    assert_eq!(1, Arc::strong_count(&connection));
}

#[derive(Clone, Copy, Debug, PartialEq)]
enum Event {
    CallStarted,
    CallEnded,
    HandlerFreed,
    DropReturned,
}

struct FreedProbe(Arc<Mutex<Vec<Event>>>);
impl Drop for FreedProbe {
    fn drop(&mut self) {
        self.0.lock().unwrap().push(Event::HandlerFreed);
    }
}

/// A drop on another thread while the handler runs waits for the call, ends
/// the connection, and only then frees the handler; no call follows.
fn drop_on_another_thread_waits_then_frees() {
    let events = Arc::new(Mutex::new(Vec::new()));
    let probe = FreedProbe(Arc::clone(&events));
    let log = Arc::clone(&events);
    let connection = open_with(Setup::Plain, move |_| {
        let _ = &probe;
        log.lock().unwrap().push(Event::CallStarted);
        thread::sleep(Duration::from_millis(300));
        log.lock().unwrap().push(Event::CallEnded);
    })
    .unwrap();
    send_empty_requests(&connection, 3);
    let started = Instant::now();
    while !events.lock().unwrap().contains(&Event::CallStarted) {
        assert!(
            started.elapsed() < Duration::from_secs(5),
            "no handler call"
        );
        thread::sleep(Duration::from_millis(1));
    }
    let log = Arc::clone(&events);
    thread::spawn(move || {
        drop(connection);
        log.lock().unwrap().push(Event::DropReturned);
    })
    .join()
    .unwrap();
    thread::sleep(Duration::from_millis(400));
    let events = events.lock().unwrap().clone();
    let freed = events
        .iter()
        .position(|e| *e == Event::HandlerFreed)
        .expect("freed");
    assert_eq!(
        Some(&Event::CallEnded),
        events[..freed].last(),
        "{events:?}"
    );
    assert_eq!(
        vec![Event::HandlerFreed, Event::DropReturned],
        events[freed..],
        "{events:?}"
    );
}

/// The handler lives exactly as long as its connection; a new connection
/// gets a new handler, and the old one no call.
fn the_handler_lives_as_long_as_its_connection() {
    let probe = Arc::new(());
    let first = Recorder::default();
    let held = Arc::clone(&probe);
    let mut record = first.handler();
    let connection = open_with(Setup::Plain, move |response| {
        let _ = &held;
        record(response);
    })
    .unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    connection
        .send_request(zal, &Request::new([1; 3], 1, &[]))
        .unwrap();
    first.wait_for(1);
    assert_eq!(2, Arc::strong_count(&probe));
    drop(connection);
    assert_eq!(1, Arc::strong_count(&probe), "the drop frees the handler");

    let second = Recorder::default();
    let connection = open_with(Setup::Plain, second.handler()).unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    echoed(&connection, zal, &second, 2, 2, 0);
    assert_eq!(1, first.count());
}

/// One connection shared by threads (Connection is Sync): every request
/// arrives once.
fn threads_share_one_connection() {
    let recorder = Recorder::default();
    let connection = Arc::new(open_with(Setup::Plain, recorder.handler()).unwrap());
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    let threads: Vec<_> = (0..4u32)
        .map(|t| {
            let connection = Arc::clone(&connection);
            thread::spawn(move || {
                for i in 0..25u32 {
                    let payload = [t as u8, i as u8];
                    connection
                        .send_request(zal, &Request::new([t, i, 0], 7, &payload))
                        .unwrap();
                }
            })
        })
        .collect();
    for thread in threads {
        thread.join().unwrap();
    }
    let mut seen: Vec<(u32, u32)> = recorder
        .wait_for(100)
        .iter()
        .map(|r| {
            let word = |at: usize| u32::from_le_bytes(r[at..at + 4].try_into().unwrap());
            (word(80), word(84))
        })
        .collect();
    seen.sort_unstable();
    let expected: Vec<(u32, u32)> = (0..4).flat_map(|t| (0..25).map(move |i| (t, i))).collect();
    assert_eq!(expected, seen);
}

/// Runs a child case; under an emulator of the CPU (qemu-user),
/// TARNEL_TEST_WRAPPER names it with its options, as the program cannot start
/// another of its architecture itself.
fn in_child(name: &str) -> process::Output {
    let exe = env::current_exe().unwrap();
    let wrapper = env::var("TARNEL_TEST_WRAPPER").unwrap_or_default();
    let mut words = wrapper.split_whitespace();
    let mut command = match words.next() {
        Some(program) => {
            let mut command = Command::new(program);
            command.args(words).arg(&exe).env_remove("LD_PRELOAD");
            command
        }
        None => Command::new(&exe),
    };
    let output = command.args(["--child", name]).output().unwrap();
    eprint!("{}", String::from_utf8_lossy(&output.stderr));
    output
}

/// Dropped inside its own handler, the connection ends there: the library's
/// connection is closed, the handler is freed once that call has returned and
/// is never called again, and a later open works.
fn dropped_in_its_handler_it_ends_there() {
    extern "C" {
        fn tarnel_register(service: i32, word: u32, byte: u8, handle: *mut i32) -> c_int;
        fn tarnel_send_request(service: i32, request: *const [u32; 5]) -> c_int;
    }
    let events = Arc::new(Mutex::new(Vec::new()));
    let probe = FreedProbe(Arc::clone(&events));
    let shared: Arc<Mutex<Option<Connection>>> = Arc::default();
    let opened_inside = Arc::new(Mutex::new(None));
    let (inner, log, opened) = (
        Arc::clone(&shared),
        Arc::clone(&events),
        Arc::clone(&opened_inside),
    );
    let connection = open_with(Setup::Plain, move |_| {
        let _ = &probe;
        log.lock().unwrap().push(Event::CallStarted);
        if let Some(connection) = inner.lock().unwrap().take() {
            drop(connection);
            *opened.lock().unwrap() = Some(Connection::open(|_| {}).map(drop));
        }
        log.lock().unwrap().push(Event::CallEnded);
    })
    .unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    let mut guard = shared.lock().unwrap();
    let connection = guard.insert(connection);
    // The response's handler call waits for the guard, not the other way.
    connection
        .send_request(zal, &Request::new([1; 3], 1, &[]))
        .unwrap();
    drop(guard);
    let started = Instant::now();
    while !events.lock().unwrap().contains(&Event::HandlerFreed) {
        assert!(started.elapsed() < Duration::from_secs(5), "not freed");
        thread::sleep(Duration::from_millis(5));
    }
    // The library's connection has ended: the C interface finds none.
    let mut handle = -1;
    // SAFETY: the C interface's own calls, with a header-only request.
    unsafe {
        assert_eq!(-22, tarnel_register(0, 0, 0, &mut handle));
        assert_eq!(-22, tarnel_send_request(0, &[2, 2, 2, 1, 0]));
    }
    thread::sleep(Duration::from_millis(300));
    assert_eq!(
        vec![Event::CallStarted, Event::CallEnded, Event::HandlerFreed],
        *events.lock().unwrap()
    );
    assert_eq!(
        Some(Err(Error::CalledFromHandler)),
        *opened_inside.lock().unwrap()
    );

    let recorder = Recorder::default();
    let connection = open_with(Setup::Plain, recorder.handler()).unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    echoed(&connection, zal, &recorder, 7, 2, 0);
}

extern "C" {
    fn fork() -> c_int;
    fn waitpid(pid: c_int, status: *mut c_int, options: c_int) -> c_int;
    fn kill(pid: c_int, signal: c_int) -> c_int;
    fn _exit(status: c_int) -> !;
}

/// The child's side: its own connection and its own responses; dropping the
/// parent's copy leaves its own open and calls no handler of the parent's.
fn forked_child_opens_its_own(inherited: Connection, recorder: &Recorder) {
    let own = Recorder::default();
    let mine = Connection::open(own.handler()).expect("the child's own connection");
    let zal = mine.register(Service::Zal, 0, 0).unwrap();
    echoed(&mine, zal, &own, 2, 2, 0);
    drop(inherited);
    echoed(&mine, zal, &own, 3, 3, 1);
    drop(mine);
    assert_eq!(1, recorder.count(), "the parent's handler was called");
}

/// The child of a fork has no connection: it opens its own, gets its own
/// responses, and dropping the parent's copy of the connection leaves its
/// own open; the parent's goes on.
fn a_forked_child_opens_its_own() {
    let recorder = Recorder::default();
    let connection = open_with(Setup::Plain, recorder.handler()).unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    connection
        .send_request(zal, &Request::new([1; 3], 1, &[]))
        .unwrap();
    recorder.wait_for(1);
    // Forked from a thread of its own: qemu-user cannot start a thread in a
    // child forked from the process's first thread.
    let pid = thread::scope(|scope| {
        scope
            .spawn(|| {
                // SAFETY: the child only runs this crate and the library on
                // this thread, then _exits.
                let pid = unsafe { fork() };
                assert!(pid >= 0, "fork: {}", io::Error::last_os_error());
                if pid == 0 {
                    // SAFETY: the child's copy of the parent's connection,
                    // which no other thread of the child reaches.
                    let inherited = unsafe { std::ptr::read(&connection) };
                    let child = panic::catch_unwind(AssertUnwindSafe(|| {
                        forked_child_opens_its_own(inherited, &recorder)
                    }));
                    // SAFETY: ends the child without running the parent's exit code.
                    unsafe { _exit(i32::from(child.is_err())) };
                }
                pid
            })
            .join()
            .unwrap()
    });
    let mut status = 0;
    let started = Instant::now();
    // SAFETY: waits for this process's own child.
    while unsafe { waitpid(pid, &mut status, 1) } == 0 {
        // Generous: under valgrind on a busy machine the child's start and
        // its exit-time leak check take seconds.
        if started.elapsed() > Duration::from_secs(60) {
            // SAFETY: as above.
            unsafe { kill(pid, 9) };
            panic!("the child hangs");
        }
        thread::sleep(Duration::from_millis(10));
    }
    assert_eq!(0, status, "the child's status");
    echoed(&connection, zal, &recorder, 4, 3, 1);
}

// --- a second copy of the crate in the process -----------------------------------

extern "C" {
    fn dlopen(path: *const std::os::raw::c_char, flags: c_int) -> *mut std::ffi::c_void;
    fn dlsym(
        handle: *mut std::ffi::c_void,
        name: *const std::os::raw::c_char,
    ) -> *mut std::ffi::c_void;
}

type CopyOpen = extern "C" fn(Option<extern "C" fn()>) -> c_int;
type CopyClose = extern "C" fn();
type CopyRegister = extern "C" fn() -> c_int;

/// The functions of the shared object with its own copy (tests/copy).
struct Copy {
    open: CopyOpen,
    close: CopyClose,
    register: CopyRegister,
}

/// Loads the shared object at TARNEL_COPY_LIB as Android loads libraries
/// (RTLD_LOCAL), or None where it was not built (the guests).
fn load_copy() -> Option<Copy> {
    let path = std::ffi::CString::new(env::var("TARNEL_COPY_LIB").ok()?).unwrap();
    // SAFETY: RTLD_NOW | RTLD_LOCAL; the symbols have the types of tests/copy.
    unsafe {
        let handle = dlopen(path.as_ptr(), 2);
        assert!(!handle.is_null(), "dlopen {path:?}");
        let symbol = |name: &[u8]| {
            let address = dlsym(handle, name.as_ptr().cast());
            assert!(!address.is_null(), "{:?}", String::from_utf8_lossy(name));
            address
        };
        Some(Copy {
            open: std::mem::transmute::<*mut std::ffi::c_void, CopyOpen>(symbol(
                b"tarnel_copy_open\0",
            )),
            close: std::mem::transmute::<*mut std::ffi::c_void, CopyClose>(symbol(
                b"tarnel_copy_close\0",
            )),
            register: std::mem::transmute::<*mut std::ffi::c_void, CopyRegister>(symbol(
                b"tarnel_copy_register\0",
            )),
        })
    }
}

/// What the copy's handler saw of this copy: (open here, register there).
static INSIDE_THE_COPY: Mutex<Vec<(Result<(), Error>, c_int)>> = Mutex::new(Vec::new());
static COPY_REGISTER: Mutex<Option<CopyRegister>> = Mutex::new(None);

extern "C" fn inside_the_copys_handler() {
    let opened = Connection::open(|_| {}).map(drop);
    let register = COPY_REGISTER.lock().unwrap().expect("loaded");
    INSIDE_THE_COPY.lock().unwrap().push((opened, register()));
}

/// Two copies of the crate in one process: a call from inside the handler is
/// refused whichever copy makes it, and the library keeps one connection
/// between them.
fn two_copies_of_the_crate_in_one_process() {
    let copy = match load_copy() {
        Some(copy) => copy,
        None => {
            skip("no TARNEL_COPY_LIB (rust/check builds it on the host)");
            return;
        }
    };
    *COPY_REGISTER.lock().unwrap() = Some(copy.register);
    let (open, register) = (copy.open, copy.register);
    let from_ours = Arc::new(Mutex::new(Vec::new()));
    let seen = Arc::clone(&from_ours);
    let recorder = Recorder::default();
    let mut record = recorder.handler();
    let connection = open_with(Setup::Plain, move |response| {
        seen.lock().unwrap().push((open(None), register()));
        record(response);
    })
    .unwrap();
    send_empty_requests(&connection, 1);
    recorder.wait_for(1);
    // Inside our handler the copy's open is the library's refusal; the copy
    // has no connection to register through.
    assert_eq!(vec![(-35, -22)], *from_ours.lock().unwrap());
    assert_eq!(-22, open(None), "the library's one connection is ours");
    drop(connection);

    let rules = env::temp_dir().join(format!("tarnel-rust-copy-rules-{}", process::id()));
    fs::write(&rules, "* register echo\n").unwrap();
    env::set_var("TARNEL_EMULATOR_RULES", &rules);
    let opened = open(Some(inside_the_copys_handler));
    env::remove_var("TARNEL_EMULATOR_RULES");
    fs::remove_file(&rules).unwrap();
    assert_eq!(0, opened);
    if driver() {
        control("echo last all");
    }
    assert_eq!(0, register());
    let started = Instant::now();
    while INSIDE_THE_COPY.lock().unwrap().is_empty() {
        assert!(
            started.elapsed() < Duration::from_secs(5),
            "no handler call"
        );
        thread::sleep(Duration::from_millis(5));
    }
    assert_eq!(
        vec![(Err(Error::CalledFromHandler), -35)],
        *INSIDE_THE_COPY.lock().unwrap()
    );
    assert_eq!(
        Err(Error::Errno(22)),
        Connection::open(|_| {}).map(drop),
        "the library's one connection is the copy's"
    );
    (copy.close)();
    let recorder = Recorder::default();
    let connection = open_with(Setup::Plain, recorder.handler()).unwrap();
    send_empty_requests(&connection, 1);
    recorder.wait_for(1);
}

/// A panic in the handler does not unwind into the library: the process
/// aborts after the panic message and a line of the crate's.
fn a_panic_in_the_handler_aborts() {
    let output = in_child("panic-in-handler");
    let stderr = String::from_utf8_lossy(&output.stderr);
    assert_eq!(Some(6), output.status.signal(), "{:?}", output.status); // SIGABRT
    assert!(stderr.contains("the handler fails here"), "{stderr}");
    assert!(
        stderr.contains("tarnel: the response handler panicked: aborting\n"),
        "{stderr}"
    );
    assert_eq!("", String::from_utf8_lossy(&output.stdout));
}

fn child_panic_in_handler() {
    let connection = open_with(Setup::Plain, |_| panic!("the handler fails here")).unwrap();
    let zal = connection.register(Service::Zal, 0, 0).unwrap();
    connection
        .send_request(zal, &Request::new([0; 3], 1, &[]))
        .unwrap();
    thread::sleep(Duration::from_secs(5));
    println!("still running");
}

type Case = (&'static str, fn());

const CASES: &[Case] = &[
    (
        "wire_bytes_of_registrations_and_requests",
        wire_bytes_of_registrations_and_requests,
    ),
    ("failures_map_to_errors", failures_map_to_errors),
    (
        "requests_need_no_registration_and_take_raw_ids",
        requests_need_no_registration_and_take_raw_ids,
    ),
    (
        "the_receiver_takes_responses_while_the_consumer_sends",
        the_receiver_takes_responses_while_the_consumer_sends,
    ),
    ("calls_from_the_handler_fail", calls_from_the_handler_fail),
    (
        "drop_on_another_thread_waits_then_frees",
        drop_on_another_thread_waits_then_frees,
    ),
    (
        "the_handler_lives_as_long_as_its_connection",
        the_handler_lives_as_long_as_its_connection,
    ),
    ("threads_share_one_connection", threads_share_one_connection),
    (
        "dropped_in_its_handler_it_ends_there",
        dropped_in_its_handler_it_ends_there,
    ),
    ("a_forked_child_opens_its_own", a_forked_child_opens_its_own),
    (
        "two_copies_of_the_crate_in_one_process",
        two_copies_of_the_crate_in_one_process,
    ),
    (
        "a_panic_in_the_handler_aborts",
        a_panic_in_the_handler_aborts,
    ),
];

/// Set by a case that cannot run here, so that it is counted as skipped, not
/// as passed.
static SKIPPED: AtomicBool = AtomicBool::new(false);

fn skip(reason: &str) {
    println!("    skipped: {reason}");
    SKIPPED.store(true, Ordering::SeqCst);
}

const CHILDREN: &[Case] = &[("panic-in-handler", child_panic_in_handler)];

fn main() {
    let args: Vec<String> = env::args().skip(1).collect();
    if let [flag, name] = args.as_slice() {
        if flag == "--child" {
            let (_, run) = CHILDREN
                .iter()
                .find(|(n, _)| n == name)
                .expect("a child case");
            run();
            return;
        }
    }
    // On the host the device is the emulator's, preloaded into this program.
    let preload = env::var("LD_PRELOAD").unwrap_or_default();
    if !driver() && !preload.contains("libtarnel-emulator") {
        let emulator = env!("TARNEL_EMULATOR_PATH");
        if !Path::new(emulator).exists() {
            eprintln!("device: no {emulator}: build the release preset first");
            process::exit(69);
        }
        let error = Command::new(env::current_exe().unwrap())
            .args(&args)
            .env("LD_PRELOAD", emulator)
            .exec();
        panic!("exec: {error}");
    }
    println!(
        "device: {}",
        if driver() {
            "the kernel driver"
        } else {
            "the emulator"
        }
    );

    let filters: Vec<&String> = args.iter().filter(|a| !a.starts_with('-')).collect();
    let (mut passed, mut failed, mut skipped) = (0, 0, 0);
    for (name, run) in CASES {
        if !filters.is_empty() && !filters.iter().any(|f| name.contains(f.as_str())) {
            continue;
        }
        println!("test {name} ...");
        let started = Instant::now();
        SKIPPED.store(false, Ordering::SeqCst);
        let ran = panic::catch_unwind(AssertUnwindSafe(run)).is_ok();
        if ran && SKIPPED.load(Ordering::SeqCst) {
            skipped += 1;
            println!("test {name} ... ignored");
        } else if ran {
            passed += 1;
            println!("test {name} ... ok ({} ms)", started.elapsed().as_millis());
        } else {
            failed += 1;
            println!("test {name} ... FAILED");
        }
    }
    // The summary line of Rust's own harness, which scripts/test counts.
    let result = if failed == 0 { "ok" } else { "FAILED" };
    println!("test result: {result}. {passed} passed; {failed} failed; {skipped} ignored");
    process::exit(if failed == 0 && passed > 0 { 0 } else { 1 });
}
