// SPDX-License-Identifier: Apache-2.0
// The library in processes that are not set up as an application's: standard
// streams closed, a second copy of the library loaded, callers cancelled.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Processes : public TarnelTest {};

int send_empty_request(int (*send)(int32_t, const tarnel_request *) = &tarnel_send_request) {
    tarnel_request request{};
    return send(TARNEL_SERVICE_ZAL, &request);
}

// A daemon that closed stdin, stdout and stderr before tarnel_init: no handle
// of the library takes their numbers, so neither the process's printf nor its
// read of stdin ever reaches the device.
TEST_F(Processes, NoHandleTakesAStandardStreamsNumber) {
    int saved[3];
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_NE(-1, saved[fd]);
    }
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) close(fd);
    // Nothing is checked until the streams are back, where a failure shows.
    int opened = tarnel_init(&Recorder::handler);
    std::vector<int> handles = fake::library_handles();
    fake::respond({0x5c});
    bool delivered = recorder().wait_for(1);
    int sent = send_empty_request();
    bool written = fake::next_message().has_value();
    bool streams_free = true;
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        streams_free = streams_free && fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    }
    // Ended before the streams come back, so that no handle of the library
    // is closed on top of them.
    tarnel_deinit();
    bool ended = fake::wait_for_thread_count(baseline_threads_);
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        ASSERT_EQ(fd, dup2(saved[fd], fd));
        close(saved[fd]);
    }

    ASSERT_EQ(0, opened);
    EXPECT_EQ(2u, handles.size());
    for (int fd : handles) EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_TRUE(streams_free) << "a standard stream's number is taken";
    EXPECT_TRUE(delivered);
    EXPECT_EQ(0, sent);
    EXPECT_TRUE(written);
    EXPECT_TRUE(ended);
    expect_log({});
}

// --- a second copy of the library ----------------------------------------------

// The exported calls of the copy, found with dlsym.
struct Copy {
    int (*init)(tarnel_callback);
    void (*deinit)();
    int (*send)(int32_t, const tarnel_request *);
};

std::atomic<int> copy_calls{0};
std::atomic<uint8_t> copy_first_byte{0};
void copy_handler(void *response) {
    copy_first_byte = *static_cast<const uint8_t *>(response);
    ++copy_calls;
}

// A second copy of libtarnel.so under another name, loaded RTLD_LOCAL beside
// the first (loaded with the program, so global): each copy has its own
// connection, served by its own response thread.
TEST_F(Processes, SecondCopyOfTheLibraryServesItsOwnConnection) {
    void *library = dlopen(TARNEL_LIBRARY_COPY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    Copy copy = {reinterpret_cast<int (*)(tarnel_callback)>(dlsym(library, "tarnel_init")),
                 reinterpret_cast<void (*)()>(dlsym(library, "tarnel_deinit")),
                 reinterpret_cast<int (*)(int32_t, const tarnel_request *)>(
                         dlsym(library, "tarnel_send_request"))};
    ASSERT_TRUE(copy.init != nullptr && copy.deinit != nullptr && copy.send != nullptr);
    ASSERT_NE(&tarnel_init, copy.init) << "not a copy";

    open_connection();
    // On a thread of its own, with a bound: a copy whose thread serves the
    // other copy never returns.
    auto result = std::make_shared<std::atomic<int>>(1);
    std::thread([result, init = copy.init] { *result = init(&copy_handler); }).detach();
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         *result == 1 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(0, result->load()) << "the copy's tarnel_init did not return 0";
    ASSERT_EQ(2u, fake::device_count());

    // Each connection's responses reach its own handler, and its requests its
    // own device.
    fake::respond({0xc2}, 1);
    fake::respond({0xa1}, 0);
    ASSERT_TRUE(recorder().wait_for(1));
    EXPECT_EQ(0xa1, recorder().deliveries()[0].buffer[0]);
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         copy_calls == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(1, copy_calls.load());
    EXPECT_EQ(0xc2, copy_first_byte.load());
    EXPECT_EQ(0, send_empty_request(copy.send));
    EXPECT_TRUE(fake::next_message(1).has_value());
    EXPECT_TRUE(fake::no_message(0));

    // Ending the copy's connection leaves the first one's open.
    copy.deinit();
    EXPECT_FALSE(fake::library_fd_open(1));
    EXPECT_EQ(0, send_empty_request());
    EXPECT_TRUE(fake::next_message(0).has_value());
    tarnel_deinit();
    EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_));
    EXPECT_EQ(1u, recorder().count());
    EXPECT_EQ(1, copy_calls.load());
    expect_log({});
}

}  // namespace
