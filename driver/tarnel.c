// SPDX-License-Identifier: GPL-2.0
/*
 * tarnel: a test device for the libtarnel client library.
 *
 * /dev/tarnel takes the library's messages, checks them as the device does
 * and answers every request with the echo response. Each open is a
 * connection of its own. /dev/tarnel-control scripts the device from another
 * process: responses of its own, failing writes and reads, hang-ups, and a
 * text snapshot of every counter, so that a test can drive the real kernel
 * path (blocking reads, flush on close, release) and look for leaks.
 */
#include <linux/atomic.h>
#include <linux/cred.h>
#include <linux/ctype.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/sizes.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/uidgid.h>
#include <linux/uio.h>
#include <linux/version.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif

#include "tarnel_wire.h"

/* Limits on what one file may make the module hold. */
#define TARNEL_MAX_HELD		1024	/* responses, queued or delayed */
#define TARNEL_LOG_SIZE		16	/* messages kept for dump */
#define TARNEL_MAX_RESPOND	4096	/* bytes of one scripted response */
#define TARNEL_MAX_DELAY_MS	600000
#define TARNEL_MAX_ERRNO	511	/* above are the kernel's own codes */
#define TARNEL_MAX_COMMAND	(2 * TARNEL_MAX_RESPOND + 256)
#define TARNEL_MAX_WORDS	4
#define TARNEL_LINE_SIZE	320	/* bound of one snapshot line */

/*
 * Every allocation that a caller of either node causes is charged to its
 * memory cgroup (GFP_KERNEL_ACCOUNT), and what files hold is bounded: a
 * write or respond that would pass a file's bound fails with ENOSPC, one that
 * would pass the module's with ENOBUFS.
 */
/* Room for a full log of the largest messages and a full queue of echoes. */
static unsigned long max_file_bytes = SZ_4M;
module_param(max_file_bytes, ulong, 0644);
MODULE_PARM_DESC(max_file_bytes,
		 "bytes one file may hold: responses and logged messages (default 4 MiB)");

static unsigned long max_total_bytes = SZ_64M;
module_param(max_total_bytes, ulong, 0644);
MODULE_PARM_DESC(max_total_bytes,
		 "bytes all files together may hold (default 64 MiB)");

/*
 * Each uid but root holds at most a share, with a write past it failing with
 * EDQUOT and an open with EMFILE; and all of them together leave one share
 * free, which only root can take: one user cannot stop root, nor, alone,
 * everyone else. A share of 0 turns this off.
 */
static unsigned long max_uid_bytes = SZ_16M;
module_param(max_uid_bytes, ulong, 0644);
MODULE_PARM_DESC(max_uid_bytes,
		 "bytes the files of one uid but root may hold (default 16 MiB)");

static unsigned int max_uid_files = 4096;
module_param(max_uid_files, uint, 0644);
MODULE_PARM_DESC(max_uid_files,
		 "files one uid but root may hold open (default 4096)");

static bool wake_on_flush = true;
module_param(wake_on_flush, bool, 0644);
MODULE_PARM_DESC(wake_on_flush,
		 "every close wakes the file's readers with 0 (default 1)");

/* The value given at load, which the control node's reset goes back to. */
static bool tarnel_wake_default;

static const char *const tarnel_services[] = { TARNEL_WIRE_SERVICE_NAMES };

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 1, 0)
/* Before 6.1: the bucket's size or more, which is all that a bound needs. */
static size_t kmalloc_size_roundup(size_t size)
{
	/* Nothing allocated costs nothing, as from 6.1. */
	if (!size)
		return 0;
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return PAGE_SIZE << get_order(size);
	return roundup_pow_of_two(max_t(size_t, size, KMALLOC_MIN_SIZE));
}
#endif

/*
 * What the files of one uid hold; in tarnel_users, one for each uid with a
 * file open. files is guarded by tarnel_lock.
 */
struct tarnel_user {
	struct list_head node;
	kuid_t uid;
	unsigned int files;
	atomic_long_t bytes;		/* charged, as tarnel_file.held */
};

enum tarnel_echo {
	TARNEL_ECHO_REQUESTS,
	TARNEL_ECHO_ALL,
	TARNEL_ECHO_OFF,
};

struct tarnel_resp {
	struct list_head node;		/* in tarnel_file.queue */
	size_t len;
	u8 data[];
};

/* A response that the control node asked for after a delay. */
struct tarnel_delayed {
	/* in tarnel_file.delayed; empty once the work or release claimed it */
	struct list_head node;
	struct delayed_work work;
	struct tarnel_file *tf;
	struct tarnel_resp *resp;
	ktime_t due;			/* CLOCK_MONOTONIC */
};

struct tarnel_logged {
	u32 seq;
	size_t len;
	u8 *data;			/* the whole message, kvmalloc'd */
};

struct tarnel_file {
	/*
	 * One for the open file, one for each pending delayed response, and
	 * one for each control command at work on the file.
	 */
	struct kref ref;
	struct list_head node;		/* in tarnel_files */
	int id;				/* from tarnel_ida, set at open */
	struct tarnel_user *user;	/* the opener's, set at open */

	/*
	 * lock guards every field below. Readers sleep on wait without it;
	 * the fields their wake-up condition reads locklessly (hungup,
	 * read_returns, wake_token, flush_gen and the queue's head) are
	 * written with WRITE_ONCE or list operations under the lock, each
	 * followed by a wake_up. Never held across a copy to user space.
	 */
	struct mutex lock;
	wait_queue_head_t wait;		/* readers and pollers */
	struct list_head queue;		/* responses ready to read */
	struct list_head delayed;	/* struct tarnel_delayed, pending */
	unsigned int nr_queued;
	unsigned int nr_delayed;
	size_t held;			/* bytes charged: responses and log */
	u32 seq;			/* last sequence number taken */

	/*
	 * A flush with readers waiting advances flush_gen, which ends their
	 * waits; a flush with none leaves wake_token for the next read. A
	 * reader that leaves on a signal sets reader_interrupted: it may be
	 * on its way back (SA_RESTART), unseen, so the next flush leaves the
	 * token as well.
	 */
	unsigned long flush_gen;
	bool wake_token;
	bool reader_interrupted;
	unsigned int readers_waiting;
	bool hungup;
	/* Set by release: a control command that still holds tf does nothing. */
	bool released;
	struct fasync_struct *fasync;

	/* Switches set through the control node. */
	int write_errno;
	unsigned int write_fails;
	int read_errno;			/* 0: the read returns 0 */
	unsigned int read_returns;
	enum tarnel_echo echo;
	bool log_on;

	/* The last TARNEL_LOG_SIZE accepted messages, a ring. */
	struct tarnel_logged log[TARNEL_LOG_SIZE];
	unsigned int log_first;
	unsigned int log_len;

	u64 messages;			/* accepted */
	u64 refused;			/* failed the checks: EINVAL */
	u64 failed;			/* any other failed write */
	u64 bytes;			/* of the accepted messages */
	atomic64_t reads;		/* responses read, counted without lock */
	u64 flushes;
};

/*
 * tarnel_lock guards the list of open files, the users, the next id and the
 * file counts. It is held only to find files and take references on them,
 * never across an allocation of a file's size or a walk of files' locks, so
 * that no control command stalls other users' opens and closes. Taken after
 * a control handle's lock and before any tarnel_file.lock.
 */
static DEFINE_MUTEX(tarnel_lock);
static LIST_HEAD(tarnel_files);		/* in order of opening */
static LIST_HEAD(tarnel_users);
static unsigned int tarnel_others_files;	/* of every uid but root */
/*
 * File ids, handed out in turn from 1 to TARNEL_MAX_ID and then again from
 * the lowest free one: a closed file's id is not soon reused, so that a
 * control command naming it fails rather than reaching a newer file, and
 * opens never run out of ids.
 */
#define TARNEL_MAX_ID		16383
static DEFINE_IDA(tarnel_ida);
static int tarnel_next_id = 1;
static unsigned int tarnel_files_open;
static u64 tarnel_files_opened;

/* Over all files: what a test checks for leaks. */
static atomic_long_t tarnel_responses_held = ATOMIC_LONG_INIT(0);
static atomic_long_t tarnel_bytes_held = ATOMIC_LONG_INIT(0);
static atomic_long_t tarnel_others_bytes = ATOMIC_LONG_INIT(0);
static atomic_long_t tarnel_timers_pending = ATOMIC_LONG_INIT(0);

/* Runs the delayed responses; destroyed (and so drained) at unload. */
static struct workqueue_struct *tarnel_wq;

/* ---- messages and the echo ---- */

struct tarnel_frame {
	u32 cmd_type;
	const char *service;
	u32 reg_word;
	u8 reg_byte;
	u32 word0;
	u32 word1;
	u32 word2;
	u32 command;
	u32 payload_size;
	const u8 *payload;
};

static u32 tarnel_load_u32(const u8 *at)
{
	return get_unaligned((const u32 *)at);
}

static void tarnel_store_u32(u8 *at, u32 value)
{
	put_unaligned(value, (u32 *)at);
}

/*
 * The name field: NUL-terminated within its 64 bytes and a known service;
 * a registration also carries zeros after the NUL.
 */
static bool tarnel_decode_name(const u8 *field, bool zero_tail,
			       struct tarnel_frame *frame)
{
	const u8 *nul = memchr(field, '\0', TARNEL_WIRE_NAME_SIZE);
	size_t len, i;

	if (!nul)
		return false;
	len = nul - field;
	if (zero_tail && memchr_inv(nul, 0, TARNEL_WIRE_NAME_SIZE - len))
		return false;
	for (i = 0; i < ARRAY_SIZE(tarnel_services); i++) {
		if (strlen(tarnel_services[i]) == len &&
		    !memcmp(field, tarnel_services[i], len)) {
			frame->service = tarnel_services[i];
			return true;
		}
	}
	return false;
}

static bool tarnel_decode(const u8 *msg, size_t size,
			  struct tarnel_frame *frame)
{
	memset(frame, 0, sizeof(*frame));
	if (size < sizeof(u32))
		return false;
	frame->cmd_type = tarnel_load_u32(msg);
	switch (frame->cmd_type) {
	case TARNEL_WIRE_CMD_REGISTER:
		if (size != TARNEL_WIRE_REGISTER_SIZE ||
		    !tarnel_decode_name(msg + TARNEL_WIRE_NAME_OFFSET, true, frame))
			return false;
		frame->reg_word = tarnel_load_u32(msg + TARNEL_WIRE_REG_WORD_OFFSET);
		frame->reg_byte = msg[TARNEL_WIRE_REG_BYTE_OFFSET];
		return true;
	case TARNEL_WIRE_CMD_REQUEST:
		if (size < TARNEL_WIRE_REQUEST_HEADER || size > TARNEL_WIRE_MAX_MESSAGE)
			return false;
		frame->payload_size =
			tarnel_load_u32(msg + TARNEL_WIRE_PAYLOAD_SIZE_OFFSET);
		if (frame->payload_size != size - TARNEL_WIRE_REQUEST_HEADER ||
		    !tarnel_decode_name(msg + TARNEL_WIRE_NAME_OFFSET, false, frame))
			return false;
		frame->word0 = tarnel_load_u32(msg + TARNEL_WIRE_WORD0_OFFSET);
		frame->word1 = tarnel_load_u32(msg + TARNEL_WIRE_WORD1_OFFSET);
		frame->word2 = tarnel_load_u32(msg + TARNEL_WIRE_WORD2_OFFSET);
		frame->command = tarnel_load_u32(msg + TARNEL_WIRE_COMMAND_OFFSET);
		frame->payload = msg + TARNEL_WIRE_PAYLOAD_OFFSET;
		return true;
	default:
		return false;
	}
}

static struct tarnel_resp *tarnel_resp_alloc(size_t len, gfp_t gfp)
{
	struct tarnel_resp *resp;

	resp = kzalloc(struct_size(resp, data, len), gfp);
	if (resp)
		resp->len = len;
	return resp;
}

/* The echo of a decoded message; its sequence number is set on queueing. */
static struct tarnel_resp *tarnel_echo_alloc(const struct tarnel_frame *frame,
					     gfp_t gfp)
{
	bool request = frame->cmd_type == TARNEL_WIRE_CMD_REQUEST;
	size_t carried = request ? min_t(size_t, frame->payload_size,
					 TARNEL_WIRE_ECHO_MAX_PAYLOAD) : 0;
	struct tarnel_resp *resp;
	u8 *at;

	resp = tarnel_resp_alloc(TARNEL_WIRE_ECHO_HEADER_SIZE + carried, gfp);
	if (!resp)
		return NULL;
	at = resp->data;
	memcpy(at, TARNEL_WIRE_ECHO_MAGIC, TARNEL_WIRE_ECHO_MAGIC_SIZE);
	tarnel_store_u32(at + TARNEL_WIRE_ECHO_LENGTH_OFFSET, resp->len);
	tarnel_store_u32(at + TARNEL_WIRE_ECHO_CMD_TYPE_OFFSET, frame->cmd_type);
	memcpy(at + TARNEL_WIRE_ECHO_NAME_OFFSET, frame->service,
	       strlen(frame->service));
	if (request) {
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_WORD0_OFFSET, frame->word0);
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_WORD1_OFFSET, frame->word1);
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_WORD2_OFFSET, frame->word2);
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_COMMAND_OFFSET, frame->command);
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_PAYLOAD_SIZE_OFFSET,
				 frame->payload_size);
		memcpy(at + TARNEL_WIRE_ECHO_HEADER_SIZE, frame->payload, carried);
	} else {
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_WORD0_OFFSET, frame->reg_word);
		tarnel_store_u32(at + TARNEL_WIRE_ECHO_WORD1_OFFSET, frame->reg_byte);
	}
	return resp;
}

/* ---- what the module holds for files ---- */

static bool tarnel_is_root(const struct tarnel_user *user)
{
	return uid_eq(user->uid, GLOBAL_ROOT_UID);
}

/* Adds delta to counter unless that passes bound; true if added. */
static bool tarnel_add_within(atomic_long_t *counter, long delta,
			      unsigned long bound)
{
	if (atomic_long_add_return(delta, counter) >
	    (long)min_t(unsigned long, bound, LONG_MAX)) {
		atomic_long_sub(delta, counter);
		return false;
	}
	return true;
}

/*
 * Charges delta more bytes (of allocation costs) to user, within its share
 * and the module's bounds: 0, -EDQUOT or -ENOBUFS, and then nothing is
 * charged. Giving back (delta < 0) always succeeds. Each total is taken
 * first and given back on failure, so that files charging at once never
 * pass it together.
 */
static int tarnel_charge_user(struct tarnel_user *user, long delta)
{
	unsigned long total = READ_ONCE(max_total_bytes);
	unsigned long share = READ_ONCE(max_uid_bytes);
	bool root = tarnel_is_root(user);
	/* Root's own share stays free of the others'. */
	unsigned long others = !share ? ULONG_MAX :
				total > share ? total - share : 0;

	if (delta <= 0) {
		atomic_long_add(delta, &user->bytes);
		if (!root)
			atomic_long_add(delta, &tarnel_others_bytes);
		atomic_long_add(delta, &tarnel_bytes_held);
		return 0;
	}
	if (!tarnel_add_within(&user->bytes, delta,
			       root || !share ? ULONG_MAX : share))
		return -EDQUOT;
	if (!root && !tarnel_add_within(&tarnel_others_bytes, delta, others))
		goto err_user;
	if (tarnel_add_within(&tarnel_bytes_held, delta, total))
		return 0;
	if (!root)
		atomic_long_sub(delta, &tarnel_others_bytes);
err_user:
	atomic_long_sub(delta, &user->bytes);
	return -ENOBUFS;
}

/*
 * Charges delta more bytes to tf, within its bound (-ENOSPC) and then its
 * user's and the module's, as tarnel_charge_user().
 */
static int tarnel_charge_locked(struct tarnel_file *tf, long delta)
{
	int ret;

	lockdep_assert_held(&tf->lock);
	if (delta > 0 && tf->held + delta > READ_ONCE(max_file_bytes))
		return -ENOSPC;
	ret = tarnel_charge_user(tf->user, delta);
	if (!ret)
		tf->held += delta;
	return ret;
}

/*
 * What holding an allocation of size bytes costs: the slab bucket or pages
 * it takes, up to twice the bytes asked for, so that the bounds hold for
 * memory and not only for the bytes of messages. Every structure the module
 * keeps for a user counts so: files, responses, delayed responses and their
 * timers, logged messages, and the control handles' texts.
 */
static long tarnel_cost(size_t size)
{
	return kmalloc_size_roundup(size);
}

/* The cost of a file's own state, charged from open to release. */
#define TARNEL_FILE_COST	tarnel_cost(sizeof(struct tarnel_file))
#define TARNEL_DELAYED_COST	tarnel_cost(sizeof(struct tarnel_delayed))

static long tarnel_resp_cost(const struct tarnel_resp *resp)
{
	return tarnel_cost(struct_size(resp, data, resp->len));
}

/* Takes a response off tf's accounts; the caller frees it. */
static void tarnel_resp_unhold_locked(struct tarnel_file *tf,
				      struct tarnel_resp *resp)
{
	tarnel_charge_locked(tf, -tarnel_resp_cost(resp));
	atomic_long_dec(&tarnel_responses_held);
}

static bool tarnel_full_locked(struct tarnel_file *tf)
{
	return tf->nr_queued + tf->nr_delayed >= TARNEL_MAX_HELD;
}

/*
 * Wakes readers, and the pollers and SIGIO owners waiting for input: the key
 * spares those who wait only for output, which never changes but at a
 * hang-up.
 */
static void tarnel_wake_readable_locked(struct tarnel_file *tf)
{
	wake_up_interruptible_poll(&tf->wait, EPOLLIN | EPOLLRDNORM);
	kill_fasync(&tf->fasync, SIGIO, POLL_IN);
}

/* Makes a held response readable and wakes the readers and pollers. */
static void tarnel_queue_locked(struct tarnel_file *tf,
				struct tarnel_resp *resp)
{
	list_add_tail(&resp->node, &tf->queue);
	tf->nr_queued++;
	tarnel_wake_readable_locked(tf);
}

static void tarnel_log_clear_locked(struct tarnel_file *tf)
{
	unsigned int i;

	for (i = 0; i < tf->log_len; i++) {
		struct tarnel_logged *entry =
			&tf->log[(tf->log_first + i) % TARNEL_LOG_SIZE];

		tarnel_charge_locked(tf, -tarnel_cost(entry->len));
		kvfree(entry->data);
		entry->data = NULL;
	}
	tf->log_first = 0;
	tf->log_len = 0;
}

/* The cost of the message the next one taken into the log pushes out. */
static long tarnel_log_evicts_locked(struct tarnel_file *tf)
{
	return tf->log_len == TARNEL_LOG_SIZE ?
		       tarnel_cost(tf->log[tf->log_first].len) : 0;
}

/*
 * Takes msg into the log; returns the evicted oldest message, to free. The
 * caller has charged the difference.
 */
static u8 *tarnel_log_add_locked(struct tarnel_file *tf, u32 seq, u8 *msg,
				 size_t len)
{
	struct tarnel_logged *entry;
	u8 *evicted = NULL;

	if (tf->log_len == TARNEL_LOG_SIZE) {
		entry = &tf->log[tf->log_first];
		evicted = entry->data;
		tf->log_first = (tf->log_first + 1) % TARNEL_LOG_SIZE;
		tf->log_len--;
	}
	entry = &tf->log[(tf->log_first + tf->log_len) % TARNEL_LOG_SIZE];
	entry->seq = seq;
	entry->len = len;
	entry->data = msg;
	tf->log_len++;
	return evicted;
}

static void tarnel_file_free(struct kref *ref)
{
	struct tarnel_file *tf = container_of(ref, struct tarnel_file, ref);

	mutex_destroy(&tf->lock);
	kfree(tf);
}

/* ---- delayed responses ---- */

/*
 * Queues d's work again for the time left until d->due, if any is left.
 * Jiffies can lag the monotonic clock (a timekeeping CPU that the host
 * stopped for a while updates them late), so a timer counted in jiffies can
 * fire before the delay has passed on the clock user space measures it by.
 */
static bool tarnel_delayed_requeue_locked(struct tarnel_delayed *d)
{
	s64 left_us = ktime_us_delta(d->due, ktime_get());

	if (left_us <= 0)
		return false;
	queue_delayed_work(tarnel_wq, &d->work, usecs_to_jiffies(left_us));
	return true;
}

static void tarnel_delayed_fire(struct work_struct *work)
{
	struct tarnel_delayed *d = container_of(to_delayed_work(work),
						struct tarnel_delayed, work);
	struct tarnel_file *tf = d->tf;

	mutex_lock(&tf->lock);
	if (!list_empty(&d->node) && tarnel_delayed_requeue_locked(d)) {
		/* Still pending: the reference stays with the work. */
		mutex_unlock(&tf->lock);
		return;
	}
	if (list_empty(&d->node)) {
		/* Release claimed d, frees it and waits for this work. */
		mutex_unlock(&tf->lock);
	} else {
		list_del_init(&d->node);
		tf->nr_delayed--;
		atomic_long_dec(&tarnel_timers_pending);
		tarnel_charge_locked(tf, -TARNEL_DELAYED_COST);
		tarnel_queue_locked(tf, d->resp);
		mutex_unlock(&tf->lock);
		kfree(d);
	}
	/*
	 * The reference keeps tf, and the mutex that mutex_unlock() may
	 * still touch, alive until here, even when the file is released.
	 */
	kref_put(&tf->ref, tarnel_file_free);
}

static void tarnel_cancel_delayed(struct tarnel_file *tf)
{
	struct tarnel_delayed *d;

	for (;;) {
		mutex_lock(&tf->lock);
		d = list_first_entry_or_null(&tf->delayed,
					     struct tarnel_delayed, node);
		if (d) {
			list_del_init(&d->node);
			tf->nr_delayed--;
			tarnel_resp_unhold_locked(tf, d->resp);
			tarnel_charge_locked(tf, -TARNEL_DELAYED_COST);
		}
		mutex_unlock(&tf->lock);
		if (!d)
			return;
		/* The work never runs now; else it put its own reference. */
		if (cancel_delayed_work_sync(&d->work))
			kref_put(&tf->ref, tarnel_file_free);
		atomic_long_dec(&tarnel_timers_pending);
		kfree(d->resp);
		kfree(d);
	}
}

/* ---- /dev/tarnel ---- */

static struct tarnel_user *tarnel_find_user_locked(kuid_t uid)
{
	struct tarnel_user *user;

	lockdep_assert_held(&tarnel_lock);
	list_for_each_entry(user, &tarnel_users, node) {
		if (uid_eq(user->uid, uid))
			return user;
	}
	return NULL;
}

/* Frees user once it has no file; it then holds nothing. */
static void tarnel_user_put_locked(struct tarnel_user *user)
{
	lockdep_assert_held(&tarnel_lock);
	if (user->files)
		return;
	WARN_ON(atomic_long_read(&user->bytes));
	list_del(&user->node);
	atomic_long_sub(tarnel_cost(sizeof(*user)), &tarnel_bytes_held);
	kfree(user);
}

/* Whether user may open one more file: 0, -EMFILE or -ENFILE. */
static int tarnel_may_open_locked(const struct tarnel_user *user)
{
	unsigned int share = min_t(unsigned int, READ_ONCE(max_uid_files),
				   TARNEL_MAX_ID);

	lockdep_assert_held(&tarnel_lock);
	if (tarnel_is_root(user) || !share)
		return 0;
	if (user->files >= share)
		return -EMFILE;
	/* Root's own share of ids stays free. */
	if (tarnel_others_files >= TARNEL_MAX_ID - share)
		return -ENFILE;
	return 0;
}

static int tarnel_open(struct inode *inode, struct file *file)
{
	struct tarnel_user *user, *spare;
	struct tarnel_file *tf;
	int id, ret;

	tf = kzalloc(sizeof(*tf), GFP_KERNEL_ACCOUNT);
	spare = kzalloc(sizeof(*spare), GFP_KERNEL_ACCOUNT);
	if (!tf || !spare) {
		kfree(spare);
		kfree(tf);
		return -ENOMEM;
	}
	kref_init(&tf->ref);
	mutex_init(&tf->lock);
	init_waitqueue_head(&tf->wait);
	INIT_LIST_HEAD(&tf->queue);
	INIT_LIST_HEAD(&tf->delayed);
	tf->echo = TARNEL_ECHO_REQUESTS;
	tf->log_on = true;

	mutex_lock(&tarnel_lock);
	user = tarnel_find_user_locked(file->f_cred->euid);
	if (!user) {
		user = spare;
		spare = NULL;
		user->uid = file->f_cred->euid;
		atomic_long_set(&user->bytes, 0);
		list_add(&user->node, &tarnel_users);
		atomic_long_add(tarnel_cost(sizeof(*user)), &tarnel_bytes_held);
	}
	ret = tarnel_may_open_locked(user);
	if (ret)
		goto err_user;
	ret = tarnel_charge_user(user, TARNEL_FILE_COST);
	if (ret)
		goto err_user;
	id = ida_alloc_range(&tarnel_ida, tarnel_next_id, TARNEL_MAX_ID,
			     GFP_KERNEL_ACCOUNT);
	if (id == -ENOSPC)
		id = ida_alloc_range(&tarnel_ida, 1, TARNEL_MAX_ID,
				     GFP_KERNEL_ACCOUNT);
	if (id < 0) {
		ret = id == -ENOSPC ? -ENFILE : id;
		tarnel_charge_user(user, -TARNEL_FILE_COST);
		goto err_user;
	}
	tarnel_next_id = id == TARNEL_MAX_ID ? 1 : id + 1;
	tf->id = id;
	tf->user = user;
	tf->held = TARNEL_FILE_COST;
	user->files++;
	if (!tarnel_is_root(user))
		tarnel_others_files++;
	list_add_tail(&tf->node, &tarnel_files);
	tarnel_files_open++;
	tarnel_files_opened++;
	mutex_unlock(&tarnel_lock);
	kfree(spare);

	file->private_data = tf;
	stream_open(inode, file);
	/* Reads and writes say EAGAIN rather than block when asked to. */
	file->f_mode |= FMODE_NOWAIT;
	return 0;

err_user:
	tarnel_user_put_locked(user);
	mutex_unlock(&tarnel_lock);
	kfree(spare);
	mutex_destroy(&tf->lock);
	kfree(tf);
	return ret;
}

static int tarnel_release(struct inode *inode, struct file *file)
{
	struct tarnel_file *tf = file->private_data;
	struct tarnel_user *user = tf->user;
	struct tarnel_resp *resp, *next;

	/*
	 * No call is in progress. A control command that found tf before it
	 * left the list may still hold it, but adds nothing once released.
	 */
	mutex_lock(&tf->lock);
	tf->released = true;
	mutex_unlock(&tf->lock);
	mutex_lock(&tarnel_lock);
	list_del(&tf->node);
	tarnel_files_open--;
	mutex_unlock(&tarnel_lock);
	ida_free(&tarnel_ida, tf->id);

	tarnel_cancel_delayed(tf);
	mutex_lock(&tf->lock);
	list_for_each_entry_safe(resp, next, &tf->queue, node) {
		list_del(&resp->node);
		tarnel_resp_unhold_locked(tf, resp);
		kfree(resp);
	}
	tf->nr_queued = 0;
	tarnel_log_clear_locked(tf);
	tarnel_charge_locked(tf, -TARNEL_FILE_COST);
	WARN_ON(tf->held);
	mutex_unlock(&tf->lock);

	/* Only now, with all of tf's charges given back, may user go. */
	mutex_lock(&tarnel_lock);
	user->files--;
	if (!tarnel_is_root(user))
		tarnel_others_files--;
	tarnel_user_put_locked(user);
	mutex_unlock(&tarnel_lock);
	kref_put(&tf->ref, tarnel_file_free);
	return 0;
}

static bool tarnel_read_ready(struct tarnel_file *tf, unsigned long gen)
{
	return READ_ONCE(tf->hungup) || READ_ONCE(tf->read_returns) ||
	       READ_ONCE(tf->flush_gen) != gen || READ_ONCE(tf->wake_token) ||
	       !list_empty(&tf->queue);
}

static ssize_t tarnel_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct tarnel_file *tf = file->private_data;
	bool nowait = iocb->ki_flags & IOCB_NOWAIT;
	bool nonblock = nowait || (file->f_flags & O_NONBLOCK);
	size_t count = iov_iter_count(to);
	struct tarnel_resp *resp = NULL;
	unsigned long gen;
	ssize_t ret = 0;
	size_t len;

	if (!count)
		return 0;

	if (!nowait)
		mutex_lock(&tf->lock);
	else if (!mutex_trylock(&tf->lock))
		return -EAGAIN;
	gen = tf->flush_gen;
	while (!tarnel_read_ready(tf, gen)) {
		if (nonblock) {
			ret = -EAGAIN;
			goto out_unlock;
		}
		tf->readers_waiting++;
		mutex_unlock(&tf->lock);
		ret = wait_event_interruptible(tf->wait,
					       tarnel_read_ready(tf, gen));
		mutex_lock(&tf->lock);
		tf->readers_waiting--;
		/*
		 * A flush that came while this reader was counted advanced
		 * flush_gen instead of leaving the token: it wins over the
		 * signal, or its wake-up would be lost.
		 */
		if (ret && !tarnel_read_ready(tf, gen)) {
			tf->reader_interrupted = true;
			goto out_unlock;
		}
	}

	if (tf->hungup) {
		ret = 0;
	} else if (tf->read_returns) {
		WRITE_ONCE(tf->read_returns, tf->read_returns - 1);
		ret = -tf->read_errno;
	} else if (tf->flush_gen != gen) {
		ret = 0;
	} else if (tf->wake_token) {
		WRITE_ONCE(tf->wake_token, false);
		ret = 0;
	} else {
		resp = list_first_entry(&tf->queue, struct tarnel_resp, node);
		list_del(&resp->node);
		tf->nr_queued--;
		tarnel_resp_unhold_locked(tf, resp);
	}
out_unlock:
	mutex_unlock(&tf->lock);
	if (!resp)
		return ret;

	/* The part of the response beyond count is dropped with it. */
	len = min(count, resp->len);
	if (copy_to_iter(resp->data, len, to) == len) {
		atomic64_inc(&tf->reads);
		ret = len;
	} else {
		ret = -EFAULT;
	}
	kfree(resp);
	return ret;
}

/* Counts a failed write; under IOCB_NOWAIT -EAGAIN if that would wait. */
static int tarnel_count_failed(struct tarnel_file *tf, bool nowait)
{
	if (!nowait)
		mutex_lock(&tf->lock);
	else if (!mutex_trylock(&tf->lock))
		return -EAGAIN;
	tf->failed++;
	mutex_unlock(&tf->lock);
	return 0;
}

/*
 * One message per call, also when it comes in a vector of pieces. Under
 * IOCB_NOWAIT (io_uring's first try, RWF_NOWAIT) a write that would wait for
 * memory or for the file's lock fails with EAGAIN instead, taking nothing
 * and counting nothing: it is tried again where it may wait.
 */
static ssize_t tarnel_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct tarnel_file *tf = iocb->ki_filp->private_data;
	bool nowait = iocb->ki_flags & IOCB_NOWAIT;
	gfp_t gfp = nowait ? GFP_NOWAIT | __GFP_ACCOUNT | __GFP_NOWARN :
			     GFP_KERNEL_ACCOUNT;
	size_t count = iov_iter_count(from);
	struct tarnel_resp *echo = NULL;
	struct tarnel_frame frame;
	u8 *msg = NULL, *evicted = NULL;
	bool valid = false, answer;
	long delta = 0;
	ssize_t ret;

	if (count && count <= TARNEL_WIRE_MAX_MESSAGE) {
		/* kvmalloc() falls back to vmalloc only for GFP_KERNEL. */
		msg = nowait ? kmalloc(count, gfp) : kvmalloc(count, gfp);
		if (!msg)
			goto err_nomem;
		if (!copy_from_iter_full(msg, count, from)) {
			kvfree(msg);
			return tarnel_count_failed(tf, nowait) ?: -EFAULT;
		}
		valid = tarnel_decode(msg, count, &frame);
		if (valid) {
			/* Made now; whether it is sent is known later. */
			echo = tarnel_echo_alloc(&frame, gfp);
			if (!echo) {
				kvfree(msg);
				goto err_nomem;
			}
		}
	}

	if (!nowait) {
		mutex_lock(&tf->lock);
	} else if (!mutex_trylock(&tf->lock)) {
		kvfree(msg);
		kfree(echo);
		return -EAGAIN;
	}
	if (tf->hungup) {
		tf->failed++;
		ret = -EIO;
		goto out_unlock;
	}
	if (tf->write_fails) {
		tf->write_fails--;
		tf->failed++;
		ret = -tf->write_errno;
		goto out_unlock;
	}
	if (!valid) {
		tf->refused++;
		ret = -EINVAL;
		goto out_unlock;
	}
	answer = tf->echo == TARNEL_ECHO_ALL ||
		 (tf->echo == TARNEL_ECHO_REQUESTS &&
		  frame.cmd_type == TARNEL_WIRE_CMD_REQUEST);
	if (answer && tarnel_full_locked(tf)) {
		/* A reader that never reads stops the writer, not memory. */
		tf->failed++;
		ret = -ENOSPC;
		goto out_unlock;
	}
	if (tf->log_on)
		delta += tarnel_cost(count) - tarnel_log_evicts_locked(tf);
	if (answer)
		delta += tarnel_resp_cost(echo);
	ret = tarnel_charge_locked(tf, delta);
	if (ret) {
		tf->failed++;
		goto out_unlock;
	}

	tf->seq++;
	tf->messages++;
	tf->bytes += count;
	if (tf->log_on) {
		evicted = tarnel_log_add_locked(tf, tf->seq, msg, count);
		msg = NULL;
	}
	if (answer) {
		tarnel_store_u32(echo->data + TARNEL_WIRE_ECHO_SEQUENCE_OFFSET, tf->seq);
		atomic_long_inc(&tarnel_responses_held);
		tarnel_queue_locked(tf, echo);
		echo = NULL;
	}
	ret = count;
out_unlock:
	mutex_unlock(&tf->lock);
	kvfree(evicted);
	kvfree(msg);
	kfree(echo);
	return ret;

err_nomem:
	if (nowait)
		return -EAGAIN;
	tarnel_count_failed(tf, false);
	return -ENOMEM;
}

static __poll_t tarnel_poll(struct file *file, poll_table *wait)
{
	struct tarnel_file *tf = file->private_data;
	__poll_t mask = 0;

	poll_wait(file, &tf->wait, wait);
	mutex_lock(&tf->lock);
	/* Readable whenever a read would not block, as read decides it. */
	if (!list_empty(&tf->queue) || tf->read_returns || tf->wake_token)
		mask |= EPOLLIN | EPOLLRDNORM;
	if (tf->hungup)
		mask |= EPOLLHUP;
	else
		mask |= EPOLLOUT | EPOLLWRNORM;
	mutex_unlock(&tf->lock);
	return mask;
}

/*
 * Every close of every handle of the file, dup'd and inherited ones too.
 * A reader that is between its check of its own state and its read when
 * the close comes finds the token and returns 0 all the same. The wake-up
 * also reaches pollers, for whom the token makes the file readable.
 */
static int tarnel_flush(struct file *file, fl_owner_t id)
{
	struct tarnel_file *tf = file->private_data;

	mutex_lock(&tf->lock);
	tf->flushes++;
	if (READ_ONCE(wake_on_flush)) {
		if (tf->readers_waiting)
			WRITE_ONCE(tf->flush_gen, tf->flush_gen + 1);
		if (!tf->readers_waiting || tf->reader_interrupted)
			WRITE_ONCE(tf->wake_token, true);
		tf->reader_interrupted = false;
		/*
		 * The close of the last handle leaves no one to read, and no
		 * owner to signal: its SIGIO would come after close() for a
		 * descriptor that may already name another file.
		 */
		if (file_count(file) > 1)
			tarnel_wake_readable_locked(tf);
	}
	mutex_unlock(&tf->lock);
	return 0;
}

static int tarnel_fasync(int fd, struct file *file, int on)
{
	struct tarnel_file *tf = file->private_data;

	return fasync_helper(fd, file, on, &tf->fasync);
}

/*
 * No splice_read or splice_write: splice, sendfile, copy_file_range and tee
 * fail with EINVAL, as a message must be one write and a response one read.
 */
static const struct file_operations tarnel_fops = {
	.owner = THIS_MODULE,
	.open = tarnel_open,
	.release = tarnel_release,
	.read_iter = tarnel_read_iter,
	.write_iter = tarnel_write_iter,
	.poll = tarnel_poll,
	.flush = tarnel_flush,
	.fasync = tarnel_fasync,
};

static struct miscdevice tarnel_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tarnel",
	.fops = &tarnel_fops,
	.mode = 0600,
};

/* ---- /dev/tarnel-control ---- */

struct tarnel_ctl {
	/*
	 * lock guards the fields below and runs one handle's reads and
	 * commands one at a time. Taken before tarnel_lock.
	 */
	struct mutex lock;
	char *text;			/* what reads return, from offset 0 */
	size_t len;
	size_t text_size;		/* allocated */
	char *dump;			/* from dump FILE, for the next read */
	size_t dump_len;
	size_t dump_size;
};

/*
 * The control handles' state and texts are counted apart from what files
 * hold, and not refused at a bound: the node is root's, and its snapshot
 * must work when the files hold all they may. They are at most one snapshot
 * and one dump for each open control handle.
 */
static atomic_long_t tarnel_ctl_bytes = ATOMIC_LONG_INIT(0);

static void tarnel_charge_ctl(long delta)
{
	atomic_long_add(delta, &tarnel_ctl_bytes);
}

/* References on every open file, for work without tarnel_lock. */
struct tarnel_files_ref {
	struct tarnel_file **files;	/* in order of opening */
	unsigned int nr;
	size_t size;			/* of files, allocated */
	unsigned int files_open;	/* the module's counts at the time */
	u64 files_opened;
};

/*
 * Takes a reference on every open file, holding tarnel_lock only for that:
 * the caller then works on each under its own lock (skipping those released
 * meanwhile) and puts them with tarnel_files_put().
 */
static int tarnel_files_get(struct tarnel_files_ref *fr)
{
	struct tarnel_file *tf;
	unsigned int room;

	mutex_lock(&tarnel_lock);
	room = tarnel_files_open;
	for (;;) {
		mutex_unlock(&tarnel_lock);
		/* Room for files opened meanwhile, and a try again if short. */
		room += 64;
		fr->size = array_size(room, sizeof(*fr->files));
		fr->files = kvmalloc(fr->size, GFP_KERNEL_ACCOUNT);
		if (!fr->files)
			return -ENOMEM;
		mutex_lock(&tarnel_lock);
		if (tarnel_files_open <= room)
			break;
		room = tarnel_files_open;
		kvfree(fr->files);
	}
	fr->nr = 0;
	list_for_each_entry(tf, &tarnel_files, node) {
		kref_get(&tf->ref);
		fr->files[fr->nr++] = tf;
	}
	fr->files_open = tarnel_files_open;
	fr->files_opened = tarnel_files_opened;
	mutex_unlock(&tarnel_lock);
	tarnel_charge_ctl(tarnel_cost(fr->size));
	return 0;
}

static void tarnel_files_put(struct tarnel_files_ref *fr)
{
	unsigned int i;

	for (i = 0; i < fr->nr; i++)
		kref_put(&fr->files[i]->ref, tarnel_file_free);
	kvfree(fr->files);
	tarnel_charge_ctl(-tarnel_cost(fr->size));
}

/* A number in plain decimal: no sign, no leading zero, at most max. */
static int tarnel_parse_uint(const char *word, unsigned int max,
			     unsigned int *value)
{
	if (!isdigit(word[0]) || (word[0] == '0' && word[1]) ||
	    kstrtouint(word, 10, value) || *value > max)
		return -EINVAL;
	return 0;
}

static int tarnel_parse_on_off(const char *word, bool *on)
{
	if (!strcmp(word, "on"))
		*on = true;
	else if (!strcmp(word, "off"))
		*on = false;
	else
		return -EINVAL;
	return 0;
}

/* FILE: an id in decimal, or `last`, the newest file still open. */
static int tarnel_find_file(const char *word, struct tarnel_file **found)
{
	struct tarnel_file *tf;
	unsigned int id;

	lockdep_assert_held(&tarnel_lock);
	if (!strcmp(word, "last")) {
		if (list_empty(&tarnel_files))
			return -ENOENT;
		*found = list_last_entry(&tarnel_files, struct tarnel_file,
					 node);
		return 0;
	}
	if (tarnel_parse_uint(word, UINT_MAX, &id) || !id)
		return -EINVAL;
	list_for_each_entry(tf, &tarnel_files, node) {
		if (tf->id == id) {
			*found = tf;
			return 0;
		}
	}
	return -ENOENT;
}

static int tarnel_parse_errno(const char *word, bool zero_ok, int *err)
{
	unsigned int value;

	if (tarnel_parse_uint(word, TARNEL_MAX_ERRNO, &value) ||
	    (!zero_ok && !value))
		return -EINVAL;
	*err = value;
	return 0;
}

static int tarnel_parse_count(int argc, char **argv, unsigned int *count)
{
	*count = 1;
	if (argc == 4)
		return tarnel_parse_uint(argv[3], UINT_MAX, count);
	return argc == 3 ? 0 : -EINVAL;
}

/* A control command's words, once parsed. */
struct tarnel_ctl_args {
	struct tarnel_file *tf;		/* FILE, for the commands that name one */
	const char *hex;
	unsigned int delay;		/* milliseconds */
	unsigned int count;
	int err;
	bool on;
	enum tarnel_echo echo;
};

/* respond FILE HEX [delay=MS] */
static int tarnel_parse_respond(int argc, char **argv,
				struct tarnel_ctl_args *args)
{
	size_t hex_len = strlen(argv[2]);

	if (hex_len < 2 || hex_len % 2 || hex_len > 2 * TARNEL_MAX_RESPOND)
		return -EINVAL;
	args->hex = argv[2];
	args->delay = 0;
	if (argc == 4) {
		if (strncmp(argv[3], "delay=", 6) ||
		    tarnel_parse_uint(argv[3] + 6, TARNEL_MAX_DELAY_MS,
				      &args->delay))
			return -EINVAL;
	}
	return 0;
}

static int tarnel_ctl_respond(struct tarnel_ctl *ctl,
			      const struct tarnel_ctl_args *args)
{
	struct tarnel_file *tf = args->tf;
	struct tarnel_delayed *d = NULL;
	struct tarnel_resp *resp;
	int ret;

	resp = tarnel_resp_alloc(strlen(args->hex) / 2, GFP_KERNEL_ACCOUNT);
	if (!resp)
		return -ENOMEM;
	if (hex2bin(resp->data, args->hex, resp->len)) {
		ret = -EINVAL;
		goto err_free;
	}
	if (args->delay) {
		d = kzalloc(sizeof(*d), GFP_KERNEL_ACCOUNT);
		if (!d) {
			ret = -ENOMEM;
			goto err_free;
		}
		INIT_LIST_HEAD(&d->node);
		INIT_DELAYED_WORK(&d->work, tarnel_delayed_fire);
		d->tf = tf;
		d->resp = resp;
	}

	mutex_lock(&tf->lock);
	if (tf->released)
		ret = -ENOENT;
	else if (tarnel_full_locked(tf))
		ret = -ENOSPC;
	else
		ret = tarnel_charge_locked(tf, tarnel_resp_cost(resp) +
					   (d ? TARNEL_DELAYED_COST : 0));
	if (ret) {
		mutex_unlock(&tf->lock);
		goto err_free;
	}
	atomic_long_inc(&tarnel_responses_held);
	if (d) {
		list_add_tail(&d->node, &tf->delayed);
		tf->nr_delayed++;
		atomic_long_inc(&tarnel_timers_pending);
		kref_get(&tf->ref);
		/* Never before the delay on the monotonic clock. */
		d->due = ktime_add_ms(ktime_get(), args->delay);
		queue_delayed_work(tarnel_wq, &d->work,
				   msecs_to_jiffies(args->delay));
	} else {
		tarnel_queue_locked(tf, resp);
	}
	mutex_unlock(&tf->lock);
	return 0;

err_free:
	kfree(d);
	kfree(resp);
	return ret;
}

/* The log of a file as text: one `message SEQ LEN HEX` line a message. */
static int tarnel_ctl_dump(struct tarnel_ctl *ctl,
			   const struct tarnel_ctl_args *args)
{
	struct tarnel_file *tf = args->tf;
	size_t size = 1, len = 0;
	unsigned int i;
	char *text;

	/* Only this file waits for the copy, not the module. */
	mutex_lock(&tf->lock);
	if (tf->released) {
		mutex_unlock(&tf->lock);
		return -ENOENT;
	}
	for (i = 0; i < tf->log_len; i++)
		size += 32 + 2 * tf->log[(tf->log_first + i) %
					 TARNEL_LOG_SIZE].len;
	text = kvmalloc(size, GFP_KERNEL_ACCOUNT);
	if (!text) {
		mutex_unlock(&tf->lock);
		return -ENOMEM;
	}
	for (i = 0; i < tf->log_len; i++) {
		struct tarnel_logged *entry =
			&tf->log[(tf->log_first + i) % TARNEL_LOG_SIZE];

		len += scnprintf(text + len, size - len, "message %u %zu ",
				 entry->seq, entry->len);
		bin2hex(text + len, entry->data, entry->len);
		len += 2 * entry->len;
		text[len++] = '\n';
	}
	mutex_unlock(&tf->lock);

	lockdep_assert_held(&ctl->lock);
	kvfree(ctl->dump);
	tarnel_charge_ctl(tarnel_cost(size) - tarnel_cost(ctl->dump_size));
	ctl->dump = text;
	ctl->dump_len = len;
	ctl->dump_size = size;
	return 0;
}

static int tarnel_ctl_reset(struct tarnel_ctl *ctl,
			    const struct tarnel_ctl_args *args)
{
	struct tarnel_files_ref fr;
	unsigned int i;
	int ret;

	ret = tarnel_files_get(&fr);
	if (ret)
		return ret;
	WRITE_ONCE(wake_on_flush, tarnel_wake_default);
	for (i = 0; i < fr.nr; i++) {
		struct tarnel_file *tf = fr.files[i];

		mutex_lock(&tf->lock);
		tf->write_fails = 0;
		WRITE_ONCE(tf->read_returns, 0);
		tf->echo = TARNEL_ECHO_REQUESTS;
		tf->log_on = true;
		mutex_unlock(&tf->lock);
	}
	tarnel_files_put(&fr);
	return 0;
}

/* wake-on-flush on|off */
static int tarnel_parse_switch(int argc, char **argv,
			       struct tarnel_ctl_args *args)
{
	return tarnel_parse_on_off(argv[1], &args->on);
}

static int tarnel_ctl_wake_on_flush(struct tarnel_ctl *ctl,
				    const struct tarnel_ctl_args *args)
{
	WRITE_ONCE(wake_on_flush, args->on);
	return 0;
}

/* ERRNO [COUNT] after FILE; ERRNO 0 only if zero_ok. */
static int tarnel_parse_errno_count(int argc, char **argv, bool zero_ok,
				    struct tarnel_ctl_args *args)
{
	if (tarnel_parse_errno(argv[2], zero_ok, &args->err) ||
	    tarnel_parse_count(argc, argv, &args->count))
		return -EINVAL;
	return 0;
}

/* fail-write FILE ERRNO [COUNT], ERRNO above 0 */
static int tarnel_parse_fail_write(int argc, char **argv,
				   struct tarnel_ctl_args *args)
{
	return tarnel_parse_errno_count(argc, argv, false, args);
}

static void tarnel_ctl_fail_write_locked(struct tarnel_file *tf,
					 const struct tarnel_ctl_args *args)
{
	tf->write_errno = args->err;
	tf->write_fails = args->count;
}

/* read-return FILE ERRNO [COUNT], ERRNO 0 for end of file */
static int tarnel_parse_read_return(int argc, char **argv,
				    struct tarnel_ctl_args *args)
{
	return tarnel_parse_errno_count(argc, argv, true, args);
}

static void tarnel_ctl_read_return_locked(struct tarnel_file *tf,
					  const struct tarnel_ctl_args *args)
{
	tf->read_errno = args->err;
	WRITE_ONCE(tf->read_returns, args->count);
	if (args->count)
		tarnel_wake_readable_locked(tf);
}

static void tarnel_ctl_hangup_locked(struct tarnel_file *tf,
				     const struct tarnel_ctl_args *args)
{
	WRITE_ONCE(tf->hungup, true);
	/*
	 * Every waiter, EPOLLEXCLUSIVE ones too: a hang-up lasts, and each of
	 * them has to learn of it, not the first only.
	 */
	__wake_up(&tf->wait, TASK_INTERRUPTIBLE, 0, poll_to_key(EPOLLHUP));
	kill_fasync(&tf->fasync, SIGIO, POLL_HUP);
}

/* echo FILE requests|all|off */
static int tarnel_parse_echo(int argc, char **argv,
			     struct tarnel_ctl_args *args)
{
	if (!strcmp(argv[2], "requests"))
		args->echo = TARNEL_ECHO_REQUESTS;
	else if (!strcmp(argv[2], "all"))
		args->echo = TARNEL_ECHO_ALL;
	else if (!strcmp(argv[2], "off"))
		args->echo = TARNEL_ECHO_OFF;
	else
		return -EINVAL;
	return 0;
}

static void tarnel_ctl_echo_locked(struct tarnel_file *tf,
				   const struct tarnel_ctl_args *args)
{
	tf->echo = args->echo;
}

/* log FILE on|off */
static int tarnel_parse_log(int argc, char **argv,
			    struct tarnel_ctl_args *args)
{
	return tarnel_parse_on_off(argv[2], &args->on);
}

static void tarnel_ctl_log_locked(struct tarnel_file *tf,
				  const struct tarnel_ctl_args *args)
{
	tf->log_on = args->on;
	if (!args->on)
		tarnel_log_clear_locked(tf);
}

struct tarnel_ctl_cmd {
	const char *name;
	bool names_file;		/* the first argument is a FILE */
	int min_words, max_words;	/* counting the name */
	/* Checks the words and fills in args; none for a fixed form. */
	int (*parse)(int argc, char **argv, struct tarnel_ctl_args *args);
	/* Runs with a reference on the FILE named, if any. */
	int (*run)(struct tarnel_ctl *ctl, const struct tarnel_ctl_args *args);
	/*
	 * Or, for a switch of the FILE named, sets it with the file's lock
	 * held, unless it is released; setting a switch cannot fail.
	 */
	void (*set_locked)(struct tarnel_file *tf,
			   const struct tarnel_ctl_args *args);
};

static const struct tarnel_ctl_cmd tarnel_ctl_cmds[] = {
	{ .name = "wake-on-flush", .min_words = 2, .max_words = 2,
	  .parse = tarnel_parse_switch, .run = tarnel_ctl_wake_on_flush },
	{ .name = "reset", .min_words = 1, .max_words = 1,
	  .run = tarnel_ctl_reset },
	{ .name = "respond", .names_file = true, .min_words = 3, .max_words = 4,
	  .parse = tarnel_parse_respond, .run = tarnel_ctl_respond },
	{ .name = "dump", .names_file = true, .min_words = 2, .max_words = 2,
	  .run = tarnel_ctl_dump },
	{ .name = "fail-write", .names_file = true, .min_words = 3,
	  .max_words = 4, .parse = tarnel_parse_fail_write,
	  .set_locked = tarnel_ctl_fail_write_locked },
	{ .name = "read-return", .names_file = true, .min_words = 3,
	  .max_words = 4, .parse = tarnel_parse_read_return,
	  .set_locked = tarnel_ctl_read_return_locked },
	{ .name = "hangup", .names_file = true, .min_words = 2, .max_words = 2,
	  .set_locked = tarnel_ctl_hangup_locked },
	{ .name = "echo", .names_file = true, .min_words = 3, .max_words = 3,
	  .parse = tarnel_parse_echo, .set_locked = tarnel_ctl_echo_locked },
	{ .name = "log", .names_file = true, .min_words = 3, .max_words = 3,
	  .parse = tarnel_parse_log, .set_locked = tarnel_ctl_log_locked },
};

static int tarnel_ctl_run(struct tarnel_ctl *ctl,
			  const struct tarnel_ctl_cmd *cmd,
			  struct tarnel_ctl_args *args, int argc, char **argv)
{
	int ret = 0;

	if (argc < cmd->min_words || argc > cmd->max_words)
		return -EINVAL;
	if (cmd->parse) {
		ret = cmd->parse(argc, argv, args);
		if (ret)
			return ret;
	}
	if (!cmd->set_locked)
		return cmd->run(ctl, args);
	mutex_lock(&args->tf->lock);
	if (args->tf->released)
		ret = -ENOENT;
	else
		cmd->set_locked(args->tf, args);
	mutex_unlock(&args->tf->lock);
	return ret;
}

static int tarnel_ctl_command(struct tarnel_ctl *ctl, char *line)
{
	struct tarnel_ctl_args args = {};
	const struct tarnel_ctl_cmd *cmd = NULL;
	char *argv[TARNEL_MAX_WORDS], *word;
	int argc = 0, ret;
	size_t i;

	while ((word = strsep(&line, " \t\n"))) {
		if (!*word)
			continue;
		if (argc == TARNEL_MAX_WORDS)
			return -EINVAL;
		argv[argc++] = word;
	}
	if (!argc)
		return -EINVAL;
	for (i = 0; i < ARRAY_SIZE(tarnel_ctl_cmds); i++) {
		if (!strcmp(argv[0], tarnel_ctl_cmds[i].name)) {
			cmd = &tarnel_ctl_cmds[i];
			break;
		}
	}
	if (!cmd || (cmd->names_file && argc < 2))
		return -EINVAL;

	/*
	 * A FILE that is not open fails first, whatever follows it. The
	 * reference keeps the file while the command runs without
	 * tarnel_lock.
	 */
	if (cmd->names_file) {
		mutex_lock(&tarnel_lock);
		ret = tarnel_find_file(argv[1], &args.tf);
		if (!ret)
			kref_get(&args.tf->ref);
		mutex_unlock(&tarnel_lock);
		if (ret)
			return ret;
	}
	ret = tarnel_ctl_run(ctl, cmd, &args, argc, argv);
	if (args.tf)
		kref_put(&args.tf->ref, tarnel_file_free);
	return ret;
}

static ssize_t tarnel_ctl_write(struct file *file, const char __user *buf,
				size_t count, loff_t *ppos)
{
	struct tarnel_ctl *ctl = file->private_data;
	char *line;
	int ret;

	if (!count || count > TARNEL_MAX_COMMAND)
		return -EINVAL;
	line = memdup_user_nul(buf, count);
	if (IS_ERR(line))
		return PTR_ERR(line);
	/* A NUL inside the command would hide the rest of it. */
	if (strlen(line) != count) {
		ret = -EINVAL;
	} else {
		mutex_lock(&ctl->lock);
		ret = tarnel_ctl_command(ctl, line);
		mutex_unlock(&ctl->lock);
	}
	kfree(line);
	return ret ? ret : count;
}

/*
 * The counters as text into ctl: the module's, then one line per open file.
 * control-bytes-held is read first, so it leaves out the snapshot's own
 * buffers.
 */
static int tarnel_snapshot(struct tarnel_ctl *ctl)
{
	long ctl_held = atomic_long_read(&tarnel_ctl_bytes);
	struct tarnel_files_ref fr;
	size_t size, len;
	unsigned int i;
	char *text;
	int ret;

	ret = tarnel_files_get(&fr);
	if (ret)
		return ret;
	size = (fr.nr + 2) * TARNEL_LINE_SIZE;
	text = kvmalloc(size, GFP_KERNEL_ACCOUNT);
	if (!text) {
		tarnel_files_put(&fr);
		return -ENOMEM;
	}
	len = scnprintf(text, size,
			"wake-on-flush %d\nfiles-open %u\nfiles-opened %llu\n"
			"responses-held %ld\nbytes-held %ld\n"
			"timers-pending %ld\ncontrol-bytes-held %ld\n",
			READ_ONCE(wake_on_flush), fr.files_open,
			fr.files_opened,
			atomic_long_read(&tarnel_responses_held),
			atomic_long_read(&tarnel_bytes_held),
			atomic_long_read(&tarnel_timers_pending), ctl_held);
	for (i = 0; i < fr.nr; i++) {
		struct tarnel_file *tf = fr.files[i];

		mutex_lock(&tf->lock);
		if (tf->released) {
			mutex_unlock(&tf->lock);
			continue;
		}
		len += scnprintf(text + len, size - len,
				 "file %d messages %llu refused %llu failed %llu bytes %llu queued %u reads %llu readers-waiting %u flushes %llu hungup %d\n",
				 tf->id, tf->messages, tf->refused, tf->failed,
				 tf->bytes, tf->nr_queued,
				 (u64)atomic64_read(&tf->reads),
				 tf->readers_waiting, tf->flushes, tf->hungup);
		mutex_unlock(&tf->lock);
	}
	tarnel_files_put(&fr);
	tarnel_charge_ctl(tarnel_cost(size));
	ctl->text = text;
	ctl->len = len;
	ctl->text_size = size;
	return 0;
}

static ssize_t tarnel_ctl_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	struct tarnel_ctl *ctl = file->private_data;
	ssize_t ret;

	mutex_lock(&ctl->lock);
	if (*ppos == 0) {
		kvfree(ctl->text);
		tarnel_charge_ctl(-tarnel_cost(ctl->text_size));
		ctl->text = NULL;
		ctl->len = 0;
		ctl->text_size = 0;
		if (ctl->dump) {
			ctl->text = ctl->dump;
			ctl->len = ctl->dump_len;
			ctl->text_size = ctl->dump_size;
			ctl->dump = NULL;
			ctl->dump_size = 0;
		} else {
			ret = tarnel_snapshot(ctl);
			if (ret)
				goto out_unlock;
		}
	}
	ret = simple_read_from_buffer(buf, count, ppos, ctl->text, ctl->len);
out_unlock:
	mutex_unlock(&ctl->lock);
	return ret;
}

static int tarnel_ctl_open(struct inode *inode, struct file *file)
{
	struct tarnel_ctl *ctl;

	ctl = kzalloc(sizeof(*ctl), GFP_KERNEL_ACCOUNT);
	if (!ctl)
		return -ENOMEM;
	tarnel_charge_ctl(tarnel_cost(sizeof(*ctl)));
	mutex_init(&ctl->lock);
	file->private_data = ctl;
	return 0;
}

static int tarnel_ctl_release(struct inode *inode, struct file *file)
{
	struct tarnel_ctl *ctl = file->private_data;

	kvfree(ctl->text);
	kvfree(ctl->dump);
	tarnel_charge_ctl(-tarnel_cost(ctl->text_size) -
			  tarnel_cost(ctl->dump_size) - tarnel_cost(sizeof(*ctl)));
	mutex_destroy(&ctl->lock);
	kfree(ctl);
	return 0;
}

static const struct file_operations tarnel_ctl_fops = {
	.owner = THIS_MODULE,
	.open = tarnel_ctl_open,
	.release = tarnel_ctl_release,
	.read = tarnel_ctl_read,
	.write = tarnel_ctl_write,
	.llseek = default_llseek,
};

static struct miscdevice tarnel_ctl_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tarnel-control",
	.fops = &tarnel_ctl_fops,
	.mode = 0600,
};

static int __init tarnel_module_init(void)
{
	int ret;

	tarnel_wake_default = wake_on_flush;
	tarnel_wq = alloc_workqueue("tarnel", 0, 0);
	if (!tarnel_wq)
		return -ENOMEM;
	ret = misc_register(&tarnel_misc);
	if (ret)
		goto err_wq;
	ret = misc_register(&tarnel_ctl_misc);
	if (ret)
		goto err_misc;
	return 0;

err_misc:
	misc_deregister(&tarnel_misc);
err_wq:
	destroy_workqueue(tarnel_wq);
	return ret;
}

static void __exit tarnel_module_exit(void)
{
	/* Every file is closed (each held a module reference). */
	misc_deregister(&tarnel_ctl_misc);
	misc_deregister(&tarnel_misc);
	/* Waits for a delayed response's work that is still returning. */
	destroy_workqueue(tarnel_wq);
	WARN_ON(!list_empty(&tarnel_files));
	ida_destroy(&tarnel_ida);
	WARN_ON(!list_empty(&tarnel_users));
	WARN_ON(atomic_long_read(&tarnel_responses_held) ||
		atomic_long_read(&tarnel_bytes_held) ||
		atomic_long_read(&tarnel_ctl_bytes) ||
		atomic_long_read(&tarnel_timers_pending));
}

module_init(tarnel_module_init);
module_exit(tarnel_module_exit);

MODULE_DESCRIPTION("tarnel test device: /dev/tarnel and its control node");
MODULE_LICENSE("GPL");
