// SPDX-License-Identifier: Apache-2.0
// The benchmarks' device side on the kernel driver (tarnel_bench_device, run
// in the guest suite's virtual machine): the library and the baselines use
// the real /dev/tarnel, and the device side is the driver's control node.
//
// - A Pair's library_fd is a handle on /dev/tarnel (the library's own, for a
//   connection), its device_fd the driver's id of that open file.
// - The driver takes every message at once and keeps no queue of them, so
//   nothing waits for room; draining checks the count of messages the file
//   took since the last drain and the newest of them (its message log).
// - Echo responses are turned off for each file, so that none pile up and no
//   handler runs while requests are timed.
// - A response is one `respond FILE HEX` command, the same for both sides.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "device_standin.h"

namespace {

constexpr const char *kControl = "/dev/tarnel-control";

std::mutex mutex;
std::set<int> bare_fds;            // handles of pairs made by make_pair
std::set<unsigned> bare_files;     // and their files
std::map<unsigned, long> drained;  // per file: messages counted by the last drain

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "tarnel_bench_device: %s\n", what.c_str());
    exit(1);
}

// One control handle for the program: each command is one write.
int control_fd() {
    static int fd = open(kControl, O_RDWR | O_CLOEXEC);
    if (fd < 0) die(std::string(kControl) + ": " + strerror(errno) + " (is the driver loaded?)");
    return fd;
}

bool command(const std::string &text) {
    return write(control_fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string read_from_start(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    char chunk[65536];
    ssize_t count;
    while ((count = read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(count));
    return text;
}

// Open files and their message counts, from the control node's snapshot.
std::map<unsigned, long> files() {
    int fd = open(kControl, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string(kControl) + ": " + strerror(errno));
    std::istringstream text(read_from_start(fd));
    close(fd);
    std::map<unsigned, long> result;
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string key, name;
        unsigned id;
        long value;
        if (!(words >> key >> id) || key != "file") continue;
        result[id] = 0;
        while (words >> name >> value) {
            if (name == "messages") result[id] = value;
        }
    }
    return result;
}

// The newest message in `file`'s log, as hex.
std::string newest_message(unsigned file) {
    int fd = open(kControl, O_RDWR | O_CLOEXEC);
    if (fd < 0) return "";
    std::string request = "dump " + std::to_string(file);
    std::string text;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        text = read_from_start(fd);
    }
    close(fd);
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    size_t start = text.rfind('\n', end);
    std::istringstream last(text.substr(start == std::string::npos ? 0 : start + 1));
    std::string word, sequence, length, hex;
    last >> word >> sequence >> length >> hex;
    return hex;
}

std::set<int> device_fds() {
    std::set<int> result;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return result;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
        if (size > 0 && strcmp(target, "/dev/tarnel") == 0) result.insert(atoi(entry->d_name));
    }
    closedir(dir);
    return result;
}

unsigned newest(const std::map<unsigned, long> &open_files) {
    return open_files.empty() ? 0 : open_files.rbegin()->first;
}

void quiet(unsigned file) {
    if (!command("echo " + std::to_string(file) + " off"))
        die("echo off: " + std::string(strerror(errno)));
}

std::string to_hex(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace

namespace standin {

Pair make_pair() {
    int fd = open("/dev/tarnel", O_RDWR | O_CLOEXEC);
    if (fd < 0) die(std::string("/dev/tarnel: ") + strerror(errno));
    unsigned file = newest(files());
    quiet(file);
    std::lock_guard<std::mutex> guard(mutex);
    bare_fds.insert(fd);
    bare_files.insert(file);
    return {fd, static_cast<int>(file)};
}

Pair current_device() {
    // The newest file is the connection's; an ended connection's thread
    // closes its own handle once its read is woken, which is waited for, so
    // that the lowest handle left is the library's own.
    std::map<unsigned, long> open_files;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        open_files = files();
        size_t others = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const auto &entry : open_files) others += bare_files.count(entry.first) == 0;
        }
        if (others == 1) break;
        if (std::chrono::steady_clock::now() > deadline)
            die("an ended connection's file stays open");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    unsigned file = newest(open_files);
    quiet(file);
    std::lock_guard<std::mutex> guard(mutex);
    drained[file] = open_files[file];
    int library_fd = -1;
    for (int fd : device_fds()) {
        if (bare_fds.count(fd) == 0) {
            library_fd = fd;
            break;
        }
    }
    return {library_fd, static_cast<int>(file)};
}

void hang_up(Pair &pair) {
    if (pair.device_fd < 0) return;
    // Reads of the file return 0 from now on: a bare reader ends.
    command("hangup " + std::to_string(pair.device_fd));
    std::lock_guard<std::mutex> guard(mutex);
    bare_fds.erase(pair.library_fd);
    bare_files.erase(static_cast<unsigned>(pair.device_fd));
    drained.erase(static_cast<unsigned>(pair.device_fd));
    pair.device_fd = -1;
}

bool respond(int device_fd, const std::vector<uint8_t> &response) {
    // The command for the same bytes is made once.
    thread_local std::vector<uint8_t> last;
    thread_local std::string text;
    thread_local int last_file = -1;
    if (device_fd != last_file || response != last) {
        text = "respond " + std::to_string(device_fd) + " " +
               to_hex(response.data(), response.size());
        last = response;
        last_file = device_fd;
    }
    return command(text);
}

size_t queue_capacity(int, size_t) {
    // The driver takes each message at once.
    return SIZE_MAX / 2;
}

long drain(int fd, size_t) {
    unsigned file = static_cast<unsigned>(fd);
    long messages = files()[file];
    std::lock_guard<std::mutex> guard(mutex);
    long count = messages - drained[file];
    drained[file] = messages;
    return count;
}

long drain(int fd, const std::vector<uint8_t> &expected, size_t ignore_from, size_t ignore_to) {
    std::vector<uint8_t> masked = expected;
    std::string newest = newest_message(static_cast<unsigned>(fd));
    long count = drain(fd, expected.size());
    if (count == 0) return 0;
    if (newest.size() != expected.size() * 2) return -1;
    // Bytes that carry no meaning are taken from what arrived.
    for (size_t i = ignore_from; i < ignore_to && i < expected.size(); ++i) {
        masked[i] = static_cast<uint8_t>(strtoul(newest.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return newest == to_hex(masked.data(), masked.size()) ? count : -1;
}

}  // namespace standin
