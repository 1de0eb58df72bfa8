// SPDX-License-Identifier: Apache-2.0
// The namespace, the mounts, the FUSE operations and the command's process.
//
// The process that calls run_emulated() leaves the caller's mount namespace
// (and, without root, its user namespace), puts a tmpfs over /dev holding the
// host's entries (each bound from the old /dev) and an empty file "tarnel",
// mounts the FUSE file system on that file, and forks the command. It serves
// the file system on libfuse's threads until the command ends. The command
// dies with it (PR_SET_PDEATHSIG), and the mounts die with the namespace's
// last process: nothing outlives a killed server on the host.
#define FUSE_USE_VERSION 34

#include "fuse_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "error_text.h"

namespace tarnel_emulator {

namespace {

constexpr char kDevice[] = "/dev/tarnel";
constexpr mode_t kDeviceMode = 0600;  // the driver's node is crw-------
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kDirectoryMode = 0755;
// A command's exit codes as a shell gives them.
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
constexpr int kKilledBy = 128;  // plus the signal's number

struct Server {
    DeviceModel *model = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
};

// fi->fh of an open file.
struct Handle {
    std::shared_ptr<File> file;
};

Server server;

Handle &handle_of(const fuse_file_info *fi) {
    // libfuse keeps a file's handle as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return *reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh));
}

// One write, so that lines of threads do not mix; a failure has nowhere to go.
void write_stderr(const std::string &text) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    (void)written;
}

void report(const std::string &text) {
    write_stderr("tarnel-emulator: " + text + "\n");
}

// --- the file system: one regular file, its root ---------------------------------------

struct stat attributes() {
    struct stat st = {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | kDeviceMode;
    st.st_nlink = 1;
    st.st_uid = server.uid;
    st.st_gid = server.gid;
    return st;
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info * /*fi*/) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = attributes();
    fuse_reply_attr(req, &st, 0);
}

// An open with O_TRUNC (creat) sets the size to 0 first: nothing to change.
void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat * /*attr*/, int /*to_set*/,
                fuse_file_info *fi) {
    on_getattr(req, ino, fi);
}

// Calls that fail after a rule's delay= wait here rather than on one of
// libfuse's threads, and a signal of their caller ends them at once with
// EINTR: the kernel makes a killed caller wait for the answer of a call it
// has handed over, so a process killed in such a call could not exit for
// the whole delay. As with reads, a call is announced before it registers
// for interruptions (libfuse may call back at once, when a reply would free
// the request under it) and handed over after.
class DelayedFailures {
  public:
    uint64_t announce() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        const uint64_t id = next_++;
        calls_[id] = Call{};
        return id;
    }

    void hand_over(uint64_t id, fuse_req_t req, int error, uint32_t delay_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        Call &call = calls_[id];
        if (call.interrupted) {
            calls_.erase(id);
            fuse_reply_err(req, EINTR);
            return;
        }
        call.req = req;
        call.error = error;
        due_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), id);
        wake_.notify_one();
    }

    void interrupt(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto call = calls_.find(id);
        if (call == calls_.end()) return;
        if (call->second.req == nullptr) {
            call->second.interrupted = true;
            return;
        }
        fuse_reply_err(call->second.req, EINTR);
        calls_.erase(call);
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Call {
        fuse_req_t req = nullptr;  // null until handed over
        int error = 0;
        bool interrupted = false;
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (Clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            auto call = calls_.find(first->second);
            due_.erase(first);
            if (call == calls_.end()) continue;  // interrupted
            fuse_reply_err(call->second.req, call->second.error);
            calls_.erase(call);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    uint64_t next_ = 1;
    std::map<uint64_t, Call> calls_;
    std::multimap<Clock::time_point, uint64_t> due_;
};

DelayedFailures delayed_failures;

void on_delayed_interrupt(fuse_req_t /*req*/, void *data) {
    delayed_failures.interrupt(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
}

// A call that fails, at once or after the failure's delay.
void fail(fuse_req_t req, const DeviceModel::Failure &failure) {
    if (failure.delay_ms == 0) {
        fuse_reply_err(req, failure.error);
        return;
    }
    const uint64_t id = delayed_failures.announce();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the id, not an address
    void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    fuse_req_interrupt_func(req, on_delayed_interrupt, data);
    delayed_failures.hand_over(id, req, failure.error, failure.delay_ms);
}

// Set while this thread sends the reply to an open (see send_reply).
thread_local bool replying_to_open = false;

void on_open(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info *fi) {
    DeviceModel::Failure failure;
    std::shared_ptr<File> file = server.model->open(&failure);
    if (file == nullptr) {
        fail(req, failure);
        return;
    }
    auto *handle = new Handle{std::move(file)};
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    // No page cache: one write is one message, one read one response. A
    // stream: lseek and pread fail with ESPIPE.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = 1;
    replying_to_open = true;
    const int replied = fuse_reply_open(req, fi);
    replying_to_open = false;
    if (replied != 0) {
        // The opener is gone (interrupted): no release comes for it.
        server.model->release(handle->file);
        delete handle;
    }
}

void on_release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info *fi) {
    Handle *handle = &handle_of(fi);
    server.model->release(handle->file);
    delete handle;
    fuse_reply_err(req, 0);
}

void on_flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info *fi) {
    server.model->flush(*handle_of(fi).file);
    fuse_reply_err(req, 0);
}

void on_interrupt(fuse_req_t /*req*/, void *data) {
    server.model->interrupt(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
}

void on_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t /*off*/, fuse_file_info *fi) {
    DeviceModel &model = *server.model;
    // Announced before libfuse may call on_interrupt with it, which it may do
    // at once: the model then ends the read as soon as it is handed over.
    const uint64_t id = model.announce_read();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the id, not an address
    void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    fuse_req_interrupt_func(req, on_interrupt, data);
    model.read(*handle_of(fi).file, id, size, (fi->flags & O_NONBLOCK) != 0,
               [req](const uint8_t *data, size_t count, int error) {
                   if (error != 0) {
                       fuse_reply_err(req, error);
                   } else {
                       fuse_reply_buf(req, reinterpret_cast<const char *>(data), count);
                   }
               });
}

void on_write(fuse_req_t req, fuse_ino_t /*ino*/, const char *buf, size_t size, off_t /*off*/,
              fuse_file_info *fi) {
    DeviceModel::Failure failure;
    ssize_t taken = server.model->write(handle_of(fi).file, reinterpret_cast<const uint8_t *>(buf),
                                        size, &failure);
    if (taken < 0) {
        fail(req, failure);
        return;
    }
    fuse_reply_write(req, static_cast<size_t>(taken));
}

void on_poll(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info *fi, fuse_pollhandle *ph) {
    DeviceModel::Notice notice;
    if (ph != nullptr) {
        notice = [ph](bool changed) {
            if (changed) (void)fuse_lowlevel_notify_poll(ph);
            fuse_pollhandle_destroy(ph);
        };
    }
    unsigned events = server.model->poll(*handle_of(fi).file, std::move(notice));
    fuse_reply_poll(req, events);
}

const fuse_lowlevel_ops kOperations = []() noexcept {
    fuse_lowlevel_ops ops = {};
    ops.getattr = on_getattr;
    ops.setattr = on_setattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.poll = on_poll;
    return ops;
}();

// libfuse's channel, with one addition to the reply to an open: the file is a
// stream, which libfuse has no field for. A regular file's reads and writes
// on one descriptor shared by threads take its position's lock in turn, so a
// read waiting for a response would hold every write back; a stream has no
// position to lock. And writes need not wait for each other either.
ssize_t send_reply(int fd, iovec *iov, int count, void * /*userdata*/) {
    if (replying_to_open && count == 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
        iov[1].iov_len >= sizeof(fuse_open_out)) {
        auto *open_out = static_cast<fuse_open_out *>(iov[1].iov_base);
        open_out->open_flags |= FOPEN_STREAM | FOPEN_PARALLEL_DIRECT_WRITES;
    }
    return ::writev(fd, iov, count);
}

ssize_t receive_request(int fd, void *buffer, size_t size, void * /*userdata*/) {
    return ::read(fd, buffer, size);
}

const fuse_custom_io kChannel = {send_reply, receive_request, nullptr, nullptr};

// --- the namespace and the mounts -------------------------------------------------

// What cannot be made, for the one line that says so.
struct Unavailable {
    std::string what;  // cppcheck-suppress unusedStructMember
};

std::string errno_text(int error) {
    const char *name = strerrorname_np(error);
    return std::string(name != nullptr ? name : std::to_string(error)) + ": " +
           tarnel_text::error_text(error);
}

bool write_file(const char *path, const std::string &text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A mount namespace of its own; without root, in a user namespace of its
// own in which the caller keeps its ids.
std::optional<Unavailable> leave_namespaces() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            return Unavailable{"cannot make a private mount namespace (" + errno_text(errno) + ")"};
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return Unavailable{"cannot make a user and mount namespace (" + errno_text(errno) +
                               "): this kernel does not let an ordinary user"};
        }
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return Unavailable{"cannot map the user's ids in its namespace (" + errno_text(errno) +
                               ")"};
        }
    }
    // Nothing mounted here reaches the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Unavailable{"cannot make the mounts private (" + errno_text(errno) + ")"};
    }
    return std::nullopt;
}

// Puts the old /dev's entry `name` into the new /dev: a symlink made again,
// anything else bound (a directory with what is mounted below it, /dev/pts,
// /dev/shm). An entry that cannot be bound is left out rather than failing all.
void copy_entry(int old_dev, const std::string &old_path, const std::string &name) {
    const std::string to = "/dev/" + name;
    struct stat st;
    if (fstatat(old_dev, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t size = readlinkat(old_dev, name.c_str(), target, sizeof(target) - 1);
        if (size < 0) return;
        target[size] = '\0';
        // A link that cannot be made again is left out, as an entry that
        // cannot be bound is.
        if (symlink(target, to.c_str()) != 0) return;
        return;
    }
    const bool directory = S_ISDIR(st.st_mode);
    const int made = directory ? mkdir(to.c_str(), kDirectoryMode)
                               : mknod(to.c_str(), S_IFREG | kDeviceMode, 0);
    if (made != 0) return;
    if (mount((old_path + name).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        (void)(directory ? rmdir(to.c_str()) : unlink(to.c_str()));
    }
}

// A new pseudo-terminal's master is the ptmx node's, and the node finds its
// devpts instance as "pts" beside it, within the mount it was opened through:
// a ptmx bound on its own has no "pts" beside it, and every openpty() would
// fail. So a copy of the old /dev's whole tree is taken before the tmpfs
// covers it, for "/dev/.host" (read-only: nothing of the host's is written),
// and "/dev/ptmx" is a link into it. -1 where ptmx is no device (none, or a
// link already, in a /dev made as this one is) or the copy cannot be made.
int copy_old_dev(int old_dev) {
    struct stat st;
    if (fstatat(old_dev, "ptmx", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISCHR(st.st_mode)) {
        return -1;
    }
    return open_tree(old_dev, "",
                     AT_EMPTY_PATH | AT_RECURSIVE | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

// Attaches copy_old_dev()'s tree; true when /dev/ptmx links into it.
bool link_ptmx(int tree) {
    constexpr char kHost[] = "/dev/.host";
    if (tree < 0) return false;
    bool linked = false;
    if (mkdir(kHost, kDirectoryMode) == 0) {
        if (move_mount(tree, "", AT_FDCWD, kHost, MOVE_MOUNT_F_EMPTY_PATH) == 0) {
            (void)mount(nullptr, kHost, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
            linked = symlink(".host/ptmx", "/dev/ptmx") == 0;
        } else {
            (void)rmdir(kHost);
        }
    }
    ::close(tree);
    return linked;
}

// A tmpfs over /dev with every entry of the old /dev bound into it, and an
// empty file "tarnel" for the device's mount.
std::optional<Unavailable> make_dev() {
    int old_dev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_dev < 0) return Unavailable{"cannot open /dev (" + errno_text(errno) + ")"};
    const int old_tree = copy_old_dev(old_dev);
    struct stat dev_st;
    if (fstat(old_dev, &dev_st) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755,size=64k") != 0) {
        int error = errno;
        ::close(old_dev);
        if (old_tree >= 0) ::close(old_tree);
        return Unavailable{"cannot mount a tmpfs over /dev (" + errno_text(error) + ")"};
    }
    const std::string old_path = "/proc/self/fd/" + std::to_string(old_dev) + "/";
    const bool ptmx_linked = link_ptmx(old_tree);
    DIR *dir = fdopendir(fcntl(old_dev, F_DUPFD_CLOEXEC, 0));
    while (dir != nullptr) {
        // No other thread runs yet.
        // cppcheck-suppress readdirCalled
        const dirent *entry = readdir(dir);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        // On a machine with the driver, its nodes stay outside: the
        // command sees one device, the emulated one, and no control node
        // that would tell it that it runs in a guest.
        if (name == "." || name == ".." || name == "tarnel" || name == "tarnel-control") continue;
        if (ptmx_linked && name == "ptmx") continue;
        copy_entry(old_dev, old_path, name);
    }
    if (dir != nullptr) closedir(dir);
    ::close(old_dev);
    if (mknod(kDevice, S_IFREG | kDeviceMode, 0) != 0) {
        return Unavailable{"cannot make " + std::string(kDevice) + " (" + errno_text(errno) + ")"};
    }
    (void)chmod("/dev", dev_st.st_mode & kPermissionBits);
    return std::nullopt;
}

// Mounts the file system on /dev/tarnel; the descriptor of /dev/fuse, or -1.
int mount_device(std::optional<Unavailable> *failed) {
    int fuse_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        *failed = Unavailable{"cannot open /dev/fuse (" + errno_text(errno) + ")"};
        return -1;
    }
    const std::string options = "fd=" + std::to_string(fuse_fd) +
                                ",rootmode=100000,user_id=" + std::to_string(server.uid) +
                                ",group_id=" + std::to_string(server.gid) +
                                ",allow_other,default_permissions";
    if (mount("tarnel", kDevice, "fuse.tarnel", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *failed = Unavailable{"cannot mount the FUSE file system (" + errno_text(errno) + ")"};
        ::close(fuse_fd);
        return -1;
    }
    return fuse_fd;
}

// --- the command ------------------------------------------------------------------

volatile sig_atomic_t command_pid = 0;

void forward_signal(int signal_number) {
    const pid_t pid = command_pid;
    if (pid > 0) kill(pid, signal_number);
}

// The signals of the command's process that the server changes for itself.
constexpr int kChangedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
// Those of them that the caller left ignored (nohup, a shell's background
// job): the command gets them ignored too, and the server passes none on.
sigset_t ignored_by_caller;

void note_ignored_signals() {
    sigemptyset(&ignored_by_caller);
    for (int s : kChangedSignals) {
        struct sigaction action;
        if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            sigaddset(&ignored_by_caller, s);
        }
    }
}

[[noreturn]] void run_command(char **argv, pid_t server_pid, int fuse_fd) {
    // The command dies with its server, whose file it cannot do without.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server_pid) _exit(EX_UNAVAILABLE);
    // The kernel gives the root of a new mount the mode of the mount's
    // options (no permission bits) until it asks the server, and the first
    // check of an ordinary user's open would use them: ask now. Here, not in
    // the server: a process killed in a call to its own FUSE file waits for
    // an answer that its killed threads never give, unkillable, for good.
    // This one holds the device's channel no longer, so a killed server's
    // channel closes and ends the call.
    ::close(fuse_fd);
    struct stat device_st;
    (void)stat(kDevice, &device_st);
    for (int s : kChangedSignals) {
        (void)signal(s, sigismember(&ignored_by_caller, s) == 1 ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    const int error = errno;
    write_stderr("tarnel emulate: cannot run " + std::string(argv[0]) + ": " +
                 tarnel_text::error_text(error) + "\n");
    _exit(error == ENOENT ? kNotFound : kCannotRun);
}

}  // namespace

int run_emulated(const EmulateOptions &options) {
    server.uid = geteuid();
    server.gid = getegid();
    std::optional<Unavailable> failed = leave_namespaces();
    if (!failed) failed = make_dev();
    int fuse_fd = -1;
    if (!failed) fuse_fd = mount_device(&failed);
    if (failed) {
        (void)fprintf(stderr, "tarnel emulate: %s; %s\n", failed->what.c_str(),
                      options.fallback.c_str());
        return EX_UNAVAILABLE;
    }
    // A working directory in /dev is still the covered one: enter it again
    // by its name, so that a command started in /dev finds "tarnel" there.
    // Where that fails the command starts in the covered one, as it was.
    char cwd[PATH_MAX];
    const bool entered_again = getcwd(cwd, sizeof(cwd)) != nullptr && chdir(cwd) == 0;
    static_cast<void>(entered_again);

    // SIGTERM and SIGHUP wait until the command runs, and then reach this
    // thread only: every thread made from here on inherits the mask, so none
    // can take one (to pass it on to no command) before there is a command.
    sigset_t passed_on;
    sigemptyset(&passed_on);
    sigaddset(&passed_on, SIGTERM);
    sigaddset(&passed_on, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &passed_on, nullptr);

    server.model = new DeviceModel(ModelOptions{options.rules_path, report, options.rules_text});
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    const char *arguments[] = {"tarnel", nullptr};
    args.argc = 1;
    args.argv = const_cast<char **>(arguments);
    fuse_session *session = fuse_session_new(&args, &kOperations, sizeof(kOperations), nullptr);
    if (session == nullptr || fuse_session_custom_io(session, &kChannel, fuse_fd) != 0) {
        (void)fprintf(stderr, "tarnel emulate: cannot start the FUSE session; %s\n",
                      options.fallback.c_str());
        return EX_UNAVAILABLE;
    }
    // The loop's threads end with the process: the command's end is the end.
    std::thread([session] {
        fuse_loop_config *config = fuse_loop_cfg_create();
        (void)fuse_session_loop_mt(session, config);
    }).detach();

    // As system() does: a Ctrl-C is the command's to take; a kill of the
    // server is passed on to it.
    note_ignored_signals();
    (void)signal(SIGINT, SIG_IGN);
    (void)signal(SIGQUIT, SIG_IGN);
    struct sigaction forward = {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int s : {SIGTERM, SIGHUP}) {
        if (sigismember(&ignored_by_caller, s) != 1) sigaction(s, &forward, nullptr);
    }

    const pid_t server_pid = getpid();
    (void)fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        (void)fprintf(stderr, "tarnel emulate: cannot start the command (%s)\n",
                      errno_text(errno).c_str());
        return EX_OSERR;
    }
    if (pid == 0) run_command(options.argv, server_pid, fuse_fd);
    command_pid = pid;
    pthread_sigmask(SIG_UNBLOCK, &passed_on, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)fflush(nullptr);
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        (void)signal(signal_number, SIG_DFL);
        sigset_t that;
        sigemptyset(&that);
        sigaddset(&that, signal_number);
        pthread_sigmask(SIG_UNBLOCK, &that, nullptr);
        // No core of the server for the command's crash.
        prctl(PR_SET_DUMPABLE, 0);
        kill(getpid(), signal_number);
        _exit(kKilledBy + signal_number);
    }
    // The loop's threads may be in a call: leave without running destructors.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : EX_SOFTWARE);
}

}  // namespace tarnel_emulator
