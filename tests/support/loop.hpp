#pragma once
// The one runner of a test's event loop, and the check that ends every test which runs one: once
// the test has cancelled what it owns, the loop must run out of work within a bound, and its task
// set, when it has one, must be empty. Asio counts as work every handler still queued, every
// timer or socket still waited on and every coroutine spawned on the loop until it has ended, so a
// loop that cannot run out of work has something left behind.
//
// The loop runs either on the test's thread (run_until, run_for, poll, run, run_to_end), each call
// restarting a loop that ran out of work before, or on a thread of its own (start_thread, then
// on_loop from the test's thread). Either way `finish()` ends it: the fixture or the test calls it
// after its own clean-up, or the runner's destructor does; a runner left to its destructor is
// declared after everything the loop's handlers touch, so that it is destroyed first.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <async.hpp>

namespace qd::test {

class loop_runner {
public:
    using duration = std::chrono::milliseconds;

    // `tasks`, when given, is the loop's task set: it must be empty at the end too.
    explicit loop_runner(boost::asio::io_context& loop, const async::task_set* tasks = nullptr);
    ~loop_runner(); // finish(), unless it ran or the test has failed already
    loop_runner(const loop_runner&) = delete;
    loop_runner& operator=(const loop_runner&) = delete;

    boost::asio::io_context& loop() const { return loop_; }

    // On the test's thread. Until `cond` holds (checked after each handler), at most `limit`.
    bool run_until(const std::function<bool()>& cond, duration limit = std::chrono::seconds(10));
    // For a fixed time: only where no event marks the point after which something would have
    // happened (the caller says why in one line).
    void run_for(duration d);
    // The handlers ready now; how many ran.
    std::size_t poll();
    // Until the loop has run out of work, at most `limit`; false when it still has work then.
    bool run_to_end(duration limit = std::chrono::seconds(10));
    // Spawns `op` and runs the loop until it has ended: its value, or its exception rethrown;
    // std::runtime_error when it has not ended within `limit`.
    template <class T>
    T run(boost::asio::awaitable<T> op, duration limit = std::chrono::seconds(10));

    // A thread of its own runs the loop, kept from running out of work until finish().
    void start_thread();
    // On the loop's thread, from the test's thread: f's value, or its exception rethrown.
    template <class F> auto on_loop(F f) -> decltype(f());

    // The end of the test, after it has cancelled what it owns: the loop must run out of work
    // within `limit` and the task set be empty. A test failure that says which otherwise, and a
    // loop on a thread of its own is stopped then, so that the test can end. True when clean.
    bool finish(duration limit = std::chrono::seconds(5));

private:
    void step(std::chrono::steady_clock::time_point end);
    void report_thread_failure();

    boost::asio::io_context& loop_;
    const async::task_set* tasks_;
    bool finished_ = false;
    // A loop on a thread of its own.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::future<void> thread_ended_;
    std::mutex thread_mu_;
    std::string thread_failure_; // what escaped a handler there
};

// Runs `op` on a loop of its own, at most `limit`, and then that loop to the end of its work: the
// value, or the exception rethrown; a test failure when the loop has work left after `op`.
template <class T>
T run_to_end(boost::asio::awaitable<T> op,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

template <class T> T loop_runner::run(boost::asio::awaitable<T> op, duration limit) {
    // Shared with the completion, which may come after a time-out, when this frame is gone.
    struct outcome {
        bool ended = false;
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto out = std::make_shared<outcome>();
    if constexpr (std::is_void_v<T>)
        boost::asio::co_spawn(loop_, std::move(op), [out](std::exception_ptr e) {
            out->failure = e;
            out->ended = true;
        });
    else
        boost::asio::co_spawn(loop_, std::move(op), [out](std::exception_ptr e, T v) {
            out->failure = e;
            if (!e)
                out->value.emplace(std::move(v));
            out->ended = true;
        });
    if (!run_until([&] { return out->ended; }, limit))
        throw std::runtime_error("the operation did not end in time");
    if (out->failure)
        std::rethrow_exception(out->failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out->value);
}

template <class F> auto loop_runner::on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> job(std::move(f));
    auto result = job.get_future();
    boost::asio::post(loop_, [&job] { job(); });
    return result.get();
}

template <class T> T run_to_end(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
    boost::asio::io_context loop;
    loop_runner runner(loop);
    if constexpr (std::is_void_v<T>) {
        runner.run(std::move(op), limit);
        runner.finish();
    } else {
        T value = runner.run(std::move(op), limit);
        runner.finish();
        return value;
    }
}

} // namespace qd::test
