/*
 * Tests an event bus that hands each published JSON event to a ring of recent events and to the
 * subscribers' queues. Most tests publish through the fixture, then compare what the ring and the
 * queues still hold, using the numbers put into the events. The rest cover event sizes, the shared
 * written-out text, the link status, the config revision and event kinds. Without an attached loop
 * a publish takes effect at once. With one, publishes from other threads wait for the loop, so
 * those tests attach it first, run it to its end and detach it before it is destroyed.
 */
#include <events.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <http/types.hpp>
#include <remote_lyrics_sync.hpp>
#include <support/loop.hpp>
#include <util/json.hpp>

namespace qd::events {
namespace {

namespace asio = boost::asio;

// GoogleTest builds a new fixture for each test, so every test starts with an empty ring, revision
// 0 and no loop. The wrappers let test bodies and their lambdas call the bus without naming it.
class Bus : public ::testing::Test {
protected:
    bus bus_;
    void publish(json e) { bus_.publish(std::move(e)); }
    queue_ptr subscribe() { return bus_.subscribe(); }
    void unsubscribe(const queue_ptr& q) { bus_.unsubscribe(q); }
    std::vector<event_ptr> recent() { return bus_.recent(); }
    json last_ws_status() { return bus_.last_ws_status(); }
    std::int64_t bump_config_revision() { return bus_.bump_config_revision(); }
    std::int64_t config_revision() { return bus_.config_revision(); }
    void attach_loop(asio::io_context& loop) { bus_.attach_loop(loop); }
    void detach_loop() { bus_.detach_loop(); }

    // Carries no "ts", so the bus stamps one on publishing. Tests that need a known size must set
    // "ts" themselves.
    static json numbered(int n) { return json{{"kind", "n"}, {"n", n}}; }
    static std::vector<int> numbers(const std::vector<event_ptr>& evs) {
        std::vector<int> out;
        for (const auto& e : evs)
            out.push_back(e->at("n").get<int>());
        return out;
    }
    // Takes events until try_next() gives null, so the queue is empty afterwards and a second
    // drain returns nothing.
    static std::vector<int> drain(const queue_ptr& q) {
        std::vector<event_ptr> evs;
        while (auto e = q->try_next())
            evs.push_back(e);
        return numbers(evs);
    }
    // Both ends are included: range(2, 51) has 50 numbers.
    static std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i)
            v.push_back(i);
        return v;
    }
};

TEST_F(Bus, RingKeepsLastFiftyAndQueueLastHundred) {
    // The slow queue reads nothing until the end, while the other is drained halfway. After 51
    // events the ring of 50 has dropped event 1, but both queues still hold all 51. After 101 the
    // slow queue of 100 has lost event 1 alone, and the drained one holds just the second batch.
    auto slow = subscribe();
    auto other = subscribe();
    for (int i = 1; i <= 51; ++i)
        publish(numbered(i));
    EXPECT_EQ(numbers(recent()), range(2, 51));
    EXPECT_EQ(drain(other), range(1, 51)) << "a reader that keeps up loses nothing";

    for (int i = 52; i <= 101; ++i)
        publish(numbered(i));
    EXPECT_EQ(slow->size(), SUBSCRIBER_QUEUE_SIZE);
    EXPECT_EQ(drain(slow), range(2, 101)) << "the oldest are dropped, never the newest";
    EXPECT_EQ(drain(other), range(52, 101));
}

// Past its byte budget the ring, and each queue past its own, drops its oldest events; the
// newest stays whatever its size. A reader that takes its events frees its budget.
TEST_F(Bus, RingAndQueuesKeepTheirByteBudgetsAndTheNewest) {
    constexpr std::size_t R = RECENT_BUFFER_BYTES, Q = SUBSCRIBER_QUEUE_BYTES;
    // The largest relay transfer, forwarded whole with its record around it.
    const std::size_t transfer = remote_lyrics::MAX_REASSEMBLY_BYTES + 1024;
    // An event whose written-out text is `bytes` long, "ts" included.
    auto sized = [](int n, std::size_t bytes) {
        // The "ts" is set here so that publishing adds nothing to the length. An 'x' needs no
        // escaping, so each one adds exactly one byte: for n = 1 the text with an empty pad is 34
        // bytes, and a target of 100 adds 66. A target below the unpadded length would wrap the
        // unsigned subtraction.
        json e{{"kind", "n"}, {"n", n}, {"ts", 0}, {"pad", ""}};
        e["pad"] = std::string(bytes - e.dump().size(), 'x');
        return e;
    };
    struct row {
        std::vector<std::size_t> sizes; // published in this order, numbered from 1
        std::vector<int> ring, queue;   // what the ring and a queue that nobody reads keep
        const char* why;
    };
    // Makes 42 events: numbers 1 and 22 are transfers and the others are 100 bytes each. The ring
    // is expected to lose only the first transfer, while an unread queue keeps both with
    // everything after them.
    std::vector<std::size_t> two_transfers;
    for (std::size_t t : {transfer, transfer})
        for (std::size_t i = 0; i < 21; ++i)
            two_transfers.push_back(i == 0 ? t : 100);
    // The ring and queue columns differ because the budgets do. Two events of Q / 2 fill a queue
    // exactly, yet already exceed the ring, which keeps only the second. The 100 bytes added in
    // the third row then push one event out of the queue.
    const row rows[] = {
        {{R / 2, R / 2}, {1, 2}, {1, 2}, "the ring's budget exactly"},
        {{Q / 2, Q / 2}, {2}, {1, 2}, "a queue's budget exactly"},
        {{Q / 2, Q / 2, 100}, {3}, {2, 3}, "one byte past: the oldest go"},
        {{100, Q + 1}, {2}, {2}, "one larger than every budget is kept alone"},
        {{Q + 1, 100}, {2}, {2}, "and goes with the next"},
        {two_transfers, range(2, 42), range(1, 42),
         "two of the largest transfers with events after each"},
    };
    for (const auto& r : rows) {
        // Each row needs its own bus, since events left in the fixture's ring by an earlier row
        // would count against the budget. The idle queue shows what is dropped; the reader,
        // emptied after every publish, shows that taking an event gives its bytes back.
        bus b;
        auto idle = b.subscribe();
        auto reader = b.subscribe();
        std::size_t taken = 0;
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            b.publish(sized(static_cast<int>(i) + 1, r.sizes[i]));
            auto e = reader->try_next();
            ASSERT_TRUE(e) << r.why;
            EXPECT_EQ(measured_size(e), r.sizes[i]) << r.why;
            taken += e != nullptr;
        }
        EXPECT_EQ(taken, r.sizes.size()) << r.why << ": a reader that keeps up loses nothing";
        EXPECT_EQ(reader->bytes(), 0u) << r.why;
        EXPECT_EQ(numbers(b.recent()), r.ring) << r.why;
        std::size_t held = 0;
        // Events are numbered from 1 and sizes are indexed from 0, hence the - 1.
        for (int n : r.queue)
            held += r.sizes[static_cast<std::size_t>(n) - 1];
        EXPECT_EQ(idle->bytes(), held) << r.why;
        EXPECT_EQ(drain(idle), r.queue) << r.why;
        EXPECT_EQ(idle->bytes(), 0u) << r.why;
        b.unsubscribe(idle);
        b.unsubscribe(reader);
    }
}

// The measure of an event is the length of its written-out text, found without writing it.
TEST(EventSize, AnEventIsMeasuredAsItsWrittenText) {
    const json exact[] = {
        json::object(),
        json::array(),
        json{{"kind", "a"}, {"list", {1, -2, true, false, nullptr}}, {"empty", json::object()}},
        json{{"text", "quote \" backslash \\ controls \n\r\t\b\f \x01\x1f del \x7f"}},
        json{{"平静", "歌词 UTF-8 as it is"}, {"k\"ey", json::array({json::array(), "x"})}},
        json{{"min", std::numeric_limits<std::int64_t>::min()},
             {"max", std::numeric_limits<std::uint64_t>::max()},
             {"zero", 0},
             {"ten", 10}},
    };
    for (const auto& e : exact)
        EXPECT_EQ(text_size(e), e.dump().size()) << e.dump();

    // 1e999 does not fit in a double, so parsing and rewriting the number could not give the same
    // text. The expected length comes from http::dump_json, which writes the raw node's text, and
    // not from dump().
    const json raw = {{"kind", "remote"},
                      {"msg", util::raw_json(R"({"type":"LYRICS","n":1e999})")}};
    EXPECT_EQ(text_size(raw), http::dump_json(raw).size()) << "a raw node counts as its text";

    // Floating-point sizes need only be within 3 bytes of the written text, unlike the exact cases
    // above. The values mix fixed and exponent notation, long digit strings, a negative zero and
    // the smallest subnormal.
    const double floats[] = {0.1,  12.0,  -2.5e-7, 1e300, 1712345678.123456, 1.2345678901234568e20,
                             -0.0, 5e-324};
    for (double f : floats) {
        const json e = {{"ts", f}};
        const auto written = static_cast<long>(e.dump().size());
        EXPECT_NEAR(static_cast<long>(text_size(e)), written, 3) << e.dump();
    }
    EXPECT_EQ(text_size(json(std::nan(""))), 4u) << "written as null";
    EXPECT_EQ(measured_size(std::make_shared<const json>(exact[2])), exact[2].dump().size())
        << "an event from elsewhere is measured when asked";
}

TEST_F(Bus, TimestampStampedOnlyWhenAbsent) {
    // Taken before the first publish, so the stamp must lie between this reading and a later one.
    const double before = now_epoch();
    publish(json{{"kind", "a"}});
    // A null "ts" counts as present: the bus tests for the member, not for a usable value, and
    // leaves the null in place.
    publish(json{{"kind", "b"}, {"ts", nullptr}});
    publish(json{{"kind", "c"}, {"ts", 12.5}});
    publish(json{{"no_kind", true}});
    const auto r = recent();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0]->at("ts").is_number_float());
    EXPECT_GE(r[0]->at("ts").get<double>(), before);
    EXPECT_LE(r[0]->at("ts").get<double>(), now_epoch());
    EXPECT_TRUE(r[1]->at("ts").is_null());
    EXPECT_EQ(r[2]->at("ts"), 12.5);
    EXPECT_TRUE(r[3]->contains("ts")) << "an event without kind is stamped and kept";
    EXPECT_EQ(r[0]->begin().key(), "kind") << "ts goes after the publisher's members";
}

TEST_F(Bus, WsStatusRecordsLinkState) {
    // The extra parentheses stop the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(last_ws_status(), (json{{"state", "disconnected"}, {"detail", ""}}));
    auto q = subscribe();

    struct row {
        json event;
        json want;
    };
    // The rows run in order on one bus, and the status carries over. Rows four and five are not
    // ws_status events, so they expect the status that row three left. In a ws_status event a
    // missing member becomes an empty string, while a present one is kept whatever its type, as
    // with 3 and null.
    const row rows[] = {
        {{{"kind", "ws_status"}, {"state", "connected"}}, {{"state", "connected"}, {"detail", ""}}},
        {{{"kind", "ws_status"}, {"detail", "boom"}}, {{"state", ""}, {"detail", "boom"}}},
        {{{"kind", "ws_status"}, {"state", "error"}, {"detail", "x"}},
         {{"state", "error"}, {"detail", "x"}}},
        {{{"kind", "other"}, {"state", "connected"}}, {{"state", "error"}, {"detail", "x"}}},
        {{{"state", "connected"}}, {{"state", "error"}, {"detail", "x"}}},
        {{{"kind", "ws_status"}, {"state", 3}, {"detail", nullptr}},
         {{"state", 3}, {"detail", nullptr}}},
    };
    // Taken before the rows are published and compared after them, to show that a status already
    // handed out does not change with later events.
    const json held = last_ws_status();
    for (const auto& r : rows) {
        publish(r.event);
        EXPECT_EQ(last_ws_status(), r.want) << r.event.dump();
    }
    EXPECT_EQ(held, (json{{"state", "disconnected"}, {"detail", ""}}));
    EXPECT_EQ(q->size(), std::size(rows)) << "ws_status events are delivered like any other";
    EXPECT_EQ(recent().size(), std::size(rows));
}

// Event 1 comes before either subscription, so neither queue gets it, though the ring does. Queue
// a keeps event 2 after it is unsubscribed and can still be drained.
TEST_F(Bus, SubscribeUnsubscribeAndSharedObject) {
    publish(numbered(1));
    auto a = subscribe();
    auto b = subscribe();
    publish(numbered(2));
    unsubscribe(a);
    unsubscribe(a); // a second time does nothing
    publish(numbered(3));

    EXPECT_EQ(drain(a), std::vector<int>{2}) << "subscribed after 1, unsubscribed before 3";
    auto first = b->try_next();
    auto second = b->try_next();
    EXPECT_EQ(b->try_next(), nullptr);
    // The ring holds events 1, 2 and 3, so b's first event is r[1] and its second r[2]. Comparing
    // addresses shows that they are the same objects and not equal copies.
    const auto r = recent();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(first.get(), r[1].get()) << "ring and queue share one object";
    EXPECT_EQ(second.get(), r[2].get());
    unsubscribe(b);
}

// One text per published event, however many consumers write it out, for as long as the event
// is held anywhere and no longer.
TEST_F(Bus, AnEventIsWrittenOutOnceAndItsTextLivesWithIt) {
    auto q = subscribe();
    publish(numbered(1));
    int writes = 0;
    // Counts its calls, so that writes == 1 below proves the second request for the text reused
    // the first result.
    auto write = [&writes](const json& e) {
        ++writes;
        return e.dump();
    };
    event_ptr taken = q->try_next();
    auto text = shared_text(taken, write);
    EXPECT_EQ(*text, taken->dump());
    EXPECT_EQ(shared_text(recent()[0], write), text) << "the same text for the ring's holder";
    EXPECT_EQ(writes, 1);

    // A weak pointer watches the text without keeping it alive. The local holders are then
    // released, and the 50 publishes that follow push event 1 out of the ring of 50.
    std::weak_ptr<const std::string> gone = text;
    text.reset();
    taken.reset();
    for (int i = 2; i <= 51; ++i)
        publish(numbered(i));
    unsubscribe(q);
    q.reset();
    EXPECT_TRUE(gone.expired()) << "out of the ring and every queue, the text goes with it";

    // Made without a bus, so each call writes a new string. The comparison is between pointers;
    // the two texts are equal.
    const auto loose = std::make_shared<const json>(numbered(0));
    EXPECT_NE(shared_text(loose, write), shared_text(loose, write)) << "not from a bus: not kept";
}

TEST_F(Bus, RevisionsAreUniqueAcrossThreads) {
    EXPECT_EQ(config_revision(), 0);
    EXPECT_EQ(bump_config_revision(), 1);
    EXPECT_EQ(bump_config_revision(), 2);

    // After the two bumps above, 8 threads of 500 bumps must yield exactly 3 to 4002. The set's
    // size of 4000 rules out duplicates, and with the smallest and largest values it also rules
    // out gaps.
    constexpr int threads = 8, per_thread = 500;
    std::vector<std::vector<std::int64_t>> got(threads);
    std::vector<std::thread> pool;
    // Each thread appends only to its own vector, so no lock is needed. t is captured by value
    // because the loop goes on changing it while the threads run.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                got[t].push_back(bump_config_revision());
        });
    for (auto& th : pool)
        th.join();
    std::set<std::int64_t> all;
    for (const auto& g : got) {
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(all.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(*all.begin(), 3);
    EXPECT_EQ(*all.rbegin(), 2 + threads * per_thread);
    EXPECT_EQ(config_revision(), 2 + threads * per_thread);
}

// A publish from another thread while the loop runs reaches the ring and the queues only when
// the loop performs it, in the order of publishing, and before a later publish on the loop.
TEST_F(Bus, OtherThreadPublishIsPerformedOnTheLoopInOrder) {
    asio::io_context loop;
    test::loop_runner run(loop);
    attach_loop(loop);
    std::vector<int> received;
    bool worker_saw_nothing = false;

    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto q = subscribe();
            // The loop is blocked while the worker publishes, so nothing can be performed yet.
            std::thread worker([&] {
                publish(numbered(1));
                publish(numbered(2));
                worker_saw_nothing = recent().empty();
            });
            worker.join();
            publish(numbered(3)); // on the loop: the hand-overs go first
            for (int i = 0; i < 3; ++i) {
                auto e = co_await q->next();
                received.push_back(e->at("n").get<int>());
            }
            // And one that arrives while the subscriber waits.
            std::thread late([this] { publish(numbered(4)); });
            // The coroutine holds the loop's thread until it suspends here, so event 4 can be
            // delivered only to a subscriber that is already waiting, however early the thread
            // publishes.
            auto e = co_await q->next();
            received.push_back(e->at("n").get<int>());
            late.join();
            unsubscribe(q);
        },
        asio::detached);
    ASSERT_TRUE(run.run_to_end());
    // bus_ belongs to the fixture and outlives the local loop, so it must let go of the loop
    // first. The checks below then read the ring directly.
    detach_loop();

    EXPECT_TRUE(worker_saw_nothing);
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(numbers(recent()), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Bus, CloseWakesWaiterWithNull) {
    asio::io_context loop;
    test::loop_runner run(loop);
    attach_loop(loop);
    auto q = subscribe();
    bool woke_with_null = false;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { woke_with_null = (co_await q->next()) == nullptr; },
        asio::detached);
    // Posted after the coroutine was spawned, so the coroutine is already waiting on the empty
    // queue when close() runs.
    asio::post(loop, [&] { q->close(); });
    ASSERT_TRUE(run.run_to_end());
    detach_loop();
    EXPECT_TRUE(woke_with_null);
    publish(numbered(1));
    EXPECT_EQ(q->try_next(), nullptr) << "a closed queue takes no more events";
    unsubscribe(q);
    q.reset();
}

// A watcher acts on some kinds alone: each of them wakes it, no flood of other kinds (a device's
// lyric lines) pushes one out while it is busy, and when its own kinds pile up past the bounds
// only those that a newer one of their kind supersedes go.
TEST_F(Bus, AWatcherNeverLosesTheNewestOfItsKinds) {
    asio::io_context loop;
    test::loop_runner run(loop);
    attach_loop(loop);
    // Only these two kinds enter the queue; the events from numbered() have kind "n" and are left
    // out.
    auto q = bus_.subscribe({"wanted", "other_wanted"});
    int wakes = 0;
    std::vector<int> seen;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Ends when next() gives null, which happens once the queue is closed at the end of
            // the test.
            while (auto e = co_await q->next()) {
                ++wakes;
                seen.push_back(e->at("n").get<int>());
            }
        },
        asio::detached);
    // Runs f on the loop and then lets the reader handle what f published, so the checks after
    // each call see the finished result.
    auto on_loop = [&](std::function<void()> f) {
        asio::post(loop, std::move(f));
        run.poll();
    };
    // Lets the reader reach its first next(), so that it is waiting before anything is published.
    run.poll();
    on_loop([&] {
        publish(json{{"kind", "wanted"}, {"n", 1}});
        for (int i = 0; i < 10 * static_cast<int>(SUBSCRIBER_QUEUE_SIZE); ++i)
            publish(numbered(1000 + i));
        publish(json{{"kind", "wanted"}, {"n", 2}});
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2})) << "the flood of other kinds is not queued";
    EXPECT_EQ(wakes, 2);

    // The reader busy elsewhere: its own kinds pile up far past the bounds.
    seen.clear();
    // The reader cannot resume while this function holds the loop, so 301 events pile up: one
    // other_wanted, then 300 of kind wanted with 64 KiB each. Dropping strictly by age would lose
    // event 0 first, though nothing newer of its kind exists. The byte check allows 128 KiB, two
    // blobs, above the budget.
    on_loop([&] {
        publish(json{{"kind", "other_wanted"}, {"n", 0}});
        for (int i = 1; i <= 3 * static_cast<int>(SUBSCRIBER_QUEUE_SIZE); ++i)
            publish(json{{"kind", "wanted"}, {"n", i}, {"blob", std::string(64 * 1024, 'x')}});
        EXPECT_LE(q->size(), SUBSCRIBER_QUEUE_SIZE);
        EXPECT_LE(q->bytes(), SUBSCRIBER_QUEUE_BYTES + 128 * 1024);
    });
    // Guards front(), back() and begin() + 1 below, which need a filled vector.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0) << "the only one of its kind stays, however old";
    EXPECT_EQ(seen.back(), 3 * static_cast<int>(SUBSCRIBER_QUEUE_SIZE)) << "the newest stays";
    EXPECT_TRUE(std::is_sorted(seen.begin() + 1, seen.end())) << "in publish order";

    on_loop([&] { q->close(); });
    ASSERT_TRUE(run.run_to_end());
    detach_loop();
    unsubscribe(q);
}

TEST_F(Bus, WithoutLoopPublishWorksAtOnceFromAnyThread) {
    auto q = subscribe();
    std::thread a([this] {
        for (int i = 0; i < 200; ++i)
            publish(json{{"kind", "a"}, {"n", i}});
    });
    std::thread b([this] {
        for (int i = 0; i < 200; ++i)
            publish(json{{"kind", "b"}, {"n", i}});
    });
    a.join();
    b.join();
    EXPECT_EQ(recent().size(), RECENT_BUFFER_SIZE);
    // The two threads interleave in an unknown order, so order is checked per kind. Starting at -1
    // lets the first number seen pass, even 0.
    int last_a = -1, last_b = -1, count = 0;
    while (auto e = q->try_next()) {
        int& last = e->at("kind") == "a" ? last_a : last_b;
        EXPECT_GT(e->at("n").get<int>(), last);
        last = e->at("n").get<int>();
        ++count;
    }
    EXPECT_EQ(count, static_cast<int>(SUBSCRIBER_QUEUE_SIZE));
    // The last of the 400 events is some thread's final one, number 199, and the newest is always
    // kept. Only the larger value is checked, because the thread that finished first may have had
    // all its events dropped.
    EXPECT_EQ(std::max(last_a, last_b), 199);
}

TEST(EventKinds, MadeAndRecognisedByTheirNames) {
    json e = make(kind::receiver_pending);
    EXPECT_EQ(e.dump(), R"({"kind":"receiver_pending"})");
    EXPECT_TRUE(is(e, kind::receiver_pending));
    EXPECT_FALSE(is(e, kind::receiver));
    // A kind that is not a string, or an event that is not an object, gives false and does not
    // throw, so callers can test any JSON value.
    EXPECT_FALSE(is(json{{"kind", 3}}, kind::receiver));
    EXPECT_FALSE(is(json::array({"kind"}), kind::receiver));
}

} // namespace
} // namespace qd::events
