/*
 * Turns an io_context in short slices on the caller's thread, or hands it to a second thread, and
 * makes work still pending at the end a test failure. The waits on the test's thread rest on
 * run_until, which checks its condition between slices, and a stopped loop is restarted before it
 * is run again. finish() picks its way by whether the second thread is joinable, and finished_
 * keeps the destructor from ending the loop twice. Exceptions from the second thread's handlers
 * are gathered under a mutex and reported after the join.
 */
#include <support/loop.hpp>

#include <algorithm>

#include <gtest/gtest.h>

namespace qd::test {

namespace {
using loop_clock = std::chrono::steady_clock;
} // namespace

loop_runner::loop_runner(boost::asio::io_context& loop, const async::task_set* tasks)
    : loop_(loop), tasks_(tasks) {}

loop_runner::~loop_runner() {
    if (finished_)
        return;
    if (!::testing::Test::HasFailure()) {
        finish();
        return;
    }
    // The test failed and may have left early, with what the loop's handlers touch gone: nothing
    // more is run, and a thread of the loop's own is stopped.
    finished_ = true;
    // The thread has to be joined even now, as destroying a joinable std::thread ends the process;
    // stop() lets run() return with work still queued.
    if (thread_.joinable()) {
        guard_.reset();
        loop_.stop();
        thread_.join();
    }
}

void loop_runner::step(loop_clock::time_point end) {
    if (loop_.stopped())
        loop_.restart();
    // With 3 s left the slice is 10 ms, so a condition set by another thread is noticed soon; with
    // 0.4 ms left the cast gives 0, raised to 1 ms.
    const auto left = std::chrono::duration_cast<duration>(end - loop_clock::now());
    if (loop_.run_one_for(std::clamp(left, duration(1), duration(10))) == 0 && loop_.stopped())
        // Out of work: what would bring more (another thread's post) is waited for in turns.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A condition that holds already returns true without running a handler. At the deadline it is
// checked once more, so a change during the last slice still counts.
bool loop_runner::run_until(const std::function<bool()>& cond, duration limit) {
    const auto end = loop_clock::now() + limit;
    while (!cond()) {
        if (loop_clock::now() >= end)
            return cond();
        step(end);
    }
    return true;
}

void loop_runner::run_for(duration d) {
    run_until([] { return false; }, d);
}

std::size_t loop_runner::poll() {
    if (loop_.stopped())
        loop_.restart();
    return loop_.poll();
}

bool loop_runner::run_to_end(duration limit) {
    if (loop_.stopped())
        loop_.restart();
    loop_.run_for(limit);
    // run_for returns early only when the loop stops for lack of work, so stopped() tells that
    // from the limit having passed.
    return loop_.stopped();
}

void loop_runner::start_thread() {
    // The guard comes before the thread: without it run() could return at once on a loop that has
    // no work yet.
    guard_.emplace(loop_.get_executor());
    std::promise<void> ended;
    thread_ended_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
        // A handler's exception is reported at the end, and the loop goes on.
        while (true) {
            try {
                loop_.run();
                break;
            } catch (const std::exception& e) {
                std::lock_guard lk(thread_mu_);
                thread_failure_ += std::string(thread_failure_.empty() ? "" : "; ") + e.what();
            } catch (...) {
                std::lock_guard lk(thread_mu_);
                thread_failure_ += std::string(thread_failure_.empty() ? "" : "; ") + "?";
            }
        }
        ended.set_value();
    });
}

void loop_runner::report_thread_failure() {
    std::lock_guard lk(thread_mu_);
    if (!thread_failure_.empty())
        ADD_FAILURE() << "a handler on the loop's thread threw: " << thread_failure_;
}

bool loop_runner::finish(duration limit) {
    finished_ = true;
    bool clean = true;
    if (thread_.joinable()) {
        guard_.reset();
        // The future gives a wait with a limit, which join() lacks. A loop that is still busy then
        // must be stopped, or the join below would not return.
        if (thread_ended_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "work left on the loop at the end of the test: its thread still ran "
                          << limit.count() << " ms after the test let it go";
            clean = false;
            loop_.stop();
        }
        thread_.join();
        report_thread_failure();
    } else if (!run_to_end(limit)) {
        ADD_FAILURE() << "work left on the loop at the end of the test: it still had work "
                      << limit.count() << " ms after the test ended";
        clean = false;
    }
    if (tasks_ && tasks_->running() > 0) {
        ADD_FAILURE() << "work left on the loop at the end of the test: " << tasks_->running()
                      << " task(s) of its task set still running";
        clean = false;
    }
    return clean;
}

} // namespace qd::test
