#pragma once
// The async kit that every coroutine of the service uses: a notification (a loop's waiters woken
// together), tasks that are cancelled and awaited together at shut-down, a bounded wait, and hops
// to the worker pool. Everything here is for the loop thread unless a function says otherwise.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qd::async {

// How an operation failed, read once where it is handled: a coroutine cannot co_await inside a
// catch block, so it keeps the failure, leaves the block and branches on this afterwards. Empty
// when nothing failed.
class failure {
public:
    failure() = default;
    explicit failure(std::exception_ptr e) : e_(std::move(e)) {}
    // The exception being handled (inside a catch block).
    static failure current() { return failure(std::current_exception()); }

    explicit operator bool() const { return e_ != nullptr; }
    // The task was cancelled (system_error operation_aborted).
    bool cancelled() const;
    // A system_error's code; an empty code for any other failure.
    boost::system::error_code code() const;
    // what() of a std::exception, "unknown error" for anything else.
    std::string what() const;
    // The text a log line or a status names it by: a system error's code's message (without the
    // prefix, category and place its what() adds), else what().
    std::string message() const;
    // The exception as an E, or null; it lives as long as this failure.
    template <class E> const E* as() const {
        if (!e_)
            return nullptr;
        try {
            std::rethrow_exception(e_);
        } catch (const E& x) {
            return &x;
        } catch (...) { // not an E: the answer is no
            return nullptr;
        }
    }
    [[noreturn]] void rethrow() const { std::rethrow_exception(e_); }
    const std::exception_ptr& ptr() const { return e_; }

private:
    std::exception_ptr e_;
};

// Awaits `op` and hands back how it ended instead of throwing: its value, or its failure.
template <class T> struct outcome {
    std::optional<T> value;
    async::failure failure;
    explicit operator bool() const { return value.has_value(); }
};
template <> struct outcome<void> {
    async::failure failure;
    explicit operator bool() const { return !failure; }
};
template <class T> boost::asio::awaitable<outcome<T>> capture(boost::asio::awaitable<T> op) {
    outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(op);
        else
            out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.failure = failure::current();
    }
    co_return out;
}

// Waiters suspend until the next notify(). A notify() with nobody waiting is not remembered, so a
// waiter checks its condition before it waits (wait_until does). Loop thread only.
class notification {
public:
    explicit notification(boost::asio::any_io_executor ex);
    // Wakes every task waiting now.
    void notify();
    // Until the next notify(). Throws boost::system::system_error(operation_aborted) when the
    // waiting task is cancelled: a cancellation is never taken for a wake-up.
    boost::asio::awaitable<void> wait();
    // Until pred() holds: checked first, then after each notify(). GCC 12 destroys some
    // temporaries of a co_await expression twice: a predicate captures only references and raw
    // pointers (the caller keeps what they point to alive).
    template <class Pred> boost::asio::awaitable<void> wait_until(Pred pred) {
        while (!pred())
            co_await wait();
    }

private:
    boost::asio::steady_timer timer_;
};

// One task of a task_set: cancel it alone, or wait for its end. Copies share the task.
class task {
public:
    task() = default;
    // Requests the task's cancellation; nothing happens once it has ended.
    void cancel() const;
    bool done() const;
    // Until the task has ended (at once when it has). A cancellation of the waiter ends only the
    // wait (system_error operation_aborted), not the task.
    boost::asio::awaitable<void> wait() const;
    explicit operator bool() const { return st_ != nullptr; }

    struct state;

private:
    friend class task_set;
    std::shared_ptr<state> st_;
};

// Background tasks on one loop, cancelled and awaited together: the structured end of the
// service's background work. A task's failure or cancellation ends that task only; `on_end`, when
// given, hears how it ended (nullptr: it returned). Loop thread only.
class task_set {
public:
    explicit task_set(boost::asio::any_io_executor ex);
    ~task_set(); // cancels every task still running
    task_set(const task_set&) = delete;
    task_set& operator=(const task_set&) = delete;

    // Starts `body`; it first runs once the caller has returned to the loop.
    task spawn(boost::asio::awaitable<void> body,
               std::function<void(std::exception_ptr)> on_end = {});
    // Requests the cancellation of every running task, the most recently spawned first.
    void cancel_all();
    // Until every task spawned so far has ended.
    boost::asio::awaitable<void> join();
    std::size_t running() const;

private:
    boost::asio::any_io_executor ex_;
    std::vector<task> tasks_;
};

// Waits for `op` at most `limit`. When the time runs out, `op` is cancelled and awaited (it must
// end promptly on cancellation) and the result is false. A cancellation of the caller cancels
// `op` and reaches the caller as usual.
boost::asio::awaitable<bool> wait_at_most(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit);

// Runs f on the pool and resumes the caller on its own executor with f's result or exception. f
// itself cannot be cut short: a cancellation takes effect once f has returned. The coroutine
// never leaves its executor: f goes to the pool and its outcome comes back as a completion, so
// nothing of the caller (its cancellation state among it) is touched on a worker. `pool` may also
// be an executor of the pool, such as a strand that runs its jobs one at a time.
template <class Pool, class F>
auto run_on_worker(Pool& pool, F f) -> boost::asio::awaitable<decltype(f())> {
    namespace asio = boost::asio;
    using result_t = decltype(f());
    using kept_t = std::conditional_t<std::is_void_v<result_t>, bool, result_t>;
    auto initiate = [&pool](auto handler, F job) {
        // Tracked: the caller's loop does not run out of work while f runs.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), job = std::move(job), home]() mutable {
            std::exception_ptr failure;
            std::optional<kept_t> result;
            try {
                if constexpr (std::is_void_v<result_t>) {
                    job();
                    result.emplace(true);
                } else {
                    result.emplace(job());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Moved, not copied: the failure is released on the caller's loop alone, never by
            // this thread while the caller may still read it.
            asio::post(home, [handler = std::move(handler), failure = std::move(failure),
                              result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
            });
        });
    };
    std::optional<kept_t> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<kept_t>)>(
            std::move(initiate), asio::use_awaitable, std::move(f));
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (co_await asio::this_coro::throw_if_cancelled() &&
        cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if constexpr (!std::is_void_v<result_t>)
        co_return std::move(*result);
}

// Runs f on the pool and waits for it. A cancellation of the waiting task ends only the wait
// (system_error operation_aborted); f runs on to its end by itself. f's exception reaches the
// waiter when it is still waiting.
boost::asio::awaitable<void> run_in_background(boost::asio::thread_pool& pool,
                                               std::function<void()> f);
// The same on an executor of the pool, such as a strand that runs its jobs one at a time.
boost::asio::awaitable<void> run_in_background(boost::asio::any_io_executor target,
                                               std::function<void()> f);

// Gives each of the `count` threads `pool` was made with the name its row of the thread list
// shows (at most 15 characters), so that `top -H` tells them apart. Blocks until every thread
// has taken it; call it right after the pool is made, before any job of its own.
void name_threads(boost::asio::thread_pool& pool, std::size_t count, const char* name);

} // namespace qd::async
