/*
 * Tests the HTTP client against a fake local service whose answers are set per path and which
 * records the requests it gets. Most tests build a request with to(), run it to its end on an
 * event loop through fetch(), and check the response or, through failure_of(), the kind and text
 * of the error. The cancellation and parallel tests drive their own loop. Together they fix which
 * outcomes are plain responses, which are errors, and when a transfer must stop early.
 */
#include <http/client.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fakes/fake_lyric_service.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::fake_answer;
using test::fake_lyric_service;

// Blocks until the request's coroutine has finished, then returns its response or lets its
// exception through, which failure_of() relies on.
fetch_response fetch(fetch_request r) {
    return test::run_to_end(get(std::move(r)));
}

// The 10 s default keeps the idle time-out out of the way of tests that are not about it; the
// time-out test passes 300 ms.
fetch_request to(const std::string& url, std::chrono::milliseconds idle = 10s) {
    fetch_request r;
    r.url = url;
    r.idle_timeout = idle;
    return r;
}

// The kind of fetch_error a request ends with, and its text.
std::pair<fetch_error::kind, std::string> failure_of(fetch_request r) {
    // Catches fetch_error alone; another exception type escapes and fails the test by itself.
    try {
        fetch(std::move(r));
    } catch (const fetch_error& e) {
        return {e.error_kind(), e.what()};
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. No caller
    // expects kind::status, so its own check fails as well.
    ADD_FAILURE() << "no fetch_error";
    return {fetch_error::kind::status, ""};
}

// Counts exact, case-sensitive matches. It needs the list of headers as received, because a lookup
// by name would not show that one was sent twice.
std::size_t count_named(const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& name) {
    std::size_t n = 0;
    for (const auto& h : headers)
        n += h.first == name;
    return n;
}

TEST(HttpClient, SendsTheGivenHeadersOnceAndReadsTheAnswer) {
    fake_lyric_service svc;
    svc.answer("/p", fake_answer::bytes("{\"ok\":1}", "application/json; charset=utf-8"));
    // Form encoding turns the space into '+', each byte of the Chinese characters into a %XX
    // group, and the '&' inside the value into %26 so that it does not start a new parameter.
    // Decoding the query below must give the original pairs back.
    auto r = to(svc.origin() + "/p?" + form_encode({{"q", "歌 词&x"}, {"n", "20"}}));
    r.headers = {{"User-Agent", "agent/1"}, {"Accept", "application/json"}, {"Referer", "R"}};
    const fetch_response got = fetch(r);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.reason, "OK");
    EXPECT_EQ(got.body, "{\"ok\":1}");
    EXPECT_EQ(got.header("content-type"), "application/json; charset=utf-8");

    ASSERT_EQ(svc.requests().size(), 1u);
    const auto req = svc.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/p?q=%E6%AD%8C+%E8%AF%8D%26x&n=20");
    EXPECT_EQ(test::decode_query(req.query), (name_values{{"q", "歌 词&x"}, {"n", "20"}}));
    // libcurl sends an Accept header of its own unless given one, so a count of 1 shows that the
    // caller's value replaced it and was not added beside it.
    for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(count_named(req.header_list, name), 1u) << name;
        EXPECT_EQ(req.headers.find(name)->second, value);
    }
}

// A 404, 500 or 302 comes back as an ordinary response. Only raise_for_status() turns it into an
// error, and it does so for an unfollowed redirect too.
TEST(HttpClient, StatusesAndRedirectsAreTheCallersToJudge) {
    fake_lyric_service svc;
    svc.answer("/moved", fake_answer::redirect("/there"));
    svc.answer("/there", fake_answer::bytes("x", "text/plain"));
    svc.answer("/broken", fake_answer::bytes("oops", "text/plain", 500));

    const auto missing = fetch(to(svc.origin() + "/nothing"));
    EXPECT_EQ(missing.status, 404);
    try {
        raise_for_status(missing, svc.origin() + "/nothing");
        ADD_FAILURE() << "404 passed";
    } catch (const fetch_error& e) {
        EXPECT_EQ(e.error_kind(), fetch_error::kind::status);
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(std::string(e.what()),
                  "HTTP status 404 Not Found for url '" + svc.origin() + "/nothing'");
    }
    EXPECT_EQ(fetch(to(svc.origin() + "/broken")).status, 500);

    const auto moved = fetch(to(svc.origin() + "/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_THROW(raise_for_status(moved, "u"), fetch_error);
    // Must be checked before the request below, which does follow the redirect and reaches /there.
    EXPECT_TRUE(svc.requests_to("/there").empty()) << "a redirect is not followed";
    auto follow = to(svc.origin() + "/moved");
    follow.follow_redirects = true;
    EXPECT_EQ(fetch(follow).body, "x");
    EXPECT_NO_THROW(raise_for_status(fetch(to(svc.origin() + "/there")), "u"));
}

TEST(HttpClient, NoAnswerIsATransportError) {
    int closed_port = 0;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // leaving a port number on which nothing listens, so the connection is refused.
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    auto [kind, what] = failure_of(to("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_EQ(kind, fetch_error::kind::transport);
    EXPECT_FALSE(what.empty());

    fake_lyric_service svc;
    fake_answer hang_up;
    hang_up.how = fake_answer::mode::close_at_once;
    svc.answer("/x", hang_up);
    EXPECT_EQ(failure_of(to(svc.origin() + "/x")).first, fetch_error::kind::transport);
    EXPECT_EQ(failure_of(to("ftp://127.0.0.1/x")).first, fetch_error::kind::transport)
        << "only http and https";
    // The .invalid top-level domain is reserved and never resolves, so this fails the same way on
    // any network. The text must name the host.
    EXPECT_EQ(failure_of(to("http://no-such-host.invalid/x")),
              std::make_pair(fetch_error::kind::transport,
                             std::string("Could not resolve host: no-such-host.invalid")));
}

// A host name is looked up by the service before curl sees the URL, and the request still goes
// out under that name.
TEST(HttpClient, AHostNameReachesItsServerUnderItsName) {
    fake_lyric_service svc;
    svc.answer("/p", fake_answer::bytes("named", "text/plain"));
    const std::string port = svc.origin().substr(svc.origin().rfind(':') + 1);
    const fetch_response got = fetch(to("http://localhost:" + port + "/p"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "named");
    ASSERT_EQ(svc.requests().size(), 1u);
    // The Host header must carry the name from the URL, not the address that the lookup found for
    // it.
    EXPECT_EQ(svc.requests()[0].headers.find("Host")->second, "localhost:" + port);
}

TEST(HttpClient, TheTimeOutBoundsEachStepNotTheWhole) {
    fake_lyric_service svc;
    fake_answer half;
    half.how = fake_answer::mode::stall_body;
    half.body = std::string(64, 'x');
    fake_answer late;
    late.delay = 2s;
    fake_answer drip;
    drip.body = "abcdefgh";
    drip.drip = 100ms;
    svc.answer("/stall", fake_answer::stalled());
    svc.answer("/half", half);
    svc.answer("/late", late);
    svc.answer("/drip", drip);

    // The lower bound shows that the client waited out its 300 ms. The upper one lies below the 2
    // s delay of /late, so that request must have ended by its time-out and not because the answer
    // arrived.
    for (const char* path : {"/stall", "/half", "/late"}) {
        const auto start = std::chrono::steady_clock::now();
        auto [kind, what] = failure_of(to(svc.origin() + path, 300ms));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(kind, fetch_error::kind::timeout) << path << ": " << what;
        EXPECT_GE(took, 300ms) << path;
        EXPECT_LT(took, 1900ms) << path;
    }
    // Eight bytes 100 ms apart take longer than the time-out, but no step does.
    EXPECT_EQ(fetch(to(svc.origin() + "/drip", 300ms)).body, "abcdefgh");
    // The service notices a closed connection a little after the client drops it, so the count is
    // polled and not read once.
    EXPECT_TRUE(test::wait_for([&] { return svc.open_connections() == 0; }))
        << "every connection is closed when its request ends";
}

TEST(HttpClient, CancellingTheCallerAbortsTheTransfer) {
    fake_lyric_service svc;
    svc.answer("/stall", fake_answer::stalled());
    asio::io_context ctx;
    test::loop_runner run(ctx);
    // Declared before the request is started because its slot is tied to the running operation, so
    // it must live until that has ended.
    asio::cancellation_signal cancel;
    auto f = asio::co_spawn(ctx, get(to(svc.origin() + "/stall")),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Once the fake holds the request, the caller gives up.
    ASSERT_TRUE(run.run_until([&] { return !svc.requests().empty(); }));
    // Emitted between two runs of the loop on this same thread, so it cannot race with the
    // transfer's handlers. The run that follows lets the coroutine unwind.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run.run_to_end());
    try {
        f.get();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        // Cancellation surfaces as the system error operation_aborted and not as a fetch_error, so
        // callers that catch only fetch_error do not mistake it for a failed request.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(test::wait_for([&] { return svc.open_connections() == 0; }));
}

TEST(HttpClient, ParallelRequestsEachOpenTheirOwnConnection) {
    fake_lyric_service svc;
    fake_answer slow = fake_answer::bytes("ok", "text/plain");
    // The delay keeps the first requests open while the later ones start, so that they overlap.
    slow.delay = 50ms;
    svc.answer("/p", slow);
    asio::io_context ctx;
    test::loop_runner run(ctx);
    std::vector<std::future<fetch_response>> all;
    for (int i = 0; i < 12; ++i)
        all.push_back(asio::co_spawn(ctx, get(to(svc.origin() + "/p?i=" + std::to_string(i))),
                                     asio::use_future));
    // The loop runs on this thread, so it has to finish before get(); waiting on a future first
    // would block for good.
    ASSERT_TRUE(run.run_to_end());
    for (auto& f : all)
        EXPECT_EQ(f.get().body, "ok");
    EXPECT_EQ(svc.connections(), 12);
}

TEST(HttpClient, AnswersAreKeptOnlyUpToTheBodyLimitAfterDecoding) {
    constexpr std::size_t LIMIT = 64 * 1024;
    fake_lyric_service svc;
    fake_answer exact = fake_answer::bytes("0123456789abcdef", "text/plain");
    // 4096 repeats of 16 bytes make exactly 65536, the limit. The next answer is one byte longer
    // and must fail.
    exact.repeat = LIMIT / 16;
    fake_answer one_more = fake_answer::bytes(std::string(LIMIT + 1, 'x'), "text/plain");
    fake_answer huge = fake_answer::bytes("0123456789abcdef", "application/json");
    huge.repeat = (std::uint64_t{160} << 20) / 16; // 160 MiB
    fake_answer endless = fake_answer::bytes("[1,2,3],", "application/json");
    endless.how = fake_answer::mode::endless;
    // Expands to 2000 bytes, well within the limit, to show that an encoded answer is returned
    // decoded.
    fake_answer small_gzip = fake_answer::bytes(test::gzip_of("ab", 1000), "text/plain");
    small_gzip.headers.emplace_back("Content-Encoding", "gzip");
    fake_answer bomb = fake_answer::bytes(test::gzip_of(std::string(1024, ' '), 64 * 1024),
                                          "application/json"); // 64 MiB inflated
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    // Under 160 KiB are sent for a body that inflates to 64 MiB, so the limit has to hold for the
    // decoded bytes as they are produced.
    ASSERT_LT(bomb.body.size(), 160u * 1024);
    svc.answer("/exact", exact);
    svc.answer("/one-more", one_more);
    svc.answer("/huge", huge);
    svc.answer("/endless", endless);
    svc.answer("/gzip", small_gzip);
    svc.answer("/bomb", bomb);

    auto limited = [&](const std::string& path) {
        auto r = to(svc.origin() + path);
        r.body_limit = LIMIT;
        return r;
    };
    EXPECT_EQ(fetch(limited("/exact")).body.size(), LIMIT) << "the limit itself passes";
    std::string ab;
    for (int i = 0; i < 1000; ++i)
        ab += "ab";
    EXPECT_EQ(fetch(limited("/gzip")).body, ab);
    EXPECT_EQ(svc.requests_to("/gzip").at(0).headers.find("Accept-Encoding")->second,
              "gzip, deflate")
        << "only what is read is offered";
    for (const char* path : {"/one-more", "/huge", "/endless", "/bomb"}) {
        // The service's counter runs over all requests, so each path is judged by the difference.
        // The 32 MiB bound leaves room for data already in socket buffers when the client hangs
        // up, yet is a fifth of what /huge would send.
        const std::uint64_t sent_before = svc.body_bytes_sent();
        auto [kind, what] = failure_of(limited(path));
        EXPECT_EQ(kind, fetch_error::kind::too_large) << path << ": " << what;
        EXPECT_EQ(what, "the answer's body is larger than 64 KiB") << path;
        EXPECT_LT(svc.body_bytes_sent() - sent_before, std::uint64_t{32} << 20)
            << path << ": the transfer ends at the limit, not at the body's end";
    }
    EXPECT_TRUE(test::wait_for([&] { return svc.open_connections() == 0; }));

    auto plain = to(svc.origin() + "/one-more");
    EXPECT_EQ(plain.body_limit, DEFAULT_BODY_LIMIT);
    EXPECT_EQ(fetch(plain).body.size(), LIMIT + 1) << "the default is larger";
}

TEST(HttpClient, AnEncodingThatWasNotOfferedIsRefusedUnread) {
    fake_lyric_service svc;
    // Each round sets a new answer for the same path. "gzip, zstd" is refused as a whole although
    // gzip alone was offered, since one unknown step makes the body unreadable.
    for (const char* encoding : {"br", "zstd", "gzip, zstd", "compress"}) {
        fake_answer a = fake_answer::bytes("(S\xb5/\xfd\x04", "application/json");
        a.headers.emplace_back("Content-Encoding", encoding);
        svc.answer("/x", a);
        auto [kind, what] = failure_of(to(svc.origin() + "/x"));
        EXPECT_EQ(kind, fetch_error::kind::transport) << encoding;
        EXPECT_EQ(what,
                  std::string("the answer came in an encoding that was not offered: ") + encoding);
    }
    fake_answer identity = fake_answer::bytes("plain", "text/plain");
    // Means no encoding at all, so it is accepted though not offered. The capital letter shows
    // that the name is compared without regard to case.
    identity.headers.emplace_back("Content-Encoding", "Identity");
    svc.answer("/identity", identity);
    EXPECT_EQ(fetch(to(svc.origin() + "/identity")).body, "plain");
}

TEST(HttpClient, TlsIsVerified) {
    test::fake_service_options tls;
    tls.tls = true;
    fake_lyric_service svc(tls);
    svc.answer("/p", fake_answer::bytes("secure", "text/plain"));

    // Without ca_file the service's certificate has no known issuer, so the handshake fails.
    // Giving the service's own CA file is the only change in the request that then succeeds.
    auto [kind, what] = failure_of(to(svc.origin() + "/p"));
    EXPECT_EQ(kind, fetch_error::kind::transport);
    EXPECT_NE(what.find("certificate"), std::string::npos) << what;

    auto trusted = to(svc.origin() + "/p");
    trusted.ca_file = svc.ca_file().string();
    EXPECT_EQ(fetch(trusted).body, "secure");

    // tls.tls is still true here, and the matching CA file is supplied below, so the name in the
    // certificate is the one thing left that can make the request fail.
    tls.tls_name = "other.example";
    fake_lyric_service elsewhere(tls);
    auto wrong_name = to(elsewhere.origin() + "/p");
    wrong_name.ca_file = elsewhere.ca_file().string();
    EXPECT_EQ(failure_of(wrong_name).first, fetch_error::kind::transport);
}

} // namespace
} // namespace qd::http
