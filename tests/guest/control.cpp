// SPDX-License-Identifier: Apache-2.0
#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "support.h"

namespace control {

namespace {

// Everything from offset 0 to the end of `fd`.
std::string read_all(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    guest::read_to_end(fd, [&](const char *data, size_t size) { text.append(data, size); });
    return text;
}

int open_node() {
    return open(kNode, O_RDWR | O_CLOEXEC);
}

Bytes from_hex(const std::string &text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

long lookup(const std::map<std::string, long> &values, const std::string &key) {
    auto found = values.find(key);
    return found == values.end() ? -1 : found->second;
}

}  // namespace

bool available() {
    return access(kNode, F_OK) == 0;
}

int command(const std::string &text) {
    int fd = open_node();
    if (fd < 0) return errno;
    std::string line = text + "\n";
    ssize_t written = write(fd, line.data(), line.size());
    int error = written == static_cast<ssize_t>(line.size()) ? 0 : written < 0 ? errno : EIO;
    close(fd);
    return error;
}

long File::operator[](const std::string &key) const {
    return lookup(values, key);
}

long Snapshot::operator[](const std::string &key) const {
    return lookup(values, key);
}

const File *Snapshot::file(unsigned id) const {
    for (const File &f : files) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

unsigned Snapshot::newest() const {
    unsigned id = 0;
    for (const File &f : files) id = f.id > id ? f.id : id;
    return id;
}

Snapshot snapshot() {
    Snapshot result;
    int fd = open_node();
    if (fd < 0) return result;
    std::istringstream text(read_all(fd));
    close(fd);
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "file") {
            // file ID key value key value ...
            File file;
            words >> file.id;
            std::string name;
            long value;
            while (words >> name >> value) file.values[name] = value;
            result.files.push_back(file);
        } else {
            long value;
            if (words >> value) result.values[key] = value;
        }
    }
    return result;
}

std::optional<std::vector<Message>> dump(unsigned file, int *error) {
    int fd = open_node();
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return std::nullopt;
    }
    std::string request = "dump " + std::to_string(file) + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        if (error != nullptr) *error = errno;
        close(fd);
        return std::nullopt;
    }
    std::istringstream text(read_all(fd));
    close(fd);
    std::vector<Message> messages;
    for (std::string line; std::getline(text, line);) {
        // message SEQ LEN HEX
        std::istringstream words(line);
        std::string word, data;
        Message m{};
        size_t length = 0;
        if (!(words >> word >> m.sequence >> length) || word != "message") continue;
        words >> data;
        m.bytes = from_hex(data);
        if (m.bytes.size() != length) m.bytes.clear();  // shows as a mismatch
        messages.push_back(m);
    }
    return messages;
}

}  // namespace control
