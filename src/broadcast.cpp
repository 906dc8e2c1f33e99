#include "broadcast.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <arpa/inet.h>

#include "async.hpp"
#include "config.hpp"
#include "log.hpp"
#include "platform/avahi.hpp"
#include "platform/net.hpp"
#include "util/values.hpp"

namespace qd::broadcast {

namespace {

namespace avahi = platform::avahi;
namespace net = platform::net;

const char* DEFAULT_NAME = "QD 后台";

std::vector<std::array<std::uint8_t, 4>> ipv4_addresses() {
    std::vector<std::array<std::uint8_t, 4>> out;
    for (const auto& text : net::own_ipv4()) { // a std::set: sorted as texts
        auto a = net::parse_ipv4(text);
        if (!a)
            continue;
        out.push_back({static_cast<std::uint8_t>(*a >> 24), static_cast<std::uint8_t>(*a >> 16),
                       static_cast<std::uint8_t>(*a >> 8), static_cast<std::uint8_t>(*a)});
    }
    return out;
}

std::string text_setting(const json& cfg, const char* key) {
    auto it = cfg.find("broadcast");
    if (it == cfg.end() || !it->is_object())
        return "";
    auto v = it->find(key);
    return v == it->end() ? "" : util::text_or(&*v, "");
}

bool enabled_setting(const json& cfg) {
    auto it = cfg.find("broadcast");
    if (it == cfg.end() || !it->is_object())
        return false;
    auto v = it->find("enabled");
    return v != it->end() && util::is_set(*v);
}

} // namespace

std::string sanitize_hostname(const std::string& raw) {
    std::string s = util::lower(util::trim(raw));
    for (const char* suffix : {".local.", ".local"}) {
        std::string_view sv(suffix);
        if (s.size() >= sv.size() && s.compare(s.size() - sv.size(), sv.size(), sv) == 0) {
            s.resize(s.size() - sv.size());
            break;
        }
    }
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            out += c;
    auto b = out.find_first_not_of('-');
    if (b == std::string::npos)
        return "";
    auto e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1);
}

std::string effective_hostname(const std::string& configured) {
    std::string h = sanitize_hostname(configured);
    return h.empty() ? net::host_name() : h;
}

advertiser::advertiser(app::context ctx, options o) : ctx_(ctx), options_(o) {}

advertiser::~advertiser() = default;

// The caller holds the lock.
void advertiser::stop_locked() {
    if (zc_) {
        if (info_)
            zc_->unregister();
        zc_->close();
    }
    zc_.reset();
    info_.reset();
    active_signature_.reset();
}

void advertiser::apply_locked(const json& cfg) {
    auto log = log::get("qd.broadcast");
    bool enabled = enabled_setting(cfg);
    std::string hostname = sanitize_hostname(text_setting(cfg, "hostname"));
    std::string name = text_setting(cfg, "name");
    if (name.empty())
        name = DEFAULT_NAME;
    signature sig{enabled, hostname, name, port_};
    if (active_signature_ && *active_signature_ == sig)
        return;
    stop_locked();
    if (!enabled) {
        log->info("局域网广播已关闭");
        return;
    }
    std::string server = (hostname.empty() ? net::host_name() : hostname) + ".local.";
    std::string instance = name + "._http._tcp.local.";
    try {
        zc_ = std::make_unique<avahi::responder>();
        avahi::service_description d;
        d.type = "_http._tcp";
        d.name = name;
        d.host = server;
        d.addresses = ipv4_addresses();
        d.port = port_;
        d.txt = {{"path", "/settings.html"}};
        info_ = std::make_unique<avahi::service_description>(d);
        zc_->register_service(d);
        active_signature_ = sig;
        std::string shown = server;
        while (!shown.empty() && shown.back() == '.')
            shown.pop_back();
        log->info("局域网广播已开启: http://{}:{}/settings.html （Bonjour 服务名 {}）", shown,
                  port_, util::repr(instance));
    } catch (const avahi::error& e) {
        log->warn("局域网广播注册失败: {}: {}", e.kind, e.what());
        stop_locked();
    } catch (const std::exception& e) {
        log->warn("局域网广播注册失败: {}: {}", "Error", e.what());
        stop_locked();
    }
}

void advertiser::start(int port) {
    // Port and registration change under one lock, so no apply can register the old port after
    // the new one has been set, and the stop cannot tear a registration down half way.
    json cfg = ctx_.config.load();
    std::lock_guard lk(mu_);
    port_ = port;
    apply_locked(cfg);
}

void advertiser::apply(const json& cfg) {
    std::lock_guard lk(mu_);
    apply_locked(cfg);
}

void advertiser::apply_config() {
    apply(ctx_.config.load());
}

void advertiser::stop() {
    std::lock_guard lk(mu_);
    stop_locked();
}

void advertiser::on_start() {
    // The task first runs after the server has bound, so with "--port=0" the advertiser still
    // announces the port that really answers. Cancelling it ends only the wait: the start runs
    // on by itself.
    auto start_task = [](advertiser* self) -> boost::asio::awaitable<void> {
        int port = self->ctx_.host.effective_port();
        co_await async::run_in_background(self->ctx_.workers, [self, port] { self->start(port); });
    };
    ctx_.tasks.spawn(start_task(this));
}

boost::asio::awaitable<void> advertiser::on_config(json) {
    co_await async::run_on_worker(ctx_.workers, [this] { apply_config(); });
}

boost::asio::awaitable<void> advertiser::on_finish() {
    // The stop goes on by itself on its worker when the wait ends first.
    try {
        co_await async::wait_at_most(
            async::run_in_background(ctx_.workers,
                                     [this] {
                                         try {
                                             stop();
                                         } catch (const std::exception& e) {
                                             log::get("qd")->error("Stopping the advertiser "
                                                                   "failed: {}",
                                                                   e.what());
                                         }
                                     }),
            options_.stop_limit);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted)
            throw;
    }
}

} // namespace qd::broadcast
