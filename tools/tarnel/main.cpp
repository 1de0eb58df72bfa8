// SPDX-License-Identifier: Apache-2.0
// tarnel: registers with the services behind /dev/tarnel, sends them
// requests and shows their responses, through libtarnel.so.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#if defined(TARNEL_TOOL_EMULATE)
#include "fuse_server.h"
#include "rules.h"
#endif
#include "error_text.h"
#include "hexdump.h"
#include "library_log.h"
#include "output.h"
#include "tarnel.h"

namespace tool {
namespace {

using Clock = std::chrono::steady_clock;

// A wait for responses goes in slices short enough to notice an interrupt soon.
constexpr std::chrono::milliseconds kWaitSlice{50};
// How long send, and register with --count, wait for responses unless told.
constexpr double kDefaultWaitSeconds = 1;

// Follows the line on the services, which comes from the device's list.
const char kCommonHelp[] =
        "Numbers: decimal or 0x-hex.\n"
        "\n"
        "Responses: the library hands each response to the tool as its 532-byte\n"
        "response buffer, without the number of bytes that arrived. A response\n"
        "that starts with the echo header (\"ECHO\", the device emulator's echo\n"
        "service) is shown up to the length its header gives; any other response\n"
        "is shown as all 532 bytes, of which those past the response are left\n"
        "over from earlier responses. --full always shows all 532 bytes.\n"
        "Each response is a hex dump (offset, hex, printable) with a UTC time.\n"
        "\n"
        "The library's own log lines (tag \"tarnel\") appear on standard error.\n"
        "\n"
        "Exit codes:\n"
        "  0   success\n"
        "  64  usage: a bad command line (unknown command or option, bad service\n"
        "      or number)\n"
        "  65  data: a bad payload (not hex, or more than 65451 bytes)\n"
        "  66  the payload file cannot be read\n"
        "  69  the device is unavailable: it could not be opened\n"
        "  70  the library refused a call that the tool had checked\n"
        "  71  out of memory, or the library could not start its thread\n"
        "  74  I/O: the device refused a write, or standard output could not be\n"
        "      written (a full disk, a closed output)\n"
        "  75  with --count: fewer responses than N arrived in time\n"
        "  77  permission denied opening the device\n";

const char kMainHelp[] =
        "Usage: tarnel COMMAND [OPTIONS]\n"
        "\n"
        "Talks to the services behind /dev/tarnel through libtarnel.\n"
        "\n"
        "Commands:\n"
        "  register SERVICE   register with a service\n"
        "  send SERVICE       send a service one request, show its responses\n"
        "  listen             show responses as they arrive\n"
        "  emulate            run a command with /dev/tarnel emulated as a file\n"
        "Run 'tarnel COMMAND --help' (or 'tarnel help COMMAND') for the options of\n"
        "a command, 'tarnel --version' for the tool's version.\n"
        "\n"
        "On a Linux host without the device, run tarnel under the device\n"
        "emulator: LD_PRELOAD=/path/to/libtarnel-emulator.so tarnel ..., or as a\n"
        "real file: tarnel emulate -- tarnel ...\n"
        "\n";

const char kRegisterHelp[] =
        "Usage: tarnel register SERVICE [--word W] [--byte B] [--wait S]\n"
        "                               [--count N] [--json] [--full]\n"
        "\n"
        "Opens the device, registers with SERVICE and prints the handle that the\n"
        "library gives back.\n"
        "\n"
        "  --word W    the registration's 32-bit word (default 0)\n"
        "  --byte B    the registration's byte, 0 to 255 (default 0)\n"
        "  --wait S    then wait up to S seconds for responses (default 0: none;\n"
        "              1 with --count)\n"
        "  --count N   stop waiting after N responses (default 1; 0: no limit);\n"
        "              given, fewer in time make exit code 75\n"
        "  --json      one JSON object a line\n"
        "  --full      show all 532 bytes of each response\n"
        "  --help      this text\n"
        "\n";

const char kSendHelp[] =
        "Usage: tarnel send SERVICE --command C [--words A,B,C]\n"
        "                           [--payload HEX | --payload-file F]\n"
        "                           [--wait S] [--count N] [--json] [--full]\n"
        "\n"
        "Opens the device, sends SERVICE one request and shows the responses that\n"
        "arrive in the next S seconds.\n"
        "\n"
        "  --command C       the request's 32-bit command code (required)\n"
        "  --words A,B,C     its three 32-bit words (default 0,0,0)\n"
        "  --payload HEX     its payload as hex digits, two a byte, without 0x\n"
        "                    (abcd: 2 bytes)\n"
        "  --payload-file F  its payload as the bytes of file F (- for stdin)\n"
        "                    A payload holds at most 65451 bytes.\n"
        "  --wait S          wait up to S seconds for responses (default 1)\n"
        "  --count N         stop waiting after N responses (default 1; 0: wait\n"
        "                    the whole time); given, fewer in time make exit code 75\n"
        "  --json            one JSON object a line\n"
        "  --full            show all 532 bytes of each response\n"
        "  --help            this text\n"
        "\n";

const char kListenHelp[] =
        "Usage: tarnel listen [--count N] [--timeout S] [--json] [--full]\n"
        "\n"
        "Opens the device and shows every response that arrives, until N have\n"
        "arrived, S seconds have passed, or the tool is interrupted (SIGINT,\n"
        "SIGTERM). Without either option it listens until interrupted.\n"
        "\n"
        "  --count N     stop after N responses; fewer in time make exit code 75\n"
        "  --timeout S   stop after S seconds\n"
        "  --json        one JSON object a line\n"
        "  --full        show all 532 bytes of each response\n"
        "  --help        this text\n"
        "\n";

const char kEmulateHelp[] =
        "Usage: tarnel emulate [--rules FILE] -- COMMAND [ARGS...]\n"
        "\n"
        "Runs COMMAND in a private mount namespace in which /dev/tarnel is a file\n"
        "served by the device emulator (on FUSE): every process of COMMAND reaches\n"
        "it, programs that make their own system calls, static ones and exec'd\n"
        "ones included. The device ends with COMMAND; nothing stays mounted.\n"
        "Needs /dev/fuse, and root or a kernel that lets users make namespaces.\n"
        "\n"
        "  --rules FILE  the emulator's rules file, read again at each open of the\n"
        "                device (default: the echo service answers every request)\n"
        "  --help        this text\n"
        "\n"
        "Exit codes: COMMAND's own (a COMMAND killed by a signal kills tarnel\n"
        "with it); 64 usage; 65 a bad rules file; 69 no namespace or FUSE mount\n"
        "can be made here (one line says why); 126 COMMAND cannot be run; 127\n"
        "COMMAND is not found.\n";

// --- responses ---------------------------------------------------------------

// The handler runs on the library's thread with the library's lock held: it
// only copies the buffer for the main thread to show.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Response> responses;
};

Inbox &inbox() {
    static Inbox *box = new Inbox;  // the library's thread may outlive main
    return *box;
}

void handler(void *buffer) {
    Response response;
    response.time = std::chrono::system_clock::now();
    memcpy(response.bytes.data(), buffer, response.bytes.size());
    Inbox &box = inbox();
    {
        std::lock_guard<std::mutex> guard(box.mutex);
        box.responses.push_back(response);
    }
    box.arrived.notify_all();
}

std::atomic<bool> interrupted{false};

void on_signal(int /*signal*/) {
    interrupted = true;
}

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

struct Wait {
    std::optional<double> seconds;  // nullopt: until interrupted
    size_t count = 0;               // 0: no limit
    bool count_given = false;
};

// Shows responses as Wait says; gives back the exit code.
int show_responses(const Output &out, const Wait &wait) {
    // No wait asked for: nothing to show, unless responses were counted on.
    if (wait.seconds && *wait.seconds <= 0 && !wait.count_given) return EX_OK;
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (wait.seconds) {
        deadline = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*wait.seconds));
    }
    Inbox &box = inbox();
    size_t received = 0;
    while (wait.count == 0 || received < wait.count) {
        std::unique_lock<std::mutex> lock(box.mutex);
        auto until = Clock::now() + kWaitSlice;
        if (deadline && *deadline < until) until = *deadline;
        box.arrived.wait_until(lock, until, [&] { return !box.responses.empty(); });
        if (!box.responses.empty()) {
            Response response = box.responses.front();
            box.responses.pop_front();
            lock.unlock();
            out.response(++received, response);
            continue;
        }
        lock.unlock();
        if (interrupted || (deadline && Clock::now() >= *deadline)) break;
    }
    if (wait.count != 0 && received >= wait.count) return EX_OK;
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (wait.seconds && !interrupted) waited = *wait.seconds;
    out.waited(waited, received, wait.count_given ? wait.count : 0, interrupted);
    return wait.count_given && received < wait.count ? EX_TEMPFAIL : EX_OK;
}

// --- the connection ------------------------------------------------------------

bool under_emulator() {
    return dlsym(RTLD_DEFAULT, "tarnel_emulator_version") != nullptr;
}

// The device emulator where an install (Emulator component) or the build tree
// puts it beside this tool, for the hint of a missing device; the placeholder
// where there is none.
std::string emulator_path() {
    const char *const from_tool_folder[] = {TARNEL_EMULATOR_FROM_INSTALLED_TOOL,
                                            TARNEL_EMULATOR_FROM_BUILT_TOOL};
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string folder(self, static_cast<size_t>(length));
        folder.erase(folder.rfind('/') + 1);
        for (const char *relative : from_tool_folder) {
            if (*relative == '\0') continue;
            char real[PATH_MAX];
            if (realpath((folder + relative).c_str(), real) != nullptr) return real;
        }
    }
    return "/path/to/libtarnel-emulator.so";
}

class Connection {
  public:
    ~Connection() {
        if (open_) tarnel_deinit();
    }

    // Gives back 0, or the exit code of the failure it reported.
    int open(const Output &out) {
        int result = tarnel_init(&handler);
        if (result == 0) {
            open_ = true;
            return EX_OK;
        }
        if (result > 0) {
            return out.fail(EX_OSERR, std::string("the library could not start its response "
                                                  "thread: ") +
                                              tarnel_text::error_text(result));
        }
        const int error = -result;
        std::string message =
                std::string("cannot open /dev/tarnel: ") + tarnel_text::error_text(error);
        switch (error) {
            case ENOENT:
                if (!under_emulator()) {
                    message +=
                            "; no device here (on a Linux host, run under the device "
                            "emulator: LD_PRELOAD=" +
                            emulator_path() + ")";
                }
                return out.fail(EX_UNAVAILABLE, message);
            case EACCES:
            case EPERM:
                return out.fail(EX_NOPERM, message);
            case ENOMEM:
                return out.fail(EX_OSERR, message);
            case EINVAL:
                if (under_emulator()) {
                    message +=
                            "; the device emulator refused it, see its message above (a "
                            "bad rules file?)";
                }
                return out.fail(EX_UNAVAILABLE, message);
            default:
                return out.fail(EX_UNAVAILABLE, message);
        }
    }

  private:
    bool open_ = false;
};

// The exit code of a failed tarnel_register or tarnel_send_request.
int call_failure(const Output &out, const std::string &what, int result) {
    if (result == -1) {
        const int error = last_logged_errno();
        const std::string why = error == 0 ? " (the library's line above gives the errno)"
                                           : ": " + tarnel_text::error_text(error) + " (errno " +
                                                     std::to_string(error) + ")";
        return out.fail(EX_IOERR, "the device refused the " + what + ": its write failed" + why);
    }
    if (result == -ENOMEM)
        return out.fail(EX_OSERR, "the library ran out of memory for the " + what);
    return out.fail(EX_SOFTWARE, "the library refused the " + what + " with " +
                                         std::to_string(result) + " (its line above says why)");
}

// --- the command line ------------------------------------------------------------

struct CommandLine {
    bool json = false;
    bool full = false;
    bool help = false;
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    std::string error;
};

enum OptionId { kJson = 1000, kFull, kHelp, kValued };

// Reads the options in `names` (each takes a value) and --json, --full, --help.
CommandLine read_command_line(int argc, char **argv, const std::vector<const char *> &names) {
    CommandLine line;
    std::vector<option> options = {{"json", no_argument, nullptr, kJson},
                                   {"full", no_argument, nullptr, kFull},
                                   {"help", no_argument, nullptr, kHelp}};
    for (size_t i = 0; i < names.size(); ++i) {
        options.push_back({names[i], required_argument, nullptr, kValued + static_cast<int>(i)});
    }
    options.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        // getopt's state is global, and only the main thread reads the command line.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        int c = getopt_long(argc, argv, ":h", options.data(), &index);
        if (c == -1) break;
        if (c == kJson) {
            line.json = true;
        } else if (c == kFull) {
            line.full = true;
        } else if (c == kHelp || c == 'h') {
            line.help = true;
        } else if (c >= kValued) {
            line.options.emplace_back(names[c - kValued], optarg);
        } else if (c == ':') {
            if (line.error.empty()) line.error = std::string(argv[optind - 1]) + " needs a value";
        } else if (line.error.empty()) {
            line.error = std::string("unknown option ") + argv[optind - 1];
        }
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
    return line;
}

// The JSON choice before the rest is read, so that even usage errors come out
// in the form asked for.
bool wants_json(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

int usage(const Output &out, const std::string &command, const std::string &message) {
    return out.fail(EX_USAGE, message + " (see 'tarnel " + command + " --help')");
}

int print_help(const char *text) {
    write_stdout(text);
    write_stdout("Services: " + service_list("id ", " and ") + ", by name in any case or by id.\n");
    write_stdout(kCommonHelp);
    return EX_OK;
}

// Parses the options shared by the commands that wait for responses.
bool read_wait(const Output &out, const std::string &command, const std::string &name,
               const std::string &value, Wait *wait, int *exit_code) {
    if (name == "count") {
        auto count = parse_number(value, UINT32_MAX);
        if (!count) {
            *exit_code = usage(out, command, "--count " + value + ": not a count");
            return false;
        }
        wait->count = static_cast<size_t>(*count);
        wait->count_given = true;
    } else {
        auto seconds = parse_seconds(value);
        if (!seconds) {
            *exit_code =
                    usage(out, command,
                          "--" + name + " " + value + ": not a number of seconds (0 to 86400)");
            return false;
        }
        wait->seconds = *seconds;
    }
    return true;
}

// The one SERVICE of a command's line; nullopt with the exit code to end with
// when the command ends before it: on --help, or on a bad command line.
std::optional<ServiceName> read_service(const Output &out, const std::string &command,
                                        const char *help, const CommandLine &line, int *exit_code) {
    if (line.help) {
        *exit_code = print_help(help);
        return std::nullopt;
    }
    if (!line.error.empty()) {
        *exit_code = usage(out, command, line.error);
        return std::nullopt;
    }
    if (line.operands.size() != 1) {
        *exit_code = usage(out, command,
                           line.operands.empty()
                                   ? "SERVICE is missing"
                                   : "one SERVICE only, found '" + line.operands[1] + "' too");
        return std::nullopt;
    }
    auto service = parse_service(line.operands[0]);
    if (!service) {
        *exit_code =
                usage(out, command,
                      "unknown service '" + line.operands[0] + "': " + service_list("", " or "));
    }
    return service;
}

int run_register(int argc, char **argv, bool json) {
    CommandLine line = read_command_line(argc, argv, {"word", "byte", "wait", "count"});
    Output out(json, line.full);
    int code = EX_OK;
    auto service = read_service(out, "register", kRegisterHelp, line, &code);
    if (!service) return code;
    uint32_t word = 0;
    uint8_t byte = 0;
    Wait wait;
    wait.seconds = 0;
    wait.count = 1;
    bool wait_given = false;
    for (const auto &[name, value] : line.options) {
        if (name == "wait") wait_given = true;
        if (name == "word") {
            auto parsed = parse_number(value, UINT32_MAX);
            if (!parsed) return usage(out, "register", "--word " + value + ": not a 32-bit word");
            word = static_cast<uint32_t>(*parsed);
        } else if (name == "byte") {
            auto parsed = parse_number(value, UINT8_MAX);
            if (!parsed) return usage(out, "register", "--byte " + value + ": not 0 to 255");
            byte = static_cast<uint8_t>(*parsed);
        } else if (!read_wait(out, "register", name, value, &wait, &code)) {
            return code;
        }
    }

    // Counting on responses without saying how long: as long as send waits.
    if (wait.count_given && !wait_given) wait.seconds = kDefaultWaitSeconds;

    Connection connection;
    if (int failed = connection.open(out)) return failed;
    int32_t handle = -1;
    int result = tarnel_register(service->id, word, byte, &handle);
    if (result != 0) return call_failure(out, "registration", result);
    out.registered(service->name, service->id, word, byte, handle);
    return show_responses(out, wait);
}

// Reads the payload file; gives back 0 or the exit code of the failure.
int read_payload_file(const Output &out, const std::string &path, std::vector<uint8_t> *payload) {
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return out.fail(EX_NOINPUT,
                        "--payload-file " + path + ": " + tarnel_text::error_text(errno));
    }
    const bool failed = !read_payload_stream(file, payload);
    int error = errno;
    if (file != stdin) (void)fclose(file);  // only read: its close loses nothing
    if (failed)
        return out.fail(EX_NOINPUT,
                        "--payload-file " + path + ": " + tarnel_text::error_text(error));
    return EX_OK;
}

// The payload of --payload or --payload-file (none without either); gives back
// 0 or the exit code of the failure.
int read_payload(const Output &out, const std::optional<std::string> &hex,
                 const std::optional<std::string> &file, std::vector<uint8_t> *payload) {
    if (hex) {
        if (hex->size() > 2 && (*hex)[0] == '0' && ((*hex)[1] == 'x' || (*hex)[1] == 'X')) {
            return out.fail(EX_DATAERR, "--payload " + *hex +
                                                ": give the hex digits without 0x, as in "
                                                "--payload " +
                                                hex->substr(2));
        }
        std::string error;
        if (!tarnel_text::parse_hex(*hex, payload, &error)) {
            return out.fail(EX_DATAERR, "--payload: " + error);
        }
    } else if (file) {
        if (int failed = read_payload_file(out, *file, payload)) return failed;
    }
    if (payload->size() > TARNEL_MAX_PAYLOAD_SIZE) {
        return out.fail(EX_DATAERR, (file ? "--payload-file " + *file + ": more than 65451"
                                          : "--payload holds " + std::to_string(payload->size())) +
                                            " bytes; one request carries at most 65451");
    }
    return EX_OK;
}

int run_send(int argc, char **argv, bool json) {
    CommandLine line = read_command_line(
            argc, argv, {"command", "words", "payload", "payload-file", "wait", "count"});
    Output out(json, line.full);
    int code = EX_OK;
    auto service = read_service(out, "send", kSendHelp, line, &code);
    if (!service) return code;

    std::optional<uint32_t> command;
    std::vector<uint32_t> words = {0, 0, 0};
    std::optional<std::string> payload_hex;
    std::optional<std::string> payload_file;
    Wait wait;
    wait.seconds = kDefaultWaitSeconds;
    wait.count = 1;
    for (const auto &[name, value] : line.options) {
        if (name == "command") {
            auto parsed = parse_number(value, UINT32_MAX);
            if (!parsed) return usage(out, "send", "--command " + value + ": not a 32-bit code");
            command = static_cast<uint32_t>(*parsed);
        } else if (name == "words") {
            auto parsed = parse_words(value);
            if (!parsed) {
                return usage(out, "send", "--words " + value + ": not three 32-bit words A,B,C");
            }
            words = *parsed;  // parse_words gives exactly three
        } else if (name == "payload") {
            payload_hex = value;
        } else if (name == "payload-file") {
            payload_file = value;
        } else if (!read_wait(out, "send", name, value, &wait, &code)) {
            return code;
        }
    }
    if (!command) return usage(out, "send", "--command is required");
    if (payload_hex && payload_file) {
        return usage(out, "send", "--payload and --payload-file exclude each other");
    }

    std::vector<uint8_t> payload;
    if (int failed = read_payload(out, payload_hex, payload_file, &payload)) return failed;

    // A request is its header and the payload directly behind it.
    std::vector<uint8_t> storage(sizeof(tarnel_request) + payload.size());
    auto *request = reinterpret_cast<tarnel_request *>(storage.data());
    request->word0 = words[0];
    request->word1 = words[1];
    request->word2 = words[2];
    request->command = *command;
    request->payload_size = static_cast<uint32_t>(payload.size());
    if (!payload.empty()) memcpy(request->payload, payload.data(), payload.size());

    Connection connection;
    if (int failed = connection.open(out)) return failed;
    int result = tarnel_send_request(service->id, request);
    if (result != 0) return call_failure(out, "request", result);
    out.sent({service->name, service->id, *command, {words[0], words[1], words[2]}, payload});
    return show_responses(out, wait);
}

int run_listen(int argc, char **argv, bool json) {
    CommandLine line = read_command_line(argc, argv, {"count", "timeout"});
    Output out(json, line.full);
    if (line.help) return print_help(kListenHelp);
    if (!line.error.empty()) return usage(out, "listen", line.error);
    if (!line.operands.empty()) {
        return usage(out, "listen", "unexpected '" + line.operands[0] + "'");
    }
    Wait wait;
    int code = EX_OK;
    for (const auto &[name, value] : line.options) {
        if (!read_wait(out, "listen", name, value, &wait, &code)) return code;
    }
    Connection connection;
    if (int failed = connection.open(out)) return failed;
    return show_responses(out, wait);
}

#if defined(TARNEL_TOOL_EMULATE)
// The preloaded emulator beside this program, for the line that says why
// emulate cannot run here.
std::string preload_hint() {
    std::string path = "libtarnel-emulator.so";
    char self[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (size > 0) {
        self[size] = '\0';
        std::string dir(self);
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) dir.resize(slash);
        for (const char *candidate :
             {"/../../emulator/libtarnel-emulator.so", "/../lib/libtarnel-emulator.so"}) {
            char real[PATH_MAX];
            if (realpath((dir + candidate).c_str(), real) != nullptr) {
                path = real;
                break;
            }
        }
    }
    return "preload the emulator instead: LD_PRELOAD=" + path + " COMMAND";
}
#endif

int run_emulate(int argc, char **argv) {
    Output out(false, false);
    std::string rules;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            write_stdout(kEmulateHelp);
            return EX_OK;
        }
        if (arg == "--rules" && i + 1 < argc) {
            rules = argv[++i];
        } else if (arg.rfind("--rules=", 0) == 0) {
            rules = arg.substr(strlen("--rules="));
        } else if (arg == "--rules") {
            return usage(out, "emulate", "--rules needs a FILE");
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(out, "emulate", "unknown option '" + arg + "'");
        } else {
            break;  // the command, without --
        }
    }
    if (i >= argc) return usage(out, "emulate", "a COMMAND is missing");
#if defined(TARNEL_TOOL_EMULATE)
    tarnel_emulator::EmulateOptions options;
    options.rules_path = rules;
    struct stat rules_st;
    if (!rules.empty() && stat(rules.c_str(), &rules_st) == 0 && S_ISFIFO(rules_st.st_mode)) {
        // A pipe (--rules <(...)) gives its text once: it is kept.
        std::ifstream file(rules, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        tarnel_emulator::Rules parsed;
        std::string reason;
        if (file.bad()) {
            return out.fail(EX_DATAERR, "rules file " + rules + ": cannot be read: " +
                                                tarnel_text::error_text(errno));
        }
        if (!parsed.parse(text.str(), &reason)) {
            return out.fail(EX_DATAERR, "rules file " + rules + ", " + reason);
        }
        options.rules_path.clear();
        options.rules_text = text.str();
    } else if (!rules.empty()) {
        // A bad file is reported now; an edited one is read again at each open.
        tarnel_emulator::Rules parsed;
        std::string error;
        if (!parsed.load(rules, &error)) return out.fail(EX_DATAERR, error);
    }
    options.argv = argv + i;
    options.fallback = preload_hint();
    return tarnel_emulator::run_emulated(options);
#else
    return out.fail(EX_UNAVAILABLE,
                    "emulate: this build has no FUSE front end (libfuse3 was not found); "
                    "preload libtarnel-emulator.so instead");
#endif
}

// The device's handle would take the lowest free number: on a closed standard
// stream the tool's text, the library's log lines or a payload from stdin
// would go to or come from the device. Each closed one gets /dev/null, and a
// closed standard output counts as a failed write.
void keep_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) note_stdout_error(EBADF);
        // The lower numbers are open, so /dev/null gets this one; as a
        // standard stream it stays open across exec.
        // NOLINTNEXTLINE(android-cloexec-open)
        (void)open("/dev/null", O_RDWR);
    }
}

int run(int argc, char **argv) {
    // The command gets the streams and the signals as they came.
    if (argc >= 2 && strcmp(argv[1], "emulate") == 0) return run_emulate(argc - 1, argv + 1);
    keep_standard_streams();
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);  // fails only for a bad mode
    catch_interrupts();
    const bool json = wants_json(argc, argv);
    Output out(json, false);
    if (argc < 2) {
        (void)fputs(kMainHelp, stderr);
        return out.fail(EX_USAGE, "a COMMAND is missing");
    }
    const std::string command = argv[1];
    if (command == "register") return run_register(argc - 1, argv + 1, json);
    if (command == "send") return run_send(argc - 1, argv + 1, json);
    if (command == "listen") return run_listen(argc - 1, argv + 1, json);
    if (command == "--version") {
        write_stdout("tarnel " TARNEL_VERSION "\n");
        return EX_OK;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        if (command == "help" && argc > 2) {
            std::string topic = argv[2];
            if (topic == "register") return print_help(kRegisterHelp);
            if (topic == "send") return print_help(kSendHelp);
            if (topic == "listen") return print_help(kListenHelp);
            if (topic == "emulate") {
                write_stdout(kEmulateHelp);
                return EX_OK;
            }
            (void)fputs(kMainHelp, stderr);
            return out.fail(EX_USAGE,
                            "no help on '" + topic + "': register, send, listen or emulate");
        }
        return print_help(kMainHelp);
    }
    return out.fail(EX_USAGE, "unknown command '" + command + "' (see 'tarnel --help')");
}

}  // namespace
}  // namespace tool

int main(int argc, char **argv) {
    const int code = tool::run(argc, argv);
    // A full disk or a closed standard output must not pass for success; the
    // report goes to standard error, which may still be written.
    if (const int error = tool::stdout_error()) {
        (void)fprintf(stderr, "tarnel: cannot write standard output: %s\n",
                      tarnel_text::error_text(error).c_str());
        return code == EX_OK ? EX_IOERR : code;
    }
    return code;
}
