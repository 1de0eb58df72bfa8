// SPDX-License-Identifier: Apache-2.0
// A C++ caller of the installed libtarnel.so, through tarnel.hpp, on a machine
// without /dev/tarnel: every call fails the documented way, and only the
// library's own refusal of the open is logged.
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <tarnel.hpp>
#include <vector>

namespace {

int failures = 0;

void expect(const char *what, const std::error_code &actual, std::errc expected) {
    if (actual != expected) {
        std::printf("%s: %s, expected %s\n", what, actual.message().c_str(),
                    std::make_error_code(expected).message().c_str());
        ++failures;
    }
}

}  // namespace

int main() {
    if (access("/dev/tarnel", F_OK) == 0) {
        std::printf("downstream: skipped, this machine has /dev/tarnel\n");
        return 0;
    }

    // A closed connection refuses without calling the library.
    tarnel::connection closed;
    const std::vector<unsigned char> payload = {0xab, 0xcd};
    expect("send_request on a closed connection",
           closed.send_request(tarnel::service_zal, {1, 2, 3, 0x10}, payload),
           std::errc::invalid_argument);
    expect("register_service on a closed connection",
           closed.register_service(tarnel::service_qen, 0, 0).error(), std::errc::invalid_argument);

    int responses = 0;
    auto opened = tarnel::connection::open([&responses](tarnel::response_view) { ++responses; });
    expect("open without /dev/tarnel", opened.error(), std::errc::no_such_file_or_directory);
    if (opened.value().is_open()) {
        std::printf("open without /dev/tarnel: a connection is open\n");
        ++failures;
    }

    if (failures == 0) std::printf("downstream: ok\n");
    return failures == 0 ? 0 : 1;
}
