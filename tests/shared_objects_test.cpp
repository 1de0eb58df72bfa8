// SPDX-License-Identifier: Apache-2.0
// tarnel.hpp in two shared objects of one process, loaded with RTLD_LOCAL:
// each has its own copy of the header's code and statics, and a connection
// opened in one is used, closed and destroyed from the other.
#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shared_objects/plugin.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const plugin_api *load(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto entry = reinterpret_cast<plugin_entry>(dlsym(library, TARNEL_PLUGIN_ENTRY));
    return entry != nullptr ? entry() : nullptr;
}

class SharedObjects : public TarnelTest {
  protected:
    void SetUp() override {
        TarnelTest::SetUp();
        a_ = load(TARNEL_PLUGIN_A);
        b_ = load(TARNEL_PLUGIN_B);
        ASSERT_NE(nullptr, a_) << dlerror();
        ASSERT_NE(nullptr, b_) << dlerror();
    }
    const plugin_api *a_ = nullptr;
    const plugin_api *b_ = nullptr;
};

// What the handler of A's connection does with the first response: B closes
// or destroys the connection.
struct InHandler {
    InHandler(const plugin_api *other, bool destroy_it) : b(other), destroy(destroy_it) {}
    const plugin_api *b;
    bool destroy;
    tarnel::connection *connection = nullptr;
    std::atomic<bool> queued{false};  // the test has sent both responses
    std::error_code close_result;
    std::atomic<int> calls{0};
};

void handler(void *context, const uint8_t *response) {
    auto *h = static_cast<InHandler *>(context);
    if (response[0] == 1) {
        while (!h->queued) std::this_thread::sleep_for(1ms);
        if (h->destroy) {
            h->b->destroy(h->connection);
            h->connection = nullptr;
        } else {
            h->close_result = h->b->close(h->connection);
        }
    }
    ++h->calls;
}

bool wait_until(const std::function<bool()> &done) {
    for (auto until = std::chrono::steady_clock::now() + fake::kWait;
         std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST_F(SharedObjects, CloseOrDestroyInsideTheHandlerFromAnotherSharedObject) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        fake::reset();
        InHandler h{b_, destroy};
        std::error_code error;
        h.connection = a_->open(handler, &h, &error);
        ASSERT_NE(nullptr, h.connection) << error.message();
        size_t device = fake::device_count() - 1;

        // The second is queued when the first call runs.
        fake::respond({1}, device);
        fake::respond({2}, device);
        h.queued = true;
        ASSERT_TRUE(wait_until([&] { return h.calls == 1; }));
        // Ended there, as from inside the handler of any shared object: the
        // handler is not called again; the shared object that opened the
        // connection opens a new one.
        EXPECT_FALSE(fake::library_fd_open(device));
        EXPECT_TRUE(fake::wait_for_thread_count(baseline_threads_)) << "response thread left";
        InHandler again{b_, false};
        again.connection = a_->open(handler, &again, &error);
        ASSERT_NE(nullptr, again.connection) << error.message();
        EXPECT_EQ(1, h.calls.load());
        // Read after a call that took the library's lock, which the handler
        // held when it wrote it.
        EXPECT_EQ(std::error_code(), h.close_result);
        b_->destroy(again.connection);
        if (!destroy) a_->destroy(h.connection);
        expect_log({});
    }
}

TEST_F(SharedObjects, ErrorCodesCompareEqualAcrossSharedObjects) {
    InHandler h{b_, false};
    std::error_code error;
    fake::fail_thread_start(EAGAIN);
    EXPECT_EQ(nullptr, a_->open(handler, &h, &error));
    EXPECT_TRUE(a_->is_thread_start_failure(error));
    EXPECT_TRUE(b_->is_thread_start_failure(error));
    expect_log({"tarnel_init: Failed to start response thread 11"});

    h.connection = a_->open(handler, &h, &error);
    ASSERT_NE(nullptr, h.connection) << error.message();
    fake::fail_write(EIO);
    std::error_code write_failed = a_->send(h.connection);
    EXPECT_TRUE(a_->is_write_failure(write_failed));
    EXPECT_TRUE(b_->is_write_failure(write_failed));
    EXPECT_TRUE(write_failed == tarnel::errc::device_write_failed);
    EXPECT_FALSE(b_->is_write_failure(std::error_code()));
    expect_log({"tarnel_send_request: Failed to send command 0x0; error: 5"});
    b_->destroy(h.connection);
}

}  // namespace
