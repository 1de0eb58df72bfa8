/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file tarnel.hpp
 * @brief C++17 interface to libtarnel: a connection object that owns its
 * response handler, requests built without manual allocation, and results
 * as std::error_code.
 *
 * Header-only: it is compiled into the caller and adds nothing to
 * libtarnel.so, which keeps its plain C interface (tarnel.h). It throws no
 * exception unless the caller uses a throwing form (result::value_or_throw),
 * and compiles with -fno-exceptions when none is used.
 *
 * Results map to std::error_code so that none is lost:
 *
 * | C result                     | std::error_code                                   |
 * |------------------------------|---------------------------------------------------|
 * | 0                            | empty                                             |
 * | -errno (-EINVAL, -ENOENT...) | errno in std::generic_category()                  |
 * | -EDEADLK (from the handler)  | EDEADLK in std::generic_category()                |
 * | -1 (register, send)          | errc::device_write_failed: EIO in std::generic_category() |
 * | e > 0 (tarnel_init)          | e in tarnel::category(); equal to std::errc of e  |
 *
 * The library allows one connection per process, and so does this header.
 * Several shared objects of one process may include it, however they are
 * built and loaded: what must be one per process is the library's or the
 * connection's own, never a static or thread_local of the header. A
 * connection opened in one shared object may be used, closed and destroyed
 * from another; codes compare equal across them (compare a code of
 * tarnel::category() with std::errc, or test it with
 * is_thread_start_failure(), rather than with another such code).
 */
#ifndef TARNEL_HPP
#define TARNEL_HPP

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "tarnel.h"

/** @brief The C++ interface to libtarnel. */
namespace tarnel {

/** @brief Bytes of the response buffer that the handler sees (TARNEL_RESPONSE_BUF_SIZE). */
inline constexpr std::size_t response_size = TARNEL_RESPONSE_BUF_SIZE;

/** @brief Largest payload of one request (TARNEL_MAX_PAYLOAD_SIZE); larger ones are refused. */
inline constexpr std::size_t max_payload_size = TARNEL_MAX_PAYLOAD_SIZE;

/** @brief Payloads up to this many bytes are built into a request on the stack, larger ones
 * on the heap. */
inline constexpr std::size_t stack_payload_size = 512;

/** @brief Id of the ZAL service (TARNEL_SERVICE_ZAL). */
inline constexpr std::int32_t service_zal = TARNEL_SERVICE_ZAL;

/** @brief Id of the QEN service (TARNEL_SERVICE_QEN). */
inline constexpr std::int32_t service_qen = TARNEL_SERVICE_QEN;

/**
 * @brief Results of libtarnel that are not a negative errno value.
 *
 * A failed start of the response thread is not listed: its code is the
 * positive error number e of pthread_create in tarnel::category() (see
 * is_thread_start_failure()), so that e stays retrievable as value().
 */
enum class errc : int {
    /** The device write of a registration or request failed (C result -1); its errno is in
     * the library's log line. Its code is EIO in std::generic_category(), which no other
     * failure of register_service() or send_request() gives, and which is one object for the
     * whole process. */
    device_write_failed = -1,
};

}  // namespace tarnel

/** @brief The C++ standard library, extended for tarnel::errc. */
namespace std {
/** @brief Makes tarnel::errc values convertible to std::error_code. */
template <>
struct is_error_code_enum<tarnel::errc> : true_type {};
}  // namespace std

namespace tarnel {

/** @brief Internals of the header; not part of the interface. */
namespace detail {

/** @brief The "tarnel" error category: e > 0 for a failed start of the response thread with
 * error number e. Each shared object that includes the header has its own instance, so its
 * codes are told apart by name, never by address. */
class category_impl final : public std::error_category {
  public:
    /**
     * @brief Name of the category.
     * @return "tarnel".
     */
    const char *name() const noexcept override { return "tarnel"; }

    /**
     * @brief Describes a code of the category.
     * @param value The code's value.
     * @return What failed, with the error number's text for a failed thread start.
     */
    std::string message(int value) const override {
        if (value > 0) {
            return "response thread could not start: " + std::generic_category().message(value);
        }
        return "unknown tarnel error " + std::to_string(value);
    }

    /**
     * @brief The condition a code stands for.
     * @param value The code's value.
     * @return The generic condition e for a failed thread start with e, so that it compares
     * equal to std::errc values; the code itself otherwise.
     */
    std::error_condition default_error_condition(int value) const noexcept override {
        if (value > 0) return std::error_condition(value, std::generic_category());
        return std::error_condition(value, *this);
    }
};

}  // namespace detail

/**
 * @brief The "tarnel" error category.
 * @return The instance of the calling shared object (each that includes this header has one;
 * all are named "tarnel").
 */
inline const std::error_category &category() noexcept {
    static const detail::category_impl instance{};
    return instance;
}

/**
 * @brief Makes the error code of @p e (found by std::error_code's constructor).
 * @param e The error.
 * @return EIO in std::generic_category() for errc::device_write_failed.
 */
inline std::error_code make_error_code(errc e) noexcept {
    static_cast<void>(e);  // device_write_failed is the only value
    return std::error_code(EIO, std::generic_category());
}

/**
 * @brief Tells whether @p error is a failed start of the response thread.
 * @param error A result of connection::open().
 * @return True when @p error is the positive error number of pthread_create, which is then
 * error.value().
 */
inline bool is_thread_start_failure(const std::error_code &error) noexcept {
    return error.value() > 0 && std::strcmp(error.category().name(), category().name()) == 0;
}

/**
 * @brief A view of the library's response buffer, as the handler receives it.
 *
 * It always spans all 532 bytes: the library does not pass the number of bytes
 * that arrived, and those behind the response are left from earlier reads
 * (zeros where none reached). The bytes are valid only during the handler
 * call.
 */
class response_view {
  public:
    /** @brief Type of one byte. */
    using value_type = std::uint8_t;
    /** @brief Iterator over the bytes. */
    using const_iterator = const std::uint8_t *;

    /**
     * @brief Views the 532 bytes at @p data.
     * @param data First byte of a buffer of at least response_size bytes.
     */
    constexpr explicit response_view(const std::uint8_t *data) noexcept : data_(data) {}

    /**
     * @brief The first byte.
     * @return Pointer to the first of the buffer's bytes.
     */
    constexpr const std::uint8_t *data() const noexcept { return data_; }

    /**
     * @brief The number of bytes.
     * @return response_size (532), for every response.
     */
    static constexpr std::size_t size() noexcept { return response_size; }

    /**
     * @brief One byte.
     * @param index Offset of the byte, below size().
     * @return The byte at @p index.
     */
    constexpr std::uint8_t operator[](std::size_t index) const noexcept { return data_[index]; }

    /**
     * @brief Start of the bytes.
     * @return Iterator to the first byte.
     */
    constexpr const_iterator begin() const noexcept { return data_; }

    /**
     * @brief End of the bytes.
     * @return Iterator past the last byte.
     */
    constexpr const_iterator end() const noexcept { return data_ + response_size; }

  private:
    const std::uint8_t *data_;
};

/** @brief The fixed part of a request: three opaque words and a command code, in the order
 * of tarnel_request. */
struct request_header {
    std::uint32_t word0 = 0;    ///< First opaque word.
    std::uint32_t word1 = 0;    ///< Second opaque word.
    std::uint32_t word2 = 0;    ///< Third opaque word.
    std::uint32_t command = 0;  ///< Command code.
};

/**
 * @brief A value or the error that took its place.
 * @tparam T Type of the value; default-constructible and movable.
 */
template <typename T>
class result {
  public:
    /**
     * @brief A success holding @p value; implicit, so that a function returns its value.
     * @param value The value.
     */
    result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}

    /**
     * @brief A failure; implicit, so that a function returns its error.
     * @param error The error; not empty.
     */
    result(std::error_code error) noexcept : error_(error) {}

    /**
     * @brief Tells whether the result holds a value.
     * @return True on success.
     */
    bool has_value() const noexcept { return !error_; }

    /**
     * @brief Tells whether the result holds a value.
     * @return has_value().
     */
    explicit operator bool() const noexcept { return has_value(); }

    /**
     * @brief The error.
     * @return The error, or an empty code on success.
     */
    const std::error_code &error() const noexcept { return error_; }

    /**
     * @brief The value; on a failure, a default-constructed T.
     * @return The value.
     */
    T &value() &noexcept { return value_; }

    /**
     * @brief The value; on a failure, a default-constructed T.
     * @return The value.
     */
    const T &value() const &noexcept { return value_; }

    /**
     * @brief The value, to move from; on a failure, a default-constructed T.
     * @return The value.
     */
    T &&value() &&noexcept { return std::move(value_); }

    /**
     * @brief The value, as value().
     * @return The value.
     */
    T &operator*() &noexcept { return value_; }

    /**
     * @brief The value's members, as value().
     * @return Pointer to the value.
     */
    T *operator->() noexcept { return &value_; }

    /**
     * @brief The value's members, as value().
     * @return Pointer to the value.
     */
    const T *operator->() const noexcept { return &value_; }

#if defined(__cpp_exceptions) || defined(DOXYGEN)
    /**
     * @brief The value, or an exception for the error (only where exceptions are enabled).
     * @return The value.
     * @throws std::system_error with error() on a failure.
     */
    T &value_or_throw() & {
        if (error_) throw std::system_error(error_, "tarnel");
        return value_;
    }

    /**
     * @brief The value to move from, or an exception for the error (only where exceptions
     * are enabled).
     * @return The value.
     * @throws std::system_error with error() on a failure.
     */
    T &&value_or_throw() && {
        if (error_) throw std::system_error(error_, "tarnel");
        return std::move(value_);
    }
#endif

  private:
    T value_{};
    std::error_code error_;
};

namespace detail {

/** @brief A stored response handler of any callable type. */
class handler_base {
  public:
    /** @brief An empty base. */
    handler_base() = default;
    /** @brief Not copyable: it is owned by one connection. */
    handler_base(const handler_base &) = delete;
    /** @brief Not copyable: it is owned by one connection. */
    handler_base &operator=(const handler_base &) = delete;
    /** @brief Destroys the callable. */
    virtual ~handler_base() = default;

    /**
     * @brief Calls the handler; an exception leaving it ends the process (std::terminate),
     * as it cannot cross the library's thread.
     * @param response The response buffer.
     */
    virtual void call(response_view response) noexcept = 0;

    /**
     * @brief Tells whether the calling thread is inside this handler's call, where the
     * library holds its lock.
     * @return True on the response thread during the call.
     */
    bool running_here() const noexcept {
        pthread_t thread = running.load(std::memory_order_relaxed);
        return thread != pthread_t{} && pthread_equal(thread, pthread_self()) != 0;
    }

    /** @brief The thread inside the call, or none. Kept in the handler, not in a
     * thread_local, so that every shared object holding the connection sees it: only the
     * calling thread stores its own id, and clears it before the call ends. */
    std::atomic<pthread_t> running{};

    /** @brief Set when the connection was ended inside this handler's call: the
     * trampoline frees the handler once the call has returned. */
    std::atomic<bool> ended_in_call{false};

    /** @brief The slot of the shared object whose trampoline calls this handler. */
    std::atomic<handler_base *> *slot = nullptr;
};

/**
 * @brief The handler of callable type F.
 * @tparam F A callable taking a response_view.
 */
template <typename F>
class handler_impl final : public handler_base {
  public:
    /**
     * @brief Stores the callable.
     * @tparam G Type it is made from.
     * @param handler The callable.
     */
    template <typename G,
              typename = std::enable_if_t<!std::is_same<std::decay_t<G>, handler_impl>::value>>
    explicit handler_impl(G &&handler) : handler_(std::forward<G>(handler)) {}

    /**
     * @brief Calls the callable; its result, if any, is ignored.
     * @param response The response buffer.
     */
    void call(response_view response) noexcept override { static_cast<void>(handler_(response)); }

  private:
    F handler_;
};

/** @brief The handler of the connection opened in this shared object, for its trampoline
 * (each shared object has its own trampoline and slot). Set before tarnel_init and cleared
 * once tarnel_deinit has returned: after that the library calls the trampoline for none of
 * the ended connection's responses. */
inline std::atomic<handler_base *> slot{nullptr};

/** @brief The thread inside a call of this shared object's trampoline, or none: for open(),
 * which finds the slot taken and must not read a handler that another thread may free. */
inline std::atomic<pthread_t> trampoline_thread{};

/** @brief In the child of a fork(): the library there has no connection, so neither has
 * this shared object; a connection inherited from the parent is told apart by its handler
 * no longer being the slot's. Atomics only, in a child with one thread. */
inline void forget_connection_in_child() noexcept {
    pthread_t inside = trampoline_thread.load(std::memory_order_relaxed);
    if (inside != pthread_t{} && pthread_equal(inside, pthread_self()) == 0) {
        trampoline_thread.store(pthread_t{}, std::memory_order_relaxed);
    }
    slot.store(nullptr, std::memory_order_relaxed);
}

/** @brief Registers forget_connection_in_child() once for this shared object's slot. */
inline void forget_connection_on_fork() noexcept {
    // Fails only for want of memory: a child would then refuse open() as before.
    static const bool registered =
            pthread_atfork(nullptr, nullptr, &forget_connection_in_child) == 0;
    static_cast<void>(registered);
}

/**
 * @brief The plain function that libtarnel calls; hands the response to the stored handler.
 * @param response The library's response buffer.
 */
inline void trampoline(void *response) noexcept {
    handler_base *handler = slot.load(std::memory_order_acquire);
    if (handler == nullptr) return;
    pthread_t self = pthread_self();
    trampoline_thread.store(self, std::memory_order_relaxed);
    handler->running.store(self, std::memory_order_relaxed);
    handler->call(response_view(static_cast<const std::uint8_t *>(response)));
    handler->running.store(pthread_t{}, std::memory_order_relaxed);
    trampoline_thread.store(pthread_t{}, std::memory_order_relaxed);
    // Its connection ended during the call, which cleared the slot: nothing calls it again.
    if (handler->ended_in_call.load(std::memory_order_relaxed)) delete handler;
}

/**
 * @brief Maps a result of tarnel_init.
 * @param c_result The result.
 * @return The error code for it.
 */
inline std::error_code init_error(int c_result) noexcept {
    if (c_result == 0) return {};
    if (c_result > 0) return std::error_code(c_result, category());
    return std::error_code(-c_result, std::generic_category());
}

/**
 * @brief Maps a result of tarnel_register or tarnel_send_request: -1 is a failed device
 * write, every other result maps as one of tarnel_init.
 * @param c_result The result.
 * @return The error code for it.
 */
inline std::error_code call_error(int c_result) noexcept {
    if (c_result == -1) return errc::device_write_failed;
    return init_error(c_result);
}

/**
 * @brief The refusal of a call made from inside the handler, as libtarnel refuses it.
 * @return EDEADLK in the generic category.
 */
inline std::error_code called_from_handler() noexcept {
    return std::make_error_code(std::errc::resource_deadlock_would_occur);
}

/**
 * @brief Builds a request in @p storage and sends it.
 *
 * A size above max_payload_size is refused by the library before it reads a payload byte,
 * so none is copied: the header alone gives its result and log line. A size beyond 32 bits
 * must not wrap into range.
 *
 * @param service Service id.
 * @param header Words and command.
 * @param payload The payload's bytes.
 * @param size Number of payload bytes.
 * @param storage At least sizeof(tarnel_request) + @p size bytes (sizeof(tarnel_request) for
 * a size above max_payload_size), aligned for tarnel_request.
 * @return The result of tarnel_send_request.
 */
inline int send_built(std::int32_t service, const request_header &header, const void *payload,
                      std::size_t size, void *storage) noexcept {
    auto *request = ::new (storage) tarnel_request;
    request->word0 = header.word0;
    request->word1 = header.word1;
    request->word2 = header.word2;
    request->command = header.command;
    request->payload_size = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
    if (size != 0 && size <= max_payload_size) std::memcpy(request->payload, payload, size);
    return tarnel_send_request(service, request);
}

/**
 * @brief Whether T is a contiguous range of one-byte trivially copyable elements.
 * @tparam T The type.
 */
template <typename T, typename = void>
struct is_byte_range : std::false_type {};

/**
 * @brief Whether T is a contiguous range of one-byte trivially copyable elements: a type with
 * std::data and std::size.
 * @tparam T The type.
 */
template <typename T>
struct is_byte_range<T, std::void_t<decltype(std::data(std::declval<const T &>())),
                                    decltype(std::size(std::declval<const T &>()))>>
    : std::bool_constant<sizeof(*std::data(std::declval<const T &>())) == 1 &&
                         std::is_trivially_copyable_v<std::remove_reference_t<decltype(*std::data(
                                 std::declval<const T &>()))>>> {};

}  // namespace detail

/**
 * @brief The process's connection to /dev/tarnel, owning its response handler.
 *
 * open() makes one; the destructor ends it (tarnel_deinit). Movable, not
 * copyable; a moved-from or default-constructed connection is closed and its
 * destructor does nothing. Calls may be made from any thread, except from
 * inside the handler: there open(), register_service() and send_request() are
 * refused with EDEADLK (the library holds its lock during the handler), from
 * whichever shared object they are made.
 *
 * Closed or destroyed inside its own handler, the connection ends there
 * (tarnel_deinit) and its handler is never called again; the handler, with
 * its captures, lives until that call has returned and is then freed.
 *
 * The child of a fork() has no connection: open() there opens the child's
 * own. A connection inherited from the parent ends nothing when the child
 * closes or destroys it (its handler is freed, unless a call of it was under
 * way in the parent when it forked).
 */
class connection {
  public:
    /** @brief A closed connection. */
    connection() noexcept = default;

    /**
     * @brief Takes over @p other's connection; @p other is closed afterwards.
     * @param other The connection to move from.
     */
    connection(connection &&other) noexcept : handler_(std::move(other.handler_)) {}

    /**
     * @brief Ends this connection, if open, and takes over @p other's.
     * @param other The connection to move from.
     * @return This connection.
     */
    connection &operator=(connection &&other) noexcept {
        if (this != &other) {
            end();
            handler_ = std::move(other.handler_);
        }
        return *this;
    }

    /** @brief Not copyable: there is one connection. */
    connection(const connection &) = delete;
    /** @brief Not copyable: there is one connection. */
    connection &operator=(const connection &) = delete;

    /** @brief Ends the connection, if open; after that the handler is never called again and
     * is destroyed. */
    ~connection() { end(); }

    /**
     * @brief Opens the connection: stores @p handler and calls tarnel_init.
     *
     * The handler runs on the library's response thread with its lock held,
     * once per response, until the connection ends; it may be called before
     * open() has returned. It must not throw (std::terminate) and must not
     * keep the view beyond the call.
     *
     * @tparam Handler A callable taking a response_view: a lambda with captures, a function, ...
     * @param handler The response handler; moved or copied onto the heap.
     * @return The open connection, or the error: invalid_argument when a connection of this
     * interface, or one opened through tarnel_init, is open; not_enough_memory when the handler
     * cannot be stored; resource_deadlock_would_occur from inside the handler; every failure of
     * tarnel_init as in the header's table.
     */
    template <typename Handler>
    static result<connection> open(Handler &&handler) {
        using stored = std::decay_t<Handler>;
        static_assert(std::is_invocable_v<stored &, response_view>,
                      "the handler must be callable with a tarnel::response_view");
        std::unique_ptr<detail::handler_base> stored_handler(
                new (std::nothrow) detail::handler_impl<stored>(std::forward<Handler>(handler)));
        if (!stored_handler) return std::make_error_code(std::errc::not_enough_memory);
        stored_handler->slot = &detail::slot;
        detail::forget_connection_on_fork();
        // The slot is taken before tarnel_init: the first response may arrive before it returns.
        detail::handler_base *expected = nullptr;
        if (!detail::slot.compare_exchange_strong(expected, stored_handler.get(),
                                                  std::memory_order_acq_rel)) {
            // A connection of this shared object is open.
            pthread_t inside = detail::trampoline_thread.load(std::memory_order_relaxed);
            bool here = inside != pthread_t{} && pthread_equal(inside, pthread_self()) != 0;
            return here ? detail::called_from_handler()
                        : std::make_error_code(std::errc::invalid_argument);
        }
        std::error_code error = detail::init_error(tarnel_init(&detail::trampoline));
        if (error) {
            // No connection opened with the trampoline: it is not called.
            detail::slot.store(nullptr, std::memory_order_release);
            return error;
        }
        connection opened;
        opened.handler_ = std::move(stored_handler);
        return result<connection>(std::move(opened));
    }

    /**
     * @brief Tells whether this object holds the open connection.
     * @return True until close(), destruction or a move away.
     */
    bool is_open() const noexcept { return handler_ != nullptr; }

    /**
     * @brief Tells whether this object holds the open connection.
     * @return is_open().
     */
    explicit operator bool() const noexcept { return is_open(); }

    /**
     * @brief Ends the connection now (tarnel_deinit), if open; then destroys the handler (from
     * inside the handler: once its call has returned).
     * @return Empty.
     */
    std::error_code close() noexcept {
        end();
        return {};
    }

    /**
     * @brief Registers with a service (tarnel_register).
     * @param service Service id: service_zal or service_qen.
     * @param reg_word Word passed to the service.
     * @param reg_byte Byte passed to the service.
     * @return The service's handle, or the error: invalid_argument for a closed connection
     * (without calling the library) or an unknown service, device_write_failed,
     * not_enough_memory, resource_deadlock_would_occur from inside the handler.
     */
    result<std::int32_t> register_service(std::int32_t service, std::uint32_t reg_word,
                                          std::uint8_t reg_byte) const noexcept {
        if (!handler_) return std::make_error_code(std::errc::invalid_argument);
        if (handler_->running_here()) return detail::called_from_handler();
        std::int32_t handle = 0;
        std::error_code error =
                detail::call_error(tarnel_register(service, reg_word, reg_byte, &handle));
        if (error) return error;
        return handle;
    }

    /**
     * @brief Sends one request (tarnel_send_request); does not wait for an answer.
     *
     * The request is built on the stack for payloads up to stack_payload_size
     * bytes and on the heap for larger ones. A payload above max_payload_size
     * is refused by the library itself (with its log line) before anything is
     * allocated or read.
     *
     * @param service Service id (or a handle from register_service()).
     * @param header Words and command.
     * @param payload The payload's bytes; may be null when @p size is 0.
     * @param size Number of payload bytes. It has no default: a pointer given without its size
     * does not compile, rather than send no payload.
     * @return Empty, or the error: invalid_argument for a closed connection or a null payload
     * of non-zero size (without calling the library), an unknown service or a payload above
     * max_payload_size; device_write_failed; not_enough_memory;
     * resource_deadlock_would_occur from inside the handler.
     */
    std::error_code send_request(std::int32_t service, const request_header &header,
                                 const void *payload, std::size_t size) const noexcept {
        if (handler_ && handler_->running_here()) return detail::called_from_handler();
        if (!handler_ || (payload == nullptr && size != 0)) {
            return std::make_error_code(std::errc::invalid_argument);
        }
        if (size <= stack_payload_size || size > max_payload_size) {
            alignas(tarnel_request) unsigned char
                    storage[sizeof(tarnel_request) + stack_payload_size];
            return detail::call_error(detail::send_built(service, header, payload, size, storage));
        }
        std::unique_ptr<unsigned char[]> storage(
                new (std::nothrow) unsigned char[sizeof(tarnel_request) + size]);
        if (!storage) return std::make_error_code(std::errc::not_enough_memory);
        return detail::call_error(
                detail::send_built(service, header, payload, size, storage.get()));
    }

    /**
     * @brief Sends one request without a payload.
     * @param service Service id (or a handle from register_service()).
     * @param header Words and command.
     * @return As the pointer-and-size form.
     */
    std::error_code send_request(std::int32_t service,
                                 const request_header &header) const noexcept {
        return send_request(service, header, nullptr, 0);
    }

    /**
     * @brief Sends one request with the bytes of a contiguous container as its payload.
     *
     * Any type with std::data and std::size whose elements are one byte:
     * std::vector<uint8_t>, std::array, std::string_view, a C array (a string
     * literal counts its terminating NUL).
     *
     * @tparam Bytes The container's type.
     * @param service Service id (or a handle from register_service()).
     * @param header Words and command.
     * @param payload The payload.
     * @return As the pointer-and-size form.
     */
    template <typename Bytes, typename = std::enable_if_t<detail::is_byte_range<Bytes>::value>>
    std::error_code send_request(std::int32_t service, const request_header &header,
                                 const Bytes &payload) const noexcept {
        return send_request(service, header, static_cast<const void *>(std::data(payload)),
                            static_cast<std::size_t>(std::size(payload)));
    }

  private:
    // Ends the connection; inside its own handler too, where the trampoline
    // frees the handler once the call has returned. The slot is the opening
    // shared object's, whichever runs this.
    void end() noexcept {
        if (!handler_) return;
        detail::handler_base *handler = handler_.release();
        bool inside = handler->running_here();
        if (handler->slot->load(std::memory_order_acquire) == handler) {
            tarnel_deinit();
            // No handler call after tarnel_deinit has returned: the slot may be cleared.
            handler->slot->store(nullptr, std::memory_order_release);
        } else if (!inside && handler->running.load(std::memory_order_relaxed) != pthread_t{}) {
            // Inherited across fork() from inside a call on a thread of the parent's, which
            // never returns here.
            return;
        }
        if (inside) {
            handler->ended_in_call.store(true, std::memory_order_relaxed);
            return;
        }
        delete handler;
    }

    std::unique_ptr<detail::handler_base> handler_;
};

}  // namespace tarnel

#endif  // TARNEL_HPP
