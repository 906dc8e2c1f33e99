#include "broadcast.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <arpa/inet.h>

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

using signature = std::tuple<bool, std::string, std::string, int>;

struct advertiser {
    std::mutex mu; // every field below, on every path
    int port = 8090;
    std::unique_ptr<avahi::responder> zc;
    std::optional<avahi::service_description> info;
    std::optional<signature> active_signature;
};

advertiser& adv() {
    static advertiser a;
    return a;
}

// The caller holds the lock.
void stop_locked(advertiser& a) {
    if (a.zc) {
        try {
            if (a.info)
                a.zc->unregister();
            a.zc->close();
        } catch (...) {
        }
    }
    a.zc.reset();
    a.info.reset();
    a.active_signature.reset();
}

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

void apply_locked(advertiser& a, const json& cfg) {
    auto log = log::get("qd.broadcast");
    bool enabled = enabled_setting(cfg);
    std::string hostname = sanitize_hostname(text_setting(cfg, "hostname"));
    std::string name = text_setting(cfg, "name");
    if (name.empty())
        name = DEFAULT_NAME;
    signature sig{enabled, hostname, name, a.port};
    if (a.active_signature && *a.active_signature == sig)
        return;
    stop_locked(a);
    if (!enabled) {
        log->info("局域网广播已关闭");
        return;
    }
    std::string server = (hostname.empty() ? net::host_name() : hostname) + ".local.";
    std::string instance = name + "._http._tcp.local.";
    try {
        a.zc = std::make_unique<avahi::responder>();
        avahi::service_description d;
        d.type = "_http._tcp";
        d.name = name;
        d.host = server;
        d.addresses = ipv4_addresses();
        d.port = a.port;
        d.txt = {{"path", "/settings.html"}};
        a.info = d;
        a.zc->register_service(d);
        a.active_signature = sig;
        std::string shown = server;
        while (!shown.empty() && shown.back() == '.')
            shown.pop_back();
        log->info("局域网广播已开启: http://{}:{}/settings.html （Bonjour 服务名 {}）", shown,
                  a.port, util::repr(instance));
    } catch (const avahi::error& e) {
        log->warn("局域网广播注册失败: {}: {}", e.kind, e.what());
        stop_locked(a);
    } catch (const std::exception& e) {
        log->warn("局域网广播注册失败: {}: {}", "Error", e.what());
        stop_locked(a);
    }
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

void start(int port) {
    // Port and registration change under one lock, so no apply can register the old port after
    // the new one has been set, and the stop cannot tear a registration down half way.
    json cfg = config::load();
    auto& a = adv();
    std::lock_guard lk(a.mu);
    a.port = port;
    apply_locked(a, cfg);
}

void apply(const json& cfg) {
    auto& a = adv();
    std::lock_guard lk(a.mu);
    apply_locked(a, cfg);
}

void apply_config() {
    apply(config::load());
}

void stop() {
    auto& a = adv();
    std::lock_guard lk(a.mu);
    stop_locked(a);
}

} // namespace qd::broadcast
