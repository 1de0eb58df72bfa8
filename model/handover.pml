/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The handover between connections and their response threads, for spin.
 *
 * One caller thread opens a connection, ends it and opens a second one
 * (tarnel_init, tarnel_deinit, tarnel_init) while the response threads of
 * both connections run their passes: check, read, deliver. The kernel's
 * handle table is modelled as the kernel keeps it: close frees a number and
 * open (and the duplication of a handle) takes the lowest free one, so the
 * second connection's handle gets the first one's number back.
 *
 * Over every interleaving spin checks that
 *   - no thread reads the device of a connection other than its own, and no
 *     thread reads while holding the lock;
 *   - a handler is called only with the lock held, only for the thread's own
 *     connection and only with bytes read from that connection's device;
 *   - no handler call overlaps an exported call;
 *   - a response thread that waits for the lock gets it before any caller
 *     that asks for it later (the delivery gate: tarnel_lock and
 *     lock_for_delivery);
 *   - nothing deadlocks: the only place a thread may wait for ever is a read
 *     of a device that sends nothing more (labelled end_ below).
 *
 * BROKEN selects a faulty variant, to show that the checks can fail:
 *   1: the thread reads through the shared handle `fd` of tarnel_client, not
 *      its own duplicate (the naive design; a reused handle number lets an old
 *      thread read the new connection's device);
 *   2: deliver calls whatever handler is stored, without asking whether its
 *      own connection is still the one being served;
 *   3: the thread takes the lock to read its start fields, while tarnel_init
 *      holds the lock until the thread has reported (a deadlock);
 *   4: callers take the lock without waiting at the delivery gate (a plain
 *      mutex, where a caller that has just released the lock may take it
 *      again ahead of the waiting thread).
 *
 * The check before each read takes no lock: it reads the atomics
 * `initialized`, `connection` and `fd` one by one, each of which may change
 * between the loads.
 *
 * Names in comments are the functions of src/client.cpp and
 * src/response_thread.cpp that each part stands for. Failures of open and of
 * the handle duplication are left out: they end tarnel_init before any
 * thread exists. Both failures of the thread start are in.
 */

#ifndef BROKEN
#define BROKEN 0
#endif

#define NOFD 255      /* -1, an unset handle */
#define NOBODY 255    /* the lock is free */
#define HANDLES 4     /* two connections, each a handle and its duplicate */
#define DEVICES 3     /* device ids 1 and 2 (0 unused) */
#define RESPONSES 2   /* most responses one device sends */

/* --- the kernel: handle table and devices -------------------------------- */
bool used[HANDLES];       /* the handle number is open */
byte device_of[HANDLES];  /* which device an open number refers to */
byte devices = 0;         /* devices opened so far; the newest's id */
byte pending[DEVICES];    /* responses ready to read, per device */
byte sent[DEVICES];       /* responses sent so far, per device */
bool hung_up[DEVICES];    /* the device side has hung up */

/* --- tarnel_client -------------------------------------------------------- */
byte fd = NOFD;           /* tarnel_client.fd */
byte callback = 0;        /* tarnel_client.callback: 0 is NULL, else a handler id */
bool initialized = 0;     /* tarnel_client.initialized */
byte connection = 0;      /* tarnel_client.connection */
byte owner = NOBODY;      /* tarnel_client.lock: the _pid holding it */
byte gate = 0;            /* tarnel_client.delivery_gate: threads waiting for the lock */
/* tarnel_client.start, filled by start_response_thread_locked */
byte start_connection = 0;
byte start_reader = NOFD;
bool start_reported = 0;
bool start_failed = 0;    /* start.result != 0: the thread's buffer allocation failed */

/* --- ghost state: what the assertions compare against ---------------------- */
byte device_of_connection[DEVICES];   /* the device each connection opened */
byte handler_of_connection[DEVICES];  /* the handler each connection stored */
bool thread_ended[DEVICES];           /* for pthread_join */
byte in_export = 0;                   /* exported calls inside their lock */
bool in_handler = 0;                  /* a handler call is running */
byte handlers = 0;                    /* handler ids handed out */
byte asks = 0;                        /* requests for the lock so far, in order */
byte reader_ask[DEVICES];             /* a waiting thread's request, 0 when none */

/* pthread_mutex_lock / pthread_mutex_unlock of tarnel_client.lock: a plain,
 * non-recursive mutex (a second lock by its holder waits for ever). */
inline lock() {
    atomic { owner == NOBODY -> owner = _pid }
}
inline unlock() {
    assert(owner == _pid);
    owner = NOBODY
}

/* tarnel_lock: an exported call waits while a response thread waits for the
 * lock, then takes it; if a thread came meanwhile, it lets go of the lock and
 * waits again. Its request is the moment it last passes the gate. */
inline caller_lock(my_ask) {
#if BROKEN == 4
    atomic { asks++; my_ask = asks };
    lock();
#else
    do
    :: atomic { gate == 0 -> asks++; my_ask = asks };
       lock();
       if
       :: gate == 0 -> break
       :: else -> unlock()  /* a delivery waits: it goes first */
       fi
    od;
#endif
    /* no thread that asked before this caller waits still */
    assert(reader_ask[1] == 0 || reader_ask[1] > my_ask);
    assert(reader_ask[2] == 0 || reader_ask[2] > my_ask)
}

/* lock_for_delivery: counted in the gate, the thread takes the lock and
 * leaves the gate. Its bounded spin of trylocks before pthread_mutex_lock is
 * this same step: a failed try changes nothing, and the one that succeeds
 * takes the lock as lock() does. */
inline delivery_lock() {
    atomic { gate++; asks++; reader_ask[me] = asks };
    lock();
    atomic { gate--; reader_ask[me] = 0 }
}

/* open("/dev/tarnel") and fcntl(F_DUPFD_CLOEXEC): the lowest free number. */
inline lowest_free(h) {
    h = 0;
    do
    :: h < HANDLES && used[h] -> h++
    :: else -> break
    od;
    assert(h < HANDLES)
}
inline open_device(h) {
    atomic {
        lowest_free(h);
        devices++;
        used[h] = 1;
        device_of[h] = devices
    }
}
inline dup_handle(h, copy) {
    atomic {
        lowest_free(copy);
        used[copy] = 1;
        device_of[copy] = device_of[h]
    }
}
inline close_handle(h) {
    atomic {
        assert(h != NOFD && used[h]);
        used[h] = 0;
        device_of[h] = 0
    }
}

/* read(h, buffer, 532): the number is resolved to its device when the call is
 * made (an unset or closed number fails at once, EBADF); then the call waits
 * until that device has a response, or returns 0 once the device has hung up.
 * `count` 1: a response of device `from`. */
inline read_handle(h, count, from) {
    assert(owner != _pid);  /* never read with the lock held */
    count = 0;
    from = 0;
    atomic {
        if
        :: h != NOFD ->
           if
           :: used[h] -> from = device_of[h]
           :: else -> skip
           fi
        :: else -> skip
        fi
    };
    if
    :: from != 0 ->
       /* The device this thread reads must be its own connection's. */
       assert(from == device_of_connection[me]);
end_read:
       if
       :: atomic { pending[from] > 0 -> pending[from]--; count = 1 }
       :: hung_up[from] -> count = 0
       fi
    :: else -> skip  /* -1, EBADF */
    fi
}

/* The device side, for the two devices the caller opens: each sends up to
 * RESPONSES responses at any time after it was opened (also after its
 * connection has ended), and may hang up, after which reads return 0. */
proctype Device() {
end_device:
    do
    :: atomic { devices >= 1 && sent[1] < RESPONSES -> sent[1]++; pending[1]++ }
    :: atomic { devices >= 2 && sent[2] < RESPONSES -> sent[2]++; pending[2]++ }
    :: atomic { devices >= 1 && !hung_up[1] -> hung_up[1] = 1 }
    :: atomic { devices >= 2 && !hung_up[2] -> hung_up[2] = 1 }
    od
}

/* tarnel_serving(connection): two atomic loads, `initialized` first. */
inline serving(result) {
    result = initialized;
    if
    :: result -> result = (connection == me)
    :: else -> skip
    fi
}

/* The handler: the caller's tarnel_callback, `cb`, with bytes of `from`. */
inline handler(cb, from) {
    assert(owner == _pid);                           /* called with the lock held */
    assert(in_export == 0);                          /* no exported call runs meanwhile */
    assert(cb == handler_of_connection[me]);         /* its own connection's handler */
    assert(from == device_of_connection[me]);        /* with its own device's bytes */
    in_handler = 1;
    in_handler = 0
}

/* tarnel_response_loop: one thread per connection. */
proctype ResponseThread() {
    byte me;       /* const connection = tarnel_client.start.connection */
    byte reader;   /* const reader_fd = tarnel_client.start.reader_fd */
    bool ok;
    byte h, count, from, cb;

#if BROKEN == 3
    lock();  /* waits for ever: tarnel_init holds the lock until the report */
#endif
    me = start_connection;
    reader = start_reader;
#if BROKEN == 3
    unlock();
#endif
    /* malloc of the buffer; report_start(0) or report_start(-ENOMEM) */
    if
    :: atomic { start_failed = 0; start_reported = 1 }
    :: atomic { start_failed = 1; start_reported = 1 };
       thread_ended[me] = 1;
       goto done
    fi;

    do
    :: /* while (still_open(connection)): tarnel_serving(connection), then
        * fd != -1, without the lock */
       serving(ok);
       if
       :: ok -> ok = (fd != NOFD)
       :: else -> skip
       fi;
       if
       :: !ok -> break
       :: else -> skip
       fi;

       /* read(reader_fd, ...) */
#if BROKEN == 1
       h = fd;      /* the naive design: tarnel_client.fd, read after the unlock */
#else
       h = reader;  /* the thread's own duplicate */
#endif
       read_handle(h, count, from);
       if
       :: count == 0 -> skip  /* nothing arrived: check again */
       :: else ->
          /* deliver: lock; callback if serving(connection), else NULL */
          delivery_lock();
#if BROKEN == 2
          cb = callback;
#else
          serving(ok);
          if
          :: ok -> cb = callback
          :: else -> cb = 0
          fi;
#endif
          if
          :: cb != 0 -> handler(cb, from)
          :: else -> skip  /* "callback function is NULL": dropped */
          fi;
          unlock()
       fi
    od;
    /* free(buffer); close(reader_fd) */
    close_handle(reader);
    thread_ended[me] = 1;
done:
    skip
}

/* tarnel_end_connection_locked: close(fd), then callback, fd, initialized. */
inline end_connection_locked() {
    close_handle(fd);
    callback = 0;
    fd = NOFD;
    initialized = 0
}

/* tarnel_deinit */
inline tarnel_deinit() {
    caller_lock(my_ask);
    assert(!in_handler);
    in_export++;
    if
    :: initialized -> end_connection_locked()
    :: else -> skip  /* "tarnel_client not initialized yet" */
    fi;
    in_export--;
    unlock()
}

/* tarnel_init(handler) */
inline tarnel_init() {
    caller_lock(my_ask);
    assert(!in_handler);
    in_export++;
    if
    :: initialized ->  /* "tarnel has already been initialized" */
       in_export--;
       unlock()
    :: else ->
       handlers++;
       callback = handlers;
       open_device(h);
       fd = h;
       dup_handle(h, reader);  /* fcntl(fd, F_DUPFD_CLOEXEC, 0) */
       connection++;
       initialized = 1;
       device_of_connection[connection] = device_of[fd];
       handler_of_connection[connection] = callback;

       /* start_response_thread_locked(connection, reader_fd, &thread_result) */
       start_connection = connection;
       start_reader = reader;
       start_reported = 0;
       start_failed = 0;
       if
       :: /* pthread_create fails: close(reader_fd), log, unlock, tarnel_deinit */
          close_handle(reader);
          in_export--;
          unlock();
          tarnel_deinit()
       :: run ResponseThread();
          /* wait on start.reported_cond for report_start */
          start_reported;
          if
          :: start_failed ->
             thread_ended[connection];  /* pthread_join */
             close_handle(reader);
             end_connection_locked()
          :: else -> skip  /* pthread_detach */
          fi;
          in_export--;
          unlock()
       fi
    fi
}

proctype Caller() {
    byte h, reader, my_ask;
    tarnel_init();
    tarnel_deinit();
    tarnel_init()
}

init {
    atomic {
        run Device();
        run Caller()
    }
}
