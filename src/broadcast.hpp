#pragma once
// The mDNS advertisement of the settings page ("_http._tcp" with TXT path=/settings.html). Its
// registrations are blocking library calls: they run on the worker pool, one at a time through
// the advertiser's strand, which alone touches the advertiser's fields, so a start, a
// configuration change and the stop never interleave and need no lock. The advertiser follows
// avahi-daemon: the daemon's reports take their turn on the strand too, the loss and the return
// are logged once each, and the wanted advertisement is registered again when the daemon is back
// (also when it was not there at first). A failure that lasts is logged once, not at every
// configuration change.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>

namespace qd::platform::avahi {
class responder;
struct service_description;
} // namespace qd::platform::avahi

namespace qd::broadcast {

using json = nlohmann::ordered_json;

// `broadcast.hostname` as registered: trimmed, lower case, one ".local"/".local." cut from the
// end, only a-z, 0-9 and "-" kept, "-" trimmed from both ends. May be empty.
std::string sanitize_hostname(const std::string& raw);

// The host name the advertiser registers for a configured `broadcast.hostname` (sanitised; the
// system host name when empty), without ".local".
std::string effective_hostname(const std::string& configured);

struct options {
    // The shut-down waits this long for the advertisement to be withdrawn.
    std::chrono::milliseconds stop_limit{2000};
};

// The advertiser of the settings page. Each operation runs on a worker through the strand and
// is awaited by its caller on the loop.
class advertiser : public app::component {
public:
    explicit advertiser(app::context ctx, options o = {});
    ~advertiser() override;

    // Sets the advertised port, then applies the stored configuration.
    boost::asio::awaitable<void> start(int port);
    // Re-registers when enabled, host name, name or port changed; withdraws when disabled.
    boost::asio::awaitable<void> apply(json cfg);
    // apply() with the configuration read afresh from the file.
    boost::asio::awaitable<void> apply_config();
    // Withdraws the advertisement; harmless when nothing is registered.
    boost::asio::awaitable<void> stop();

    app::start_slot slot() const override { return app::start_slot::advertiser; }
    // The start task: start() with the port the server listens on.
    void on_start() override;
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_finish() override;

    // The fields the strand's jobs work on; shared with them, so a job that outlives its wait
    // (a stop past its limit) finds them still there.
    struct state;

private:
    app::context ctx_;
    options options_;
    std::shared_ptr<state> state_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

} // namespace qd::broadcast
