// The test kit's loop runner: the end of a test finds what was left behind on its loop, on the
// test's thread and on a thread of the loop's own.
#include <support/loop.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qd::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer is held by reference and must outlive the coroutine. An hour is far beyond the limits
// given to finish(), so the wait ends only by cancellation, which resumes it with an exception.
asio::awaitable<void> wait_long(asio::steady_timer& t) {
    t.expires_after(1h);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(LoopRunner, FinishFindsWorkLeftBehind) {
    struct row {
        const char* what;
        bool own_thread;
    };
    for (const row r : {row{"on the test's thread", false}, row{"on its own thread", true}}) {
        SCOPED_TRACE(r.what);
        asio::io_context loop;
        async::task_set tasks(loop.get_executor());
        asio::steady_timer timer(loop);
        loop_runner run(loop, &tasks);
        if (r.own_thread)
            run.start_thread();
        // A coroutine suspended on a timer nobody cancels.
        asio::co_spawn(loop, wait_long(timer), asio::detached);
        // The macro wants exactly one failure, raised on this thread, so finish() has to report
        // here even when the loop has its own thread. The coroutine was not spawned through the
        // task set, so no second failure about tasks joins it.
        EXPECT_NONFATAL_FAILURE(run.finish(50ms), "work left on the loop");
        // Cancelling only queues the wait's completion; the loop must run again before the
        // coroutine can end.
        timer.cancel();
        loop_runner again(loop, &tasks);
        EXPECT_TRUE(again.finish()) << "nothing left once the timer is cancelled";
    }
}

TEST(LoopRunner, FinishNamesATaskStillRunning) {
    asio::io_context loop;
    async::task_set tasks(loop.get_executor());
    asio::steady_timer timer(loop);
    loop_runner run(loop, &tasks);
    // Spawned through the set this time, so finish() reports twice: for the loop and for the task.
    // EXPECT_NONFATAL_FAILURE accepts just one failure, hence the array.
    auto t = tasks.spawn(wait_long(timer));
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        EXPECT_FALSE(run.finish(50ms));
    }
    ASSERT_EQ(failures.size(), 2);
    EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr("still had work"));
    EXPECT_THAT(failures.GetTestPartResult(1).message(),
                ::testing::HasSubstr("1 task(s) of its task set still running"));
    t.cancel();
    loop_runner again(loop, &tasks);
    EXPECT_TRUE(again.finish());
}

TEST(LoopRunner, RunsUntilAConditionAndHandsBackAValueOrAFailure) {
    asio::io_context loop;
    loop_runner run(loop);
    int steps = 0;
    // The lambda is passed uncalled, so asio keeps the closure alive while its coroutine uses the
    // captures.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(loop);
            for (; steps < 3; ++steps) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    EXPECT_TRUE(run.run_until([&] { return steps == 3; }));
    // Running out of time is a plain false, not a recorded test failure.
    EXPECT_FALSE(run.run_until([] { return false; }, 20ms));
    EXPECT_EQ(run.run([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    // The unreachable co_return makes the lambda a coroutine. Without it the exception would leave
    // the call itself, before run() was entered.
    EXPECT_THROW(run.run([]() -> asio::awaitable<void> {
        throw std::runtime_error("broke");
        co_return;
    }()),
                 std::runtime_error);
    EXPECT_EQ(run_to_end([]() -> asio::awaitable<int> { co_return 8; }()), 8);
    EXPECT_TRUE(run.finish());
}

} // namespace
} // namespace qd::test
