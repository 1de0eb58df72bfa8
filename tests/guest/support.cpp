// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tarnel.h"

namespace guest {

namespace {

// A line that take() writes to mark how far the pipe has been read.
constexpr const char *kMark = "\x01tarnel-guest-mark\x01";

}  // namespace

StderrLog::StderrLog() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) abort();
    fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(ends[1], 2);
    close(ends[1]);
    read_end_ = ends[0];
    reader_ = std::thread([this] { pump(); });
}

StderrLog::~StderrLog() {
    fflush(stderr);
    // The pipe's last write end closes: the reader sees its end.
    dup2(saved_, 2);
    reader_.join();
    close(read_end_);
    close(saved_);
    for (const std::string &line : library_)
        fprintf(stderr, "(library, not taken) %s\n", line.c_str());
}

void StderrLog::pump() {
    // liblog on a Linux host: "tarnel E 12-24 03:39:41 20191 20191 TEXT".
    static const std::regex library_line(
            "tarnel E [0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]+ +[0-9]+ (.*)");
    // Room for a line's start and a whole read, taken before any heap is
    // measured: a buffer that grew with a large read would look like a leak.
    std::string partial;
    partial.reserve(2 * kReadChunk);
    read_to_end(read_end_, [&](const char *data, size_t size) {
        partial.append(data, size);
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            std::smatch match;
            std::lock_guard<std::mutex> guard(mutex_);
            if (line == kMark) {
                ++marks_seen_;
                changed_.notify_all();
            } else if (std::regex_match(line, match, library_line)) {
                library_.push_back(match[1]);
            } else {
                line += "\n";
                ssize_t ignored = write(saved_, line.data(), line.size());
                (void)ignored;
            }
        }
    });
}

std::vector<std::string> StderrLog::take() {
    uint64_t mark;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        mark = ++marks_sent_;
    }
    std::string line = std::string(kMark) + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return marks_seen_ >= mark; });
    std::vector<std::string> lines;
    lines.swap(library_);
    return lines;
}

namespace {

std::set<std::string> entries(const char *path) {
    std::set<std::string> names;
    if (DIR *dir = opendir(path)) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.insert(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

}  // namespace

std::set<pid_t> threads() {
    std::set<pid_t> result;
    for (const std::string &name : entries("/proc/self/task")) result.insert(atoi(name.c_str()));
    return result;
}

bool wait_for_thread_count(size_t count, std::chrono::milliseconds timeout) {
    return wait_until([&] { return threads().size() == count; }, timeout);
}

size_t settled_thread_count() {
    size_t count = threads().size();
    for (int steady = 0; steady < 20; ++steady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        size_t now = threads().size();
        if (now != count) {
            count = now;
            steady = 0;
        }
    }
    return count;
}

std::set<int> open_fds() {
    // The directory's own handle is among the entries while it is read.
    std::set<int> result;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return result;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) result.insert(fd);
    }
    closedir(dir);
    return result;
}

std::set<int> device_fds() {
    std::set<int> result;
    for (int fd : open_fds()) {
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
        if (size > 0 && std::string(target, static_cast<size_t>(size)) == "/dev/tarnel") {
            result.insert(fd);
        }
    }
    return result;
}

size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

Bytes prefix(const Bytes &bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(size, bytes.size())));
}

int send(int32_t service, uint32_t command, const Bytes &payload, uint32_t word0, uint32_t word1,
         uint32_t word2) {
    Bytes storage(sizeof(tarnel_request) + payload.size());
    auto *request = reinterpret_cast<tarnel_request *>(storage.data());
    *request = {word0, word1, word2, command, static_cast<uint32_t>(payload.size())};
    std::copy(payload.begin(), payload.end(), request->payload);
    return tarnel_send_request(service, request);
}

}  // namespace guest
