// SPDX-License-Identifier: Apache-2.0
// The C++ header on its own, compiled with warnings as errors, with and
// without exceptions. Every template a caller instantiates is instantiated
// here, so a warning inside one fails as surely as one in plain code.
#include <array>
#include <cstdint>
#include <string_view>
#include <tarnel.hpp>
#include <tarnel.hpp>  // the include guard holds
#include <type_traits>
#include <utility>
#include <vector>

// Whether send_request takes (service, header, Args...).
template <typename, typename... Args>
struct sends : std::false_type {};
template <typename... Args>
struct sends<std::void_t<decltype(std::declval<const tarnel::connection &>().send_request(
                     0, tarnel::request_header{}, std::declval<Args>()...))>,
             Args...> : std::true_type {};
// A pointer without its size does not compile (it would send no payload); the other forms do.
static_assert(!sends<void, const std::uint8_t *>::value, "a pointer without its size is taken");
static_assert(!sends<void, const char *>::value, "a pointer without its size is taken");
static_assert(sends<void>::value && sends<void, const void *, std::size_t>::value &&
                      sends<void, const std::vector<std::uint8_t> &>::value,
              "a form of send_request is missing");

int check_cpp_interface();
int check_cpp_interface() {
    int seen = 0;
    tarnel::result<tarnel::connection> opened =
            tarnel::connection::open([&seen](tarnel::response_view view) {
                for (std::uint8_t byte : view) seen += byte;
                seen += view[0] + static_cast<int>(view.size()) + (view.data() != nullptr);
            });
    if (!opened) return opened.error().value() + tarnel::is_thread_start_failure(opened.error());
    tarnel::connection connection = std::move(opened.value());

    const std::vector<std::uint8_t> vector(3);
    const std::array<char, 2> array{};
    const std::string_view text = "ab";
    const unsigned char bytes[] = {1, 2};
    const tarnel::request_header header{1, 2, 3, 0x10};
    std::error_code error = connection.send_request(tarnel::service_zal, header, vector);
    if (!error) error = connection.send_request(tarnel::service_zal, header, array);
    if (!error) error = connection.send_request(tarnel::service_qen, header, text);
    if (!error) error = connection.send_request(tarnel::service_qen, header, bytes);
    if (!error) error = connection.send_request(tarnel::service_qen, header, bytes, sizeof(bytes));
    if (!error) error = connection.send_request(tarnel::service_qen, {});
    if (error == tarnel::errc::device_write_failed) return -1;

    tarnel::result<std::int32_t> handle = connection.register_service(tarnel::service_zal, 1, 0);
#if defined(__cpp_exceptions)
    if (handle) seen += handle.value_or_throw();
#endif
    if (!connection.close()) seen += *handle;
    return seen + (handle.error().category() == tarnel::category());
}
