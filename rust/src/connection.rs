// SPDX-License-Identifier: Apache-2.0
//! The process's one connection, its response handler and the responses.

use std::cell::UnsafeCell;
use std::ffi::c_void;
use std::fmt;
use std::io::Write;
use std::ops::Deref;
use std::panic::{self, AssertUnwindSafe};
use std::ptr::{self, NonNull};
use std::sync::atomic::{AtomicBool, AtomicPtr, AtomicUsize, Ordering};

use crate::error::Error;
use crate::ffi;
use crate::process::{self, this_thread};
use crate::request::Request;

/// The response handler as it is stored.
type Handler = Box<dyn FnMut(&Response<'_>) + Send>;

/// A connection's state, shared by the `Connection` and the trampoline.
struct Shared {
    /// The thread inside the handler call ([`this_thread`]), or 0. Kept here,
    /// not in a thread-local, so that it belongs to the connection: only the
    /// calling thread stores its own value, and clears it before the call
    /// ends. [`ABANDONED`] in a forked child whose parent was in a call.
    running: AtomicUsize,
    /// Set when the connection is dropped inside this handler's call: the
    /// trampoline frees the handler once the call has returned.
    ended_in_call: AtomicBool,
    /// Reached only by the trampoline during a call, and by the last owner.
    handler: UnsafeCell<Handler>,
}

/// `running` in a forked child for a call that was under way on a thread of
/// the parent: no thread of the child ends it, so its handler is never freed.
const ABANDONED: usize = usize::MAX;

/// The open connection's state; null while no connection of this copy of the
/// crate is open. Taking it is what makes a connection the process's one. It
/// names a state only while that state is alive and not being freed.
static SLOT: AtomicPtr<Shared> = AtomicPtr::new(ptr::null_mut());

/// The thread inside a call of this copy's trampoline, or 0: for `open`,
/// which finds the slot taken and must not read a state that another thread
/// may be freeing. It is this copy's because the trampoline and the slot are.
static TRAMPOLINE_THREAD: AtomicUsize = AtomicUsize::new(0);

fn in_trampoline() -> bool {
    TRAMPOLINE_THREAD.load(Ordering::Relaxed) == this_thread()
}

/// Frees a state that no thread reaches any more.
///
/// # Safety
/// `shared` came from `Box::into_raw` and has no other user.
unsafe fn free(shared: *mut Shared) {
    drop(unsafe { Box::from_raw(shared) });
}

/// In the child of a fork: the library there has no connection, so neither
/// has this crate; an inherited `Connection` is told apart by its state no
/// longer being the slot's. A handler call under way on a thread the child
/// lacks is marked abandoned. Only atomics, in a child with one thread.
extern "C" fn forked_child() {
    let me = this_thread();
    if TRAMPOLINE_THREAD.load(Ordering::Relaxed) != me {
        TRAMPOLINE_THREAD.store(0, Ordering::Relaxed);
    }
    let shared = SLOT.swap(ptr::null_mut(), Ordering::AcqRel);
    if !shared.is_null() {
        // SAFETY: the slot names a live state, and no other thread runs here.
        let state = unsafe { &*shared };
        let running = state.running.load(Ordering::Relaxed);
        if running != 0 && running != me {
            state.running.store(ABANDONED, Ordering::Relaxed);
        }
    }
}

/// One response: the library's whole 532-byte buffer, lent for the handler
/// call only.
///
/// The library does not say how many bytes arrived (the response's own layout
/// tells it); the bytes behind a short response are left from earlier ones,
/// zeros where none reached.
/// The buffer is the same on every call of one connection.
///
/// A `Response` cannot be kept past its call: the handler is `'static`, and
/// the response's lifetime is one it cannot name. Copy what is needed:
///
/// ```compile_fail,E0521
/// // error: borrowed data escapes outside of closure
/// let mut kept: Option<&[u8]> = None;
/// let connection = tarnel::Connection::open(move |response: &tarnel::Response| {
///     kept = Some(response.as_bytes());
/// });
/// ```
///
/// Nor through a thread-local or a static, whose type must name `'static`:
///
/// ```compile_fail,E0521
/// use std::cell::RefCell;
/// use std::sync::Mutex;
/// thread_local!(static KEPT: RefCell<Option<&'static [u8]>> = const { RefCell::new(None) });
/// static ESCAPED: Mutex<Option<&'static [u8]>> = Mutex::new(None);
/// let connection = tarnel::Connection::open(|response: &tarnel::Response| {
///     KEPT.with(|kept| *kept.borrow_mut() = Some(response.as_bytes()));
///     *ESCAPED.lock().unwrap() = Some(&response[..]);
/// });
/// ```
///
/// The bytes copied out instead:
///
/// ```
/// use std::sync::{Arc, Mutex};
/// # fn main() -> Result<(), tarnel::Error> {
/// let kept: Arc<Mutex<Vec<Vec<u8>>>> = Arc::default();
/// let keep = Arc::clone(&kept);
/// let connection = tarnel::Connection::open(move |response: &tarnel::Response| {
///     keep.lock().unwrap().push(response.to_vec());
/// })?;
/// connection.send_request(tarnel::Service::Zal, &tarnel::Request::new([0; 3], 1, &[]))?;
/// # let started = std::time::Instant::now();
/// # while kept.lock().unwrap().is_empty() && started.elapsed().as_secs() < 5 {
/// #     std::thread::sleep(std::time::Duration::from_millis(5));
/// # }
/// drop(connection); // the handler is freed: `kept` alone holds the copies
/// assert_eq!(tarnel::RESPONSE_SIZE, kept.lock().unwrap()[0].len());
/// # Ok(())
/// # }
/// ```
pub struct Response<'a> {
    bytes: &'a [u8; ffi::RESPONSE_BUF_SIZE],
}

impl<'a> Response<'a> {
    /// The whole buffer, [`RESPONSE_SIZE`](crate::RESPONSE_SIZE) bytes.
    #[must_use]
    pub fn as_bytes(&self) -> &'a [u8; ffi::RESPONSE_BUF_SIZE] {
        self.bytes
    }
}

impl Deref for Response<'_> {
    type Target = [u8];
    fn deref(&self) -> &[u8] {
        self.bytes
    }
}

impl AsRef<[u8]> for Response<'_> {
    fn as_ref(&self) -> &[u8] {
        self.bytes
    }
}

impl fmt::Debug for Response<'_> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Response")
            .field("address", &self.bytes.as_ptr())
            .finish_non_exhaustive()
    }
}

/// A service of the device: one of those the crate names, or any other by
/// its id.
///
/// [`Service::Id`] reaches a service that this crate does not name, for one
/// added to the library's table later: the library decides whether it knows
/// the id (an unknown one is [`Error::Errno`]`(EINVAL)`). A service compares
/// by its id, so `Service::Id(0) == Service::Zal`. More services may be named
/// in a later version, hence `#[non_exhaustive]`.
#[derive(Clone, Copy, Debug)]
#[non_exhaustive]
pub enum Service {
    /// Service 0, "ZAL".
    Zal,
    /// Service 1, "QEN".
    Qen,
    /// A service by its id, as `tarnel_register` and `tarnel_send_request`
    /// take it.
    Id(i32),
}

impl Service {
    /// The service's id (`TARNEL_SERVICE_ZAL`, `TARNEL_SERVICE_QEN`, or that
    /// of [`Service::Id`]).
    #[must_use]
    pub fn id(self) -> i32 {
        match self {
            Service::Zal => 0,
            Service::Qen => 1,
            Service::Id(id) => id,
        }
    }

    /// The service's name, as the device knows it, for the services this
    /// crate names (by their id, whichever form).
    #[must_use]
    pub fn name(self) -> Option<&'static str> {
        match self.id() {
            0 => Some("ZAL"),
            1 => Some("QEN"),
            _ => None,
        }
    }
}

impl PartialEq for Service {
    fn eq(&self, other: &Service) -> bool {
        self.id() == other.id()
    }
}

impl Eq for Service {}

impl std::hash::Hash for Service {
    fn hash<H: std::hash::Hasher>(&self, state: &mut H) {
        self.id().hash(state);
    }
}

/// Where requests go: a service's handle, as registering gives it, or a
/// service itself (`Service::Qen.into()`), since the library sends to a
/// service whether or not the process registered with it.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub struct Handle(i32);

impl Handle {
    /// The handle's value (the service's id).
    #[must_use]
    pub fn id(self) -> i32 {
        self.0
    }
}

impl From<Service> for Handle {
    fn from(service: Service) -> Handle {
        Handle(service.id())
    }
}

/// The process's connection to `/dev/tarnel`, owning its response handler.
///
/// [`open`](Connection::open) makes it; dropping it ends it. There is one per
/// process. Calls may be made from any thread.
///
/// # Threads
///
/// `Connection` is `Send`: it may be dropped on any thread, and the library's
/// calls may be made from any thread; the handler it owns is `Send`, so it may
/// be freed there too. It is `Sync`: its methods take `&self`, and the library
/// serialises its calls under its own lock, so several threads may register
/// and send at once through one shared reference (`Arc<Connection>`).
///
/// It is `UnwindSafe` and `RefUnwindSafe`: its methods change no state of
/// the crate that a panic could leave half-changed (the library's calls are
/// whole or not made), so `catch_unwind(|| connection.register(..))` is
/// fine.
///
/// A `Connection` that is not kept ends at once; the compiler says so:
///
/// ```compile_fail
/// #![deny(unused_must_use)]
/// # fn main() -> Result<(), tarnel::Error> {
/// tarnel::Connection::open(|_| {})?; // opened and closed on one line
/// # Ok(())
/// # }
/// ```
#[must_use = "dropping the Connection ends it: keep it while responses are wanted"]
pub struct Connection {
    shared: NonNull<Shared>,
}

// SAFETY: see the type's documentation. The handler is only called by the
// trampoline (on the response thread, under the library's lock, one call at
// a time) and freed by its last owner once nothing calls it; the other
// fields are atomics.
unsafe impl Send for Connection {}
// SAFETY: &self methods only call the library, which is thread-safe; the
// handler is never reached through &Connection.
unsafe impl Sync for Connection {}
// No `&self` method reaches the handler or changes the state: a panic during
// one cannot leave the connection broken (one in the handler aborts).
impl std::panic::UnwindSafe for Connection {}
impl std::panic::RefUnwindSafe for Connection {}

impl Connection {
    /// Opens the connection: stores `handler` and calls `tarnel_init`.
    ///
    /// The handler runs on the library's response thread, once per response,
    /// in order, until the connection is dropped; it may be called before
    /// `open` has returned. It runs with the library's lock held: every call
    /// of the library on another thread waits until it returns, and calls
    /// made from inside it fail with [`Error::CalledFromHandler`]. Copy what
    /// is needed and return.
    ///
    /// A panic in the handler does not unwind into the library: the message
    /// is printed, a line says so, and the process aborts.
    ///
    /// # Errors
    ///
    /// [`Error::AlreadyOpen`] when a connection of this crate is open (the
    /// library is not called), [`Error::CalledFromHandler`] from inside the
    /// handler, and every failure of `tarnel_init`: [`Error::Errno`]
    /// (`ENOENT` without a device, `EINVAL` when a connection was opened
    /// through the C interface or by another copy of this crate) and
    /// [`Error::ThreadStart`]. The handler is dropped on failure, never
    /// having been called.
    ///
    /// After a connection was dropped inside its own handler, `open` works:
    /// the drop ended the library's connection there.
    ///
    /// The handler must be `Send`, as it runs on another thread:
    ///
    /// ```compile_fail,E0277
    /// // error: `Rc<Cell<i32>>` cannot be sent between threads safely
    /// use std::{cell::Cell, rc::Rc};
    /// let count = Rc::new(Cell::new(0));
    /// let seen = Rc::clone(&count);
    /// let connection = tarnel::Connection::open(move |_: &tarnel::Response| seen.set(seen.get() + 1));
    /// ```
    ///
    /// The same with types that may be shared between threads:
    ///
    /// ```
    /// use std::sync::{atomic::{AtomicUsize, Ordering}, Arc};
    /// # fn main() -> Result<(), tarnel::Error> {
    /// let count = Arc::new(AtomicUsize::new(0));
    /// let seen = Arc::clone(&count);
    /// let connection = tarnel::Connection::open(move |_: &tarnel::Response| {
    ///     seen.fetch_add(1, Ordering::Relaxed);
    /// })?;
    /// connection.send_request(tarnel::Service::Zal, &tarnel::Request::new([0; 3], 1, &[]))?;
    /// # let started = std::time::Instant::now();
    /// # while count.load(Ordering::Relaxed) == 0 && started.elapsed().as_secs() < 5 {
    /// #     std::thread::sleep(std::time::Duration::from_millis(5));
    /// # }
    /// assert_eq!(1, count.load(Ordering::Relaxed));
    /// # Ok(())
    /// # }
    /// ```
    pub fn open<F>(handler: F) -> Result<Connection, Error>
    where
        F: FnMut(&Response<'_>) + Send + 'static,
    {
        let shared = Box::into_raw(Box::new(Shared {
            running: AtomicUsize::new(0),
            ended_in_call: AtomicBool::new(false),
            handler: UnsafeCell::new(Box::new(handler)),
        }));
        process::on_fork_child(forked_child);
        #[cfg(panic = "abort")]
        say_so_before_the_abort();
        // The slot is taken before tarnel_init: the first response may arrive
        // before it returns.
        if SLOT
            .compare_exchange(ptr::null_mut(), shared, Ordering::AcqRel, Ordering::Acquire)
            .is_err()
        {
            let refusal = if in_trampoline() {
                Error::CalledFromHandler
            } else {
                Error::AlreadyOpen
            };
            // SAFETY: never published; still owned here.
            unsafe { free(shared) };
            return Err(refusal);
        }
        // SAFETY: the trampoline matches tarnel_callback.
        let result = unsafe { ffi::tarnel_init(Some(trampoline)) };
        if let Err(error) = Error::check_init(result) {
            // No connection was opened with the trampoline: nothing calls it.
            SLOT.store(ptr::null_mut(), Ordering::Release);
            // SAFETY: taken back from the slot; no other owner.
            unsafe { free(shared) };
            return Err(error);
        }
        Ok(Connection {
            // SAFETY: from Box::into_raw.
            shared: unsafe { NonNull::new_unchecked(shared) },
        })
    }

    /// Registers with a service (`tarnel_register`) and gives its handle.
    ///
    /// # Errors
    ///
    /// [`Error::DeviceWrite`] when the device write fails,
    /// [`Error::Errno`]`(ENOMEM)`, [`Error::CalledFromHandler`] from inside
    /// the handler.
    pub fn register(&self, service: Service, reg_word: u32, reg_byte: u8) -> Result<Handle, Error> {
        let mut handle = -1;
        // SAFETY: `handle` is writable for the call.
        Error::check_call(unsafe {
            ffi::tarnel_register(service.id(), reg_word, reg_byte, &mut handle)
        })?;
        Ok(Handle(handle))
    }

    /// Sends one request to a service (`tarnel_send_request`); it does not
    /// wait for an answer, which arrives through the handler.
    ///
    /// `to` is a [`Handle`] that [`register`](Connection::register) gave, or a
    /// [`Service`]: as in C, a request needs no registration first.
    ///
    /// The request is built on the stack for payloads up to 512 bytes and on
    /// the heap for larger ones.
    ///
    /// # Errors
    ///
    /// [`Error::PayloadTooLarge`] above
    /// [`MAX_PAYLOAD_SIZE`](crate::MAX_PAYLOAD_SIZE) bytes (the library is not
    /// called), [`Error::DeviceWrite`], [`Error::Errno`]`(ENOMEM)`,
    /// [`Error::Errno`]`(EINVAL)` for a service the library does not know,
    /// [`Error::CalledFromHandler`] from inside the handler.
    pub fn send_request(&self, to: impl Into<Handle>, request: &Request<'_>) -> Result<(), Error> {
        let service = to.into().0;
        // SAFETY: with_raw hands over a whole tarnel_request for the call.
        let result = request.with_raw(|raw| unsafe { ffi::tarnel_send_request(service, raw) })?;
        Error::check_call(result)
    }
}

impl Drop for Connection {
    /// Ends the connection (`tarnel_deinit`), then drops the handler: once
    /// `tarnel_deinit` has returned the library never calls it again. On
    /// another thread than the response thread, the drop waits until a
    /// handler call under way has returned.
    ///
    /// Dropped inside its own handler, the connection ends there
    /// (`tarnel_deinit`): the handler is not called again, and is freed once
    /// that call has returned.
    ///
    /// In the child of a `fork()`, a `Connection` inherited from the parent
    /// is no connection of the child's: its drop calls no library function;
    /// it frees the handler unless a call was under way in the parent when it
    /// forked (that call never returns in the child, so the handler is left).
    fn drop(&mut self) {
        let shared = self.shared.as_ptr();
        // SAFETY: the state lives as long as its Connection.
        let state = unsafe { self.shared.as_ref() };
        let running = state.running.load(Ordering::Relaxed);
        let own = SLOT.load(Ordering::Acquire) == shared;
        if own {
            // Inside its handler too: the library ends its connection there.
            // SAFETY: the library's own call; no argument.
            unsafe { ffi::tarnel_deinit() };
            SLOT.store(ptr::null_mut(), Ordering::Release);
        }
        if running == this_thread() {
            // The trampoline frees the state once the call has returned.
            state.ended_in_call.store(true, Ordering::Relaxed);
            return;
        }
        if !own && running != 0 {
            // Inherited across fork() from inside a call of a parent's thread.
            return;
        }
        // SAFETY: no handler call after tarnel_deinit has returned (or, when
        // inherited, no call in this process), and the slot no longer names
        // the state: this is its last owner.
        unsafe { free(shared) };
    }
}

impl fmt::Debug for Connection {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Connection").finish_non_exhaustive()
    }
}

/// The plain function the library calls: hands the response to the stored
/// handler. A panic stops here: it must not unwind into the library, which
/// holds its lock, so the process aborts.
unsafe extern "C" fn trampoline(response: *mut c_void) {
    let shared = SLOT.load(Ordering::Acquire);
    if shared.is_null() || response.is_null() {
        return;
    }
    // SAFETY: the library passes its RESPONSE_BUF_SIZE-byte buffer, valid
    // and unchanged for the call, and every byte initialised (tarnel.h: the
    // buffer starts zeroed, and reads only overwrite it), so safe code may
    // read all of it as `u8`.
    let bytes = unsafe { &*response.cast::<[u8; ffi::RESPONSE_BUF_SIZE]>() };
    let response = Response { bytes };
    let me = this_thread();
    TRAMPOLINE_THREAD.store(me, Ordering::Relaxed);
    // SAFETY: the slot names the state, and only this call frees it once
    // the slot has stopped naming it: a drop elsewhere waits in
    // tarnel_deinit for this call, one inside it only marks it.
    let state = unsafe { &*shared };
    state.running.store(me, Ordering::Relaxed);
    let outcome = panic::catch_unwind(AssertUnwindSafe(|| {
        // SAFETY: the library never overlaps handler calls, and nothing else
        // reaches the handler while the state is alive: the one reference.
        let handler = unsafe { &mut *state.handler.get() };
        handler(&response)
    }));
    state.running.store(0, Ordering::Relaxed);
    let outcome = outcome.and_then(|()| {
        if !state.ended_in_call.load(Ordering::Relaxed) {
            return Ok(());
        }
        // Dropped during the call, which ended the library's connection
        // and cleared the slot: freed now, never called again.
        // SAFETY: the Connection is gone and the slot no longer names the
        // state; still inside the call, so captures that open see it.
        panic::catch_unwind(AssertUnwindSafe(|| unsafe { free(shared) }))
    });
    TRAMPOLINE_THREAD.store(0, Ordering::Relaxed);
    if outcome.is_err() {
        say_the_handler_panicked();
        std::process::abort();
    }
}

fn say_the_handler_panicked() {
    let _ = writeln!(
        std::io::stderr(),
        "tarnel: the response handler panicked: aborting"
    );
}

/// With `panic = "abort"` a panic never returns to the trampoline: a panic
/// hook, wrapped once around the one in place, says it after the message.
#[cfg(panic = "abort")]
fn say_so_before_the_abort() {
    static WRAPPED: AtomicBool = AtomicBool::new(false);
    if !WRAPPED.swap(true, Ordering::AcqRel) {
        let previous = panic::take_hook();
        panic::set_hook(Box::new(move |info| {
            previous(info);
            if in_trampoline() {
                say_the_handler_panicked();
            }
        }));
    }
}
