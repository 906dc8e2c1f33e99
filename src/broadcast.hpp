#pragma once
// The mDNS advertisement of the settings page ("_http._tcp" with TXT path=/settings.html). Runs
// on worker threads only; one lock guards the advertiser's fields on every path, so a start, a
// configuration change and the stop never interleave.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"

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

// The advertiser of the settings page. Its component starts it, applies configuration changes
// and stops it, each on a worker thread.
class advertiser : public app::component {
public:
    explicit advertiser(app::context ctx, options o = {});
    ~advertiser() override;

    // Sets the advertised port, then applies the stored configuration. Blocking.
    void start(int port);
    // Re-registers when enabled, host name, name or port changed; withdraws when disabled.
    // Blocking.
    void apply(const json& cfg);
    // apply() with the configuration read afresh from the file.
    void apply_config();
    // Withdraws the advertisement; harmless when nothing is registered. Blocking.
    void stop();

    app::start_slot slot() const override { return app::start_slot::advertiser; }
    // The start task: start() on a worker with the port the server listens on.
    void on_start() override;
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_finish() override;

private:
    using signature = std::tuple<bool, std::string, std::string, int>;
    void apply_locked(const json& cfg);
    void stop_locked();

    app::context ctx_;
    options options_;
    std::mutex mu_; // every field below, on every path
    int port_ = 8090;
    std::unique_ptr<platform::avahi::responder> zc_;
    std::unique_ptr<platform::avahi::service_description> info_;
    std::optional<signature> active_signature_;
};

} // namespace qd::broadcast
