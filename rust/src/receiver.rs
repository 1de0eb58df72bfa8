// SPDX-License-Identifier: Apache-2.0
//! A connection whose responses go into a bounded queue of the crate's, for a
//! consumer on a thread of its own.

use std::collections::VecDeque;
use std::fmt;
use std::io::Write;
use std::sync::mpsc::{RecvError, RecvTimeoutError, TryRecvError};
use std::sync::{Arc, Condvar, Mutex, MutexGuard, PoisonError};
use std::time::{Duration, Instant};

use crate::connection::Connection;
use crate::error::Error;
use crate::RESPONSE_SIZE;

/// One response, copied out of the library's buffer: all
/// [`RESPONSE_SIZE`] bytes, as the handler got them.
pub type OwnedResponse = Box<[u8; RESPONSE_SIZE]>;

/// The queue between the handler and the [`Receiver`].
///
/// Its lock is held only to push or pop one response or to read the count,
/// never while the library is called or a consumer waits, so the handler,
/// which runs with the library's lock held, waits for nothing else.
struct Queue {
    state: Mutex<State>,
    arrived: Condvar,
    capacity: usize,
}

struct State {
    responses: VecDeque<OwnedResponse>,
    /// Responses that found the queue full.
    dropped: u64,
    /// Cleared when the connection has ended and its handler is gone.
    open: bool,
    /// Cleared when the [`Receiver`] is dropped: nothing takes responses any
    /// more, so none is queued, counted or said to be dropped.
    receiving: bool,
}

impl Queue {
    fn lock(&self) -> MutexGuard<'_, State> {
        // Nothing panics while holding the lock: the state is whole.
        self.state.lock().unwrap_or_else(PoisonError::into_inner)
    }

    /// The handler's side: queues the response or, the queue being full,
    /// counts it; never waits for room. Says so on standard error once.
    fn push(&self, response: &[u8; RESPONSE_SIZE]) {
        // Copied before the lock is taken, so that a consumer never waits for
        // an allocation.
        let copy = Box::new(*response);
        let mut state = self.lock();
        if !state.receiving {
            return;
        }
        let first_drop = if state.responses.len() < self.capacity {
            state.responses.push_back(copy);
            self.arrived.notify_one();
            false
        } else {
            state.dropped += 1;
            state.dropped == 1
        };
        drop(state);
        if first_drop {
            let _ = writeln!(
                std::io::stderr(),
                "tarnel: the response queue is full ({} responses): dropping responses \
                 (Receiver::dropped counts them)",
                self.capacity
            );
        }
    }
}

/// Owned by the handler: the queue closes when the handler is freed, which is
/// once the connection has ended.
struct Sender(Arc<Queue>);

impl Drop for Sender {
    fn drop(&mut self) {
        self.0.lock().open = false;
        self.0.arrived.notify_all();
    }
}

/// The receiving end of a connection opened with
/// [`Connection::open_receiver`]: the responses in order of arrival, each a
/// copy of the library's buffer.
///
/// It has the methods of [`std::sync::mpsc::Receiver`] and its errors. Once
/// the connection has ended and the queued responses have been taken, `recv`
/// fails with [`RecvError`] and `try_recv` with
/// [`TryRecvError::Disconnected`].
///
/// It is `Send` and `Sync`: any thread may take responses, and any number of
/// threads may wait (each response goes to one of them).
#[must_use = "responses go into the Receiver's queue: dropping it drops them"]
pub struct Receiver {
    queue: Arc<Queue>,
}

impl Connection {
    /// Opens the connection with a handler of the crate's own, which copies
    /// every response into a queue of at most `capacity` responses (at least
    /// one) that the [`Receiver`] takes them from.
    ///
    /// The handler never waits for room: a response that finds the queue
    /// full is dropped and counted ([`Receiver::dropped`]), and the first one
    /// so dropped writes one line on standard error, "tarnel: the response
    /// queue is full (`capacity` responses): dropping responses
    /// (`Receiver::dropped` counts them)". So the consumer may send requests
    /// while it receives: a handler waiting for room would hold the library's
    /// lock, and the consumer's next `send_request` would wait for it in
    /// turn, for ever.
    ///
    /// Dropping the `Receiver` before the connection frees the queued
    /// responses; later ones are discarded as they arrive, without a line.
    ///
    /// ```
    /// use std::time::Duration;
    /// use tarnel::{Connection, Request, Service};
    ///
    /// # fn main() -> Result<(), Box<dyn std::error::Error>> {
    /// let (connection, responses) = Connection::open_receiver(64)?;
    /// let zal = connection.register(Service::Zal, 1, 0)?;
    /// for command in 1..=3 {
    ///     connection.send_request(zal, &Request::new([1, 2, 3], command, &[]))?;
    ///     let response = responses.recv_timeout(Duration::from_secs(5))?;
    ///     assert_eq!(b"ECHO", &response[..4]);
    /// }
    /// assert_eq!(0, responses.dropped());
    /// drop(connection);
    /// // Ended: what was queued is still taken, then the receiver says so.
    /// assert!(responses.try_iter().all(|response| response.len() == tarnel::RESPONSE_SIZE));
    /// assert!(responses.recv().is_err());
    /// # Ok(())
    /// # }
    /// ```
    ///
    /// # Errors
    ///
    /// Those of [`Connection::open`].
    pub fn open_receiver(capacity: usize) -> Result<(Connection, Receiver), Error> {
        let (sender, receiver) = queue(capacity);
        let connection = Connection::open(move |response| sender.0.push(response.as_bytes()))?;
        Ok((connection, receiver))
    }
}

/// A queue of at most `capacity` responses (at least one), its two ends.
fn queue(capacity: usize) -> (Sender, Receiver) {
    let capacity = capacity.max(1);
    let queue = Arc::new(Queue {
        state: Mutex::new(State {
            // Grown as responses queue up, not reserved for a large bound.
            responses: VecDeque::with_capacity(capacity.min(64)),
            dropped: 0,
            open: true,
            receiving: true,
        }),
        arrived: Condvar::new(),
        capacity,
    });
    (Sender(Arc::clone(&queue)), Receiver { queue })
}

impl Receiver {
    /// The next response, waiting as long as it takes.
    ///
    /// # Errors
    ///
    /// [`RecvError`] once the connection has ended and every queued response
    /// has been taken.
    pub fn recv(&self) -> Result<OwnedResponse, RecvError> {
        let mut state = self.queue.lock();
        loop {
            if let Some(response) = state.responses.pop_front() {
                return Ok(response);
            }
            if !state.open {
                return Err(RecvError);
            }
            state = self
                .queue
                .arrived
                .wait(state)
                .unwrap_or_else(PoisonError::into_inner);
        }
    }

    /// The next response, waiting at most `timeout`.
    ///
    /// # Errors
    ///
    /// [`RecvTimeoutError::Timeout`] when none came in time,
    /// [`RecvTimeoutError::Disconnected`] once the connection has ended and
    /// every queued response has been taken.
    pub fn recv_timeout(&self, timeout: Duration) -> Result<OwnedResponse, RecvTimeoutError> {
        let deadline = Instant::now().checked_add(timeout);
        let mut state = self.queue.lock();
        loop {
            if let Some(response) = state.responses.pop_front() {
                return Ok(response);
            }
            if !state.open {
                return Err(RecvTimeoutError::Disconnected);
            }
            let left = match deadline {
                Some(deadline) => deadline.saturating_duration_since(Instant::now()),
                // Beyond what an Instant holds: as good as for ever.
                None => Duration::MAX,
            };
            if left.is_zero() {
                return Err(RecvTimeoutError::Timeout);
            }
            state = self
                .queue
                .arrived
                .wait_timeout(state, left)
                .unwrap_or_else(PoisonError::into_inner)
                .0;
        }
    }

    /// The next response if one is queued, without waiting.
    ///
    /// # Errors
    ///
    /// [`TryRecvError::Empty`] when none is queued,
    /// [`TryRecvError::Disconnected`] once the connection has ended and every
    /// queued response has been taken.
    pub fn try_recv(&self) -> Result<OwnedResponse, TryRecvError> {
        let mut state = self.queue.lock();
        match state.responses.pop_front() {
            Some(response) => Ok(response),
            None if state.open => Err(TryRecvError::Empty),
            None => Err(TryRecvError::Disconnected),
        }
    }

    /// The responses queued now, taken one by one without waiting; it ends
    /// at the first [`try_recv`](Receiver::try_recv) that finds none.
    pub fn try_iter(&self) -> TryIter<'_> {
        TryIter { receiver: self }
    }

    /// How many responses found the queue full and were dropped, since the
    /// connection was opened.
    #[must_use]
    pub fn dropped(&self) -> u64 {
        self.queue.lock().dropped
    }

    /// The most responses the queue holds.
    #[must_use]
    pub fn capacity(&self) -> usize {
        self.queue.capacity
    }
}

impl Drop for Receiver {
    fn drop(&mut self) {
        let queued = {
            let mut state = self.queue.lock();
            state.receiving = false;
            std::mem::take(&mut state.responses)
        };
        // Freed after the lock is let go: the handler may be waiting for it.
        drop(queued);
    }
}

impl fmt::Debug for Receiver {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        // Read under the lock, written after it: the formatter's writer is
        // the caller's, and the handler must not wait for it.
        let (queued, dropped, open) = {
            let state = self.queue.lock();
            (state.responses.len(), state.dropped, state.open)
        };
        f.debug_struct("Receiver")
            .field("capacity", &self.queue.capacity)
            .field("queued", &queued)
            .field("dropped", &dropped)
            .field("open", &open)
            .finish()
    }
}

/// The iterator of [`Receiver::try_iter`].
#[derive(Debug)]
#[must_use = "iterators do nothing unless consumed"]
pub struct TryIter<'a> {
    receiver: &'a Receiver,
}

impl Iterator for TryIter<'_> {
    type Item = OwnedResponse;

    fn next(&mut self) -> Option<OwnedResponse> {
        self.receiver.try_recv().ok()
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::fmt::Write as _;

    // Dropped before its connection, the receiver frees what was queued, and
    // later responses are neither queued nor counted: no line says that a
    // queue nobody reads is full.
    #[test]
    fn a_dropped_receiver_keeps_and_counts_nothing() {
        let (sender, receiver) = queue(1);
        sender.0.push(&[1; RESPONSE_SIZE]);
        drop(receiver);
        for _ in 0..3 {
            sender.0.push(&[2; RESPONSE_SIZE]);
        }
        let state = sender.0.lock();
        assert_eq!((0, 0), (state.responses.len(), state.dropped));
    }

    // The state is read under the lock and written after it: the writer is
    // the caller's, and the handler must not wait for it (nor a writer that
    // reaches the receiver deadlock).
    #[test]
    fn debug_writes_with_the_lock_let_go() {
        struct Probe<'a>(&'a Receiver, String);
        impl fmt::Write for Probe<'_> {
            fn write_str(&mut self, text: &str) -> fmt::Result {
                assert!(
                    self.0.queue.state.try_lock().is_ok(),
                    "written under the queue's lock"
                );
                self.1.push_str(text);
                Ok(())
            }
        }
        let (sender, receiver) = queue(2);
        sender.0.push(&[0; RESPONSE_SIZE]);
        let mut probe = Probe(&receiver, String::new());
        write!(probe, "{receiver:?}").unwrap();
        assert_eq!(
            "Receiver { capacity: 2, queued: 1, dropped: 0, open: true }",
            probe.1
        );
    }
}
