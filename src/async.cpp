#include <async.hpp>

#include <latch>

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace qd::async {

namespace asio = boost::asio;

bool failure::cancelled() const {
    return code() == asio::error::operation_aborted;
}

boost::system::error_code failure::code() const {
    if (const auto* se = as<boost::system::system_error>())
        return se->code();
    return {};
}

std::string failure::what() const {
    if (const auto* x = as<std::exception>())
        return x->what();
    return e_ ? "unknown error" : "";
}

std::string failure::message() const {
    if (const auto* se = as<boost::system::system_error>())
        return se->code().message();
    return what();
}

notification::notification(asio::any_io_executor ex) : timer_(std::move(ex)) {
    // The timer never fires by itself: notify() cancels the waits on it.
    timer_.expires_at(asio::steady_timer::time_point::max());
}

void notification::notify() {
    timer_.cancel();
}

asio::awaitable<void> notification::wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

struct task::state {
    explicit state(asio::any_io_executor ex) : ended(std::move(ex)) {}
    asio::cancellation_signal signal;
    bool done = false;
    notification ended;
};

void task::cancel() const {
    if (st_ && !st_->done)
        st_->signal.emit(asio::cancellation_type::terminal);
}

bool task::done() const {
    return !st_ || st_->done;
}

namespace {
asio::awaitable<void> wait_for_end(std::shared_ptr<task::state> st) {
    if (st)
        co_await st->ended.wait_until([p = st.get()] { return p->done; });
}
} // namespace

asio::awaitable<void> task::wait() const {
    return wait_for_end(st_);
}

task_set::task_set(asio::any_io_executor ex) : ex_(std::move(ex)) {}

task_set::~task_set() {
    cancel_all();
}

task task_set::spawn(asio::awaitable<void> body, std::function<void(std::exception_ptr)> on_end) {
    std::erase_if(tasks_, [](const task& t) { return t.done(); });
    task t;
    t.st_ = std::make_shared<task::state>(ex_);
    auto st = t.st_;
    asio::co_spawn(ex_, std::move(body),
                   asio::bind_cancellation_slot(
                       st->signal.slot(), [st, on_end = std::move(on_end)](std::exception_ptr e) {
                           st->done = true;
                           st->ended.notify();
                           if (on_end)
                               on_end(e);
                       }));
    tasks_.push_back(t);
    return t;
}

void task_set::cancel_all() {
    // Copied first: a task that ends at once may spawn or drop tasks of its own.
    auto running = tasks_;
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        it->cancel();
}

asio::awaitable<void> task_set::join() {
    auto all = tasks_;
    for (const auto& t : all)
        co_await t.wait();
}

std::size_t task_set::running() const {
    std::size_t n = 0;
    for (const auto& t : tasks_)
        n += t.done() ? 0 : 1;
    return n;
}

asio::awaitable<bool> wait_at_most(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    boost::system::error_code ec;
    auto outcome =
        co_await (std::move(op) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    // A cancellation of the caller ends the timer's wait too, without an error of its own: it
    // must not read as the time running out.
    if (outcome.index() != 0 &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return outcome.index() == 0;
}

asio::awaitable<void> run_in_background(asio::thread_pool& pool, std::function<void()> f) {
    return run_in_background(pool.get_executor(), std::move(f));
}

asio::awaitable<void> run_in_background(asio::any_io_executor target, std::function<void()> f) {
    struct shared {
        explicit shared(asio::any_io_executor ex) : finished(std::move(ex)) {}
        notification finished;
        bool done = false;
        std::exception_ptr failure;
    };
    auto home = co_await asio::this_coro::executor;
    auto st = std::make_shared<shared>(home);
    asio::post(target, [st, home, f = std::move(f)]() mutable {
        std::exception_ptr failure;
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        // The state (and its timer) is only ever released on the loop, and so is the failure:
        // this thread lets go of both before the loop can see them.
        asio::post(home, [st = std::move(st), failure = std::move(failure)]() mutable {
            st->failure = std::move(failure);
            st->done = true;
            st->finished.notify();
        });
    });
    co_await st->finished.wait_until([p = st.get()] { return p->done; });
    if (st->failure)
        std::rethrow_exception(st->failure);
}

void name_threads(asio::thread_pool& pool, std::size_t count, const char* name) {
    // Each job holds its thread until every job has started: no thread takes two of them, so
    // each of the pool's threads runs exactly one.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        asio::post(pool, [started, name] {
            pthread_setname_np(pthread_self(), name);
            started->arrive_and_wait();
        });
    started->wait();
}

} // namespace qd::async
