// The async kit on a private loop: wake-ups against cancellations, the task set's
// order of cancellation, bounded waits, the worker hops, failures read once, and the TCP
// reachability probe.
#include <async.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <http/name_lookup.hpp>
#include <http/tcp_probe.hpp>
#include <support/loop.hpp>

namespace qd::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How a task ended: "done", "aborted" (operation_aborted) or "failed".
std::function<void(std::exception_ptr)> record(std::string& out) {
    // The handler keeps a reference, so the string must outlive the task it is given to. An empty
    // string means that the task has not ended yet, which the tests use as their condition for
    // waiting.
    return [&out](std::exception_ptr e) {
        if (!e) {
            out = "done";
            return;
        }
        try {
            // An exception_ptr can't be inspected directly; throwing it again lets the catch
            // clauses sort it by type.
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            out = se.code() == asio::error::operation_aborted ? "aborted" : "failed";
        } catch (...) {
            out = "failed";
        }
    };
}

TEST(Notification, WakesEveryWaiterAndACancelIsNoWakeUp) {
    asio::io_context loop;
    test::loop_runner run(loop);
    notification note(loop.get_executor());
    bool ready = false;
    std::string a, b, c;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await note.wait_until([&] { return ready; });
    }; // named: the waiting frames refer to it
    asio::co_spawn(loop, waiter(), record(a));
    asio::co_spawn(loop, waiter(), record(b));
    asio::cancellation_signal stop;
    // The signal is bound to this completion handler alone, so emitting it reaches the third
    // waiter and leaves the other two untouched.
    asio::co_spawn(loop, waiter(), asio::bind_cancellation_slot(stop.slot(), record(c)));
    // Runs all three coroutines up to their first suspension. Without it the notify below would
    // come before anyone waits and would show nothing.
    run.poll();
    note.notify(); // a wake-up whose condition does not hold: they wait on
    run.poll();
    EXPECT_EQ(a, "");
    // Coroutines started by co_spawn react to terminal cancellation by default; a weaker type
    // would be filtered out.
    stop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_until([&] { return !c.empty(); }));
    EXPECT_EQ(c, "aborted");
    EXPECT_EQ(a, "") << "the cancel of one waiter wakes no other";
    // Set before the notify, because a woken waiter tests its condition again and goes back to
    // waiting while it is false.
    ready = true;
    note.notify();
    ASSERT_TRUE(run.run_until([&] { return a == "done" && b == "done"; }));
    run.finish();
}

TEST(TaskSet, CancelsNewestFirstAndJoinsEveryTask) {
    asio::io_context loop;
    task_set tasks(loop.get_executor());
    test::loop_runner run(loop, &tasks);
    std::vector<int> cancelled;
    // Named for the same reason as the waiter above: the coroutine frames reach loop and cancelled
    // through the lambda, which must live until the tasks have ended.
    auto body = [&](int n) -> asio::awaitable<void> {
        asio::steady_timer forever(loop, asio::steady_timer::time_point::max());
        try {
            co_await forever.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            cancelled.push_back(n);
            throw;
        }
    };
    std::string first_end;
    task first = tasks.spawn(body(1), record(first_end));
    // The handle is dropped at once, and the task runs on regardless: it still counts in running()
    // below.
    tasks.spawn(body(2));
    tasks.spawn(body(3));
    std::string quick_end;
    // A temporary lambda will do here because it captures nothing that the frame could need later.
    tasks.spawn([]() -> asio::awaitable<void> { co_return; }(), record(quick_end));
    run.poll();
    EXPECT_EQ(quick_end, "done");
    // The quick task has left the set by itself; the three sleepers remain.
    EXPECT_EQ(tasks.running(), 3u);

    bool joined = false;
    // The lambda is handed over uncalled. co_spawn then keeps it alive as long as its coroutine,
    // so unlike body it needs no name.
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { co_await tasks.join(); },
        [&](std::exception_ptr) { joined = true; });
    run.poll();
    EXPECT_FALSE(joined);
    tasks.cancel_all();
    ASSERT_TRUE(run.run_until([&] { return joined; }));
    // Each body adds its number when its cancellation arrives, so the list holds the order of
    // cancellation, the reverse of the order of spawning.
    EXPECT_EQ(cancelled, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(first_end, "aborted");
    EXPECT_TRUE(first.done());
    EXPECT_EQ(tasks.running(), 0u);
    run.finish();
}

TEST(TaskSet, CancellingTheWaiterEndsOnlyTheWait) {
    asio::io_context loop;
    task_set tasks(loop.get_executor());
    test::loop_runner run(loop, &tasks);
    notification go(loop.get_executor());
    bool released = false;
    std::string task_end, wait_end;
    // Named: the task's frame refers to the lambda, which must outlive it.
    auto held = [&]() -> asio::awaitable<void> {
        co_await go.wait_until([&] { return released; });
    };
    task t = tasks.spawn(held(), record(task_end));
    asio::cancellation_signal stop;
    // A second coroutine that does nothing but wait for the task. The signal is bound to this one,
    // so the emit below may end the wait but must not reach the task itself.
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { co_await t.wait(); },
        asio::bind_cancellation_slot(stop.slot(), record(wait_end)));
    run.poll();
    stop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_until([&] { return !wait_end.empty(); }));
    EXPECT_EQ(wait_end, "aborted");
    // The task is still held by its condition; had the cancellation passed through wait(), it
    // would be done by now.
    EXPECT_FALSE(t.done());
    released = true;
    go.notify();
    ASSERT_TRUE(run.run_until([&] { return t.done(); }));
    EXPECT_EQ(task_end, "done");
    run.finish();
}

TEST(WaitAtMost, EndsInTimeOrCancelsTheSlowOne) {
    asio::io_context loop;
    test::loop_runner run(loop);
    std::optional<bool> quick, slow;
    bool slow_cancelled = false;
    // The pointer may be null for a caller that doesn't care about cancellation. The exception is
    // passed on after the note, so wait_at_most sees the operation end as cancelled.
    auto sleeper = [&](std::chrono::milliseconds d, bool* cancelled) -> asio::awaitable<void> {
        asio::steady_timer t(loop, d);
        try {
            co_await t.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            if (cancelled)
                *cancelled = true;
            throw;
        }
    };
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // 1 ms of work against a limit of 10 s: the answer is true.
            quick = co_await wait_at_most(sleeper(1ms, nullptr), 10s);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // An hour of work against a limit of 20 ms: the answer is false, and the sleeper has
            // to be cancelled for the test to end soon.
            slow = co_await wait_at_most(sleeper(1h, &slow_cancelled), 20ms);
        },
        asio::detached);
    // Tests whether both optionals hold an answer, not what the answer is; slow counts as present
    // while it holds false.
    ASSERT_TRUE(run.run_until([&] { return quick && slow; }));
    EXPECT_TRUE(*quick);
    EXPECT_FALSE(*slow);
    // Read as soon as the answer is there, so wait_at_most must let the cancelled operation unwind
    // before it returns.
    EXPECT_TRUE(slow_cancelled) << "the operation that ran out of time was ended, not left behind";
    run.finish();
}

// A caller cancelled while it waits learns of its cancellation, not of time running out.
TEST(WaitAtMost, ACancelledCallerIsNoTimeOut) {
    asio::io_context loop;
    test::loop_runner run(loop);
    std::optional<bool> in_time;
    bool aborted = false, ended = false;
    asio::cancellation_signal cancel;
    auto forever = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(loop, 1h);
        co_await t.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            try {
                // The work and the limit are both an hour, so neither can end the wait during the
                // test and the cancellation is the one thing left. It arrives as an exception,
                // which skips the assignment and leaves in_time empty.
                in_time = co_await wait_at_most(forever(), 1h);
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    run.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_until([&] { return ended; }));
    EXPECT_FALSE(in_time) << "no answer of time";
    EXPECT_TRUE(aborted);
    run.finish();
}

TEST(WorkerHops, ResultsAndFailuresComeBackAndABackgroundWaitCanBeLeft) {
    asio::io_context loop;
    test::loop_runner run(loop);
    asio::thread_pool pool(2);
    // The loop runs on the test's own thread, inside poll() and run_until(), so this is the thread
    // a coroutine must come back to after its hop.
    const auto loop_thread = std::this_thread::get_id();
    std::optional<int> got;
    std::string failure;
    bool back_on_loop = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            got = co_await run_on_worker(pool, [&] {
                EXPECT_NE(std::this_thread::get_id(), loop_thread);
                return 42;
            });
            back_on_loop = std::this_thread::get_id() == loop_thread;
            try {
                // The exception is thrown on a worker and caught here, in the coroutine that
                // awaited the work.
                co_await run_in_background(pool, [] { throw std::runtime_error("broke"); });
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        },
        asio::detached);
    // failure is the last of the three results to be set, so got and back_on_loop are complete
    // once it is filled.
    ASSERT_TRUE(run.run_until([&] { return !failure.empty(); }));
    EXPECT_EQ(got, 42);
    EXPECT_TRUE(back_on_loop);
    EXPECT_EQ(failure, "broke");

    // A wait for slow background work is cancelled; the work goes on to its end by itself.
    std::atomic<bool> release{false}, finished{false};
    std::string wait_end;
    asio::cancellation_signal stop;
    // The work spins until release is set, so it can't end by itself before the cancellation has
    // been seen. Both flags are atomic because a worker and the test's thread share them.
    asio::co_spawn(loop,
                   run_in_background(pool,
                                     [&] {
                                         while (!release)
                                             std::this_thread::sleep_for(1ms);
                                         finished = true;
                                     }),
                   asio::bind_cancellation_slot(stop.slot(), record(wait_end)));
    run.poll();
    stop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_until([&] { return !wait_end.empty(); }));
    EXPECT_EQ(wait_end, "aborted");
    // Shows that the wait ended while the work was still running.
    EXPECT_FALSE(finished);
    release = true;
    ASSERT_TRUE(run.run_until([&] { return finished.load(); }));
    // The work refers to release and finished, which are destroyed before the pool; no worker may
    // still be using them when the test returns.
    pool.join();
    run.finish();
}

// A task cancelled while its work runs on a worker learns of it back on its own thread, once the
// work has returned; the work is not cut short.
TEST(WorkerHops, ACancellationReachesTheCallerOnItsOwnThread) {
    asio::io_context loop;
    test::loop_runner run(loop);
    asio::thread_pool pool(1);
    const auto loop_thread = std::this_thread::get_id();
    std::atomic<bool> release{false}, finished{false};
    std::atomic<bool> resumed_on_loop{false};
    std::string end;
    asio::cancellation_signal stop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            try {
                // Unlike the wait for run_in_background above, this one doesn't end before the
                // work has returned, even when cancelled. The coroutine may therefore lend its
                // locals to the work.
                co_await run_on_worker(pool, [&] {
                    while (!release)
                        std::this_thread::sleep_for(1ms);
                    finished = true;
                });
            } catch (const boost::system::system_error&) {
                resumed_on_loop = std::this_thread::get_id() == loop_thread;
                throw;
            }
        },
        asio::bind_cancellation_slot(stop.slot(), record(end)));
    run.poll();
    // Emitted while release is still false, so the cancellation surely comes before the work can
    // return. Setting release first would let the work win the race.
    stop.emit(asio::cancellation_type::terminal);
    release = true;
    ASSERT_TRUE(run.run_until([&] { return !end.empty(); }));
    EXPECT_EQ(end, "aborted");
    // The opposite of the background case: by the time the caller has ended, the work has run to
    // its end.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(resumed_on_loop);
    pool.join();
    run.finish();
}

// What a caught failure reads as, for each kind of exception a task meets.
TEST(Failure, ReadsEachKindOfException) {
    // One exception and what each accessor of failure must give for it. what() and message()
    // differ for a system_error: with the prefix "connect", what() includes the prefix while
    // message() is the text of the code alone. An exception that isn't derived from
    // std::exception, such as the thrown 42, reads as "unknown error", and a null pointer as no
    // failure with empty texts.
    struct row {
        std::exception_ptr e;
        bool cancelled;
        boost::system::error_code code;
        std::string what;
        std::string message;
    };
    const auto aborted = boost::system::error_code(asio::error::operation_aborted);
    const auto refused = boost::system::error_code(asio::error::connection_refused);
    const row rows[] = {
        {nullptr, false, {}, "", ""},
        {std::make_exception_ptr(boost::system::system_error(aborted)), true, aborted,
         boost::system::system_error(aborted).what(), aborted.message()},
        {std::make_exception_ptr(boost::system::system_error(refused, "connect")), false, refused,
         boost::system::system_error(refused, "connect").what(), "Connection refused"},
        {std::make_exception_ptr(std::runtime_error("broke")), false, {}, "broke", "broke"},
        {std::make_exception_ptr(42), false, {}, "unknown error", "unknown error"},
    };
    for (const auto& r : rows) {
        const failure f(r.e);
        // True means that there is a failure. An outcome converts the other way round: in the next
        // test true stands for success.
        EXPECT_EQ(static_cast<bool>(f), r.e != nullptr) << r.what;
        EXPECT_EQ(f.cancelled(), r.cancelled) << r.what;
        EXPECT_EQ(f.code(), r.code) << r.what;
        EXPECT_EQ(f.what(), r.what);
        EXPECT_EQ(f.message(), r.message) << r.what;
    }
    const failure f(std::make_exception_ptr(std::runtime_error("broke")));
    ASSERT_NE(f.as<std::runtime_error>(), nullptr);
    EXPECT_STREQ(f.as<std::runtime_error>()->what(), "broke");
    // Both types derive from std::exception, but neither from the other, so asking for the wrong
    // one gives null instead of a cast.
    EXPECT_EQ(f.as<std::logic_error>(), nullptr);
}

// A captured operation hands back its value or its failure, and the coroutine may await again
// before it branches on it.
TEST(Failure, CaptureHandsBackValueOrFailure) {
    asio::io_context loop;
    test::loop_runner run(loop);
    std::optional<outcome<int>> good, bad;
    std::optional<outcome<void>> done;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto value = []() -> asio::awaitable<int> { co_return 7; };
            auto broken = []() -> asio::awaitable<int> {
                throw std::runtime_error("broke");
                // Not reached, but its co_return makes the lambda a coroutine. Without it the
                // exception would leave the call broken() itself, before capture had anything to
                // await.
                co_return 0;
            };
            auto nothing = []() -> asio::awaitable<void> { co_return; };
            good = co_await capture(value());
            bad = co_await capture(broken());
            done = co_await capture(nothing());
        },
        asio::detached);
    // done is assigned last, so good and bad hold their outcomes by then.
    ASSERT_TRUE(run.run_until([&] { return done.has_value(); }));
    EXPECT_TRUE(*good);
    EXPECT_EQ(good->value, 7);
    EXPECT_FALSE(*bad);
    EXPECT_EQ(bad->failure.what(), "broke");
    EXPECT_TRUE(*done);
    run.finish();
}

TEST(TcpProbe, ReachableRefusedAndOutOfRange) {
    asio::io_context loop;
    test::loop_runner run(loop);
    // Port 0 lets the system pick a free one, which is read back below. Nothing here accepts: the
    // system completes connections to a listening socket by itself, and that is enough for the
    // probe.
    asio::ip::tcp::acceptor open(loop, {asio::ip::make_address("127.0.0.1"), 0});
    const int open_port = open.local_endpoint().port();
    // Bound while the first acceptor is open, so the ports differ. Closing it leaves a port number
    // on which nobody listens, where a connection is refused at once instead of running out of
    // time.
    asio::ip::tcp::acceptor closing(loop, {asio::ip::make_address("127.0.0.1"), 0});
    const int closed_port = closing.local_endpoint().port();
    closing.close();

    std::vector<http::probe_result> got;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            got.push_back(co_await http::tcp_probe("127.0.0.1", open_port, 2s));
            got.push_back(co_await http::tcp_probe("localhost", open_port, 2s));
            got.push_back(co_await http::tcp_probe("127.0.0.1", closed_port, 2s));
            got.push_back(co_await http::tcp_probe("127.0.0.1", 0, 2s));
            // Cut to 16 bits, 70000 would become 4464, a valid port; the probe must refuse the
            // number before any such conversion.
            got.push_back(co_await http::tcp_probe("127.0.0.1", 70000, 2s));
        },
        asio::detached);
    ASSERT_TRUE(run.run_until([&] { return got.size() == 5; }));
    EXPECT_TRUE(got[0].reachable());
    EXPECT_GE(got[0].rtt_ms, 0.0);
    EXPECT_TRUE(got[1].reachable()) << "a name is resolved first";
    EXPECT_FALSE(got[2].reachable());
    EXPECT_EQ(got[2].error, asio::error::connection_refused);
    EXPECT_FALSE(got[2].timed_out);
    // Port 0 and port 70000 lie on either side of the valid range and get the same error, with no
    // connection tried under another number.
    for (int i : {3, 4}) {
        EXPECT_FALSE(got[i].reachable());
        EXPECT_EQ(got[i].error, asio::error::invalid_argument);
    }
    run.finish();
}

// Names are looked up off the loop and literals are taken as they are; a name nobody knows and a
// caller that gives up end the wait with their errors, the lookup's thread left to finish alone.
TEST(NameLookup, LiteralsNamesFailuresAndCancellation) {
    asio::io_context loop;
    test::loop_runner run(loop);
    struct looked_up {
        std::vector<asio::ip::tcp::endpoint> found;
        boost::system::error_code error;
    };
    std::vector<looked_up> got;
    // Takes the host by value, so the string belongs to the coroutine's frame and stays valid
    // across the suspension. A failure is stored beside an empty list, so each host gives exactly
    // one entry.
    auto look = [&](std::string host) -> asio::awaitable<void> {
        looked_up l;
        try {
            l.found = co_await http::lookup_host(std::move(host), 8090, 5s);
        } catch (const boost::system::system_error& e) {
            l.error = e.code();
        }
        got.push_back(std::move(l));
    };
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Awaited one after the other, which keeps got in the order of this list. The ending
            // .invalid is reserved and belongs to no real host.
            for (const char* host : {"127.0.0.1", "::1", "localhost", "no-such-host.invalid"})
                co_await look(host);
        },
        asio::detached);
    ASSERT_TRUE(run.run_until([&] { return got.size() == 4; }));
    const auto v4 = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8090);
    EXPECT_EQ(got[0].found, std::vector{v4});
    EXPECT_EQ(got[1].found,
              std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8090)});
    ASSERT_FALSE(got[2].found.empty()) << got[2].error.message();
    EXPECT_TRUE(got[2].found.front().address().is_loopback());
    EXPECT_TRUE(got[3].found.empty());
    // Which of the two comes back depends on the resolver: a machine without a reachable name
    // server may report a temporary failure.
    EXPECT_TRUE(got[3].error == asio::error::host_not_found ||
                got[3].error == asio::error::host_not_found_try_again)
        << got[3].error.message();

    std::string ended;
    asio::cancellation_signal cancel;
    asio::co_spawn(loop, http::lookup_host("localhost", 80, 5s),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e, auto) { record(ended)(e); }));
    // No poll comes first, so the loop has not yet run any of the lookup. A cancellation this
    // early must still end it as aborted.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_until([&] { return !ended.empty(); }));
    EXPECT_EQ(ended, "aborted");
    run.finish();
}

} // namespace
} // namespace qd::async
