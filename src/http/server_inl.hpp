/*
 * Lets a coroutine await a blocking callable: the value or exception of f is kept in the coroutine
 * frame and reaches the caller only after the hop back to loop().
 */
#pragma once
// run_on_worker: hops the calling coroutine onto the worker pool and back to the loop.

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd::http {

template <class F> auto run_on_worker(F f) -> boost::asio::awaitable<decltype(f())> {
    namespace asio = boost::asio;
    using result_t = decltype(f());
    co_await asio::post(asio::bind_executor(workers(), asio::use_awaitable));
    std::exception_ptr failure;
    if constexpr (std::is_void_v<result_t>) {
        try {
            f();
        } catch (...) {
            // A handler cannot contain co_await, so the exception is parked here and rethrown
            // after the hop back.
            failure = std::current_exception();
        }
        co_await asio::post(asio::bind_executor(loop(), asio::use_awaitable));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        // The optional spares result_t a default constructor; past the rethrow check it always
        // holds a value.
        std::optional<result_t> result;
        try {
            result.emplace(f());
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::post(asio::bind_executor(loop(), asio::use_awaitable));
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace qd::http
