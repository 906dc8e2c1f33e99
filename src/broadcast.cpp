#include <broadcast.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include <async.hpp>
#include <config.hpp>
#include <log.hpp>
#include <platform/avahi.hpp>
#include <platform/net.hpp>
#include <util/values.hpp>

namespace qd::broadcast {

namespace {

namespace avahi = platform::avahi;
namespace net = platform::net;

const char* DEFAULT_NAME = "QD 后台";

std::vector<std::array<std::uint8_t, 4>> ipv4_addresses() {
    std::vector<std::array<std::uint8_t, 4>> out;
    // A std::set: sorted as texts. It holds the LAN address also where no default route names
    // one, so that the announcement carries an address the LAN reaches.
    for (const auto& text : net::own_ipv4()) {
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

using signature = std::tuple<bool, std::string, std::string, int>;

using strand_type = boost::asio::strand<boost::asio::thread_pool::executor_type>;

struct advertiser::state : std::enable_shared_from_this<advertiser::state> {
    explicit state(strand_type s) : strand(std::move(s)) {}

    strand_type strand;
    int port = 8090;
    std::unique_ptr<avahi::responder> zc;
    std::unique_ptr<avahi::service_description> info;
    // The advertisement wanted: registered, or kept for the daemon's return.
    std::optional<signature> active_signature;
    bool registered = false; // confirmed by the daemon and not withdrawn by it since
    // The daemon's reports name the responder they are about; those of an older one are stale.
    std::uint64_t responder_id = 0;
    // The failure last logged ("" after a registration): a lasting one is said once.
    std::string said;

    void withdraw() noexcept;
    void apply(const json& cfg);
    void register_now();
    void on_daemon(std::uint64_t id, avahi::daemon_state s);
    void say_failure(const std::string& kind, const std::string& message);
    avahi::responder::state_callback daemon_reports(std::uint64_t id);
};

void advertiser::state::withdraw() noexcept {
    if (zc) {
        if (info)
            zc->unregister();
        zc->close();
    }
    zc.reset();
    info.reset();
    active_signature.reset();
    registered = false;
}

void advertiser::state::say_failure(const std::string& kind, const std::string& message) {
    // A missing daemon is one state whichever way it was found missing.
    std::string key = kind == avahi::DAEMON_UNAVAILABLE ? kind : kind + ": " + message;
    if (key == said)
        return;
    said = key;
    log::get("qd.broadcast")->warn("局域网广播注册失败: {}: {}", kind, message);
}

avahi::responder::state_callback advertiser::state::daemon_reports(std::uint64_t id) {
    // Called on Avahi's thread: the report takes its turn on the strand like every other job.
    return [w = weak_from_this(), strand = strand, id](avahi::daemon_state s) {
        boost::asio::post(strand, [w, id, s] {
            if (auto st = w.lock())
                st->on_daemon(id, s);
        });
    };
}

void advertiser::state::register_now() {
    auto log = log::get("qd.broadcast");
    try {
        if (auto refused = zc->register_service(*info)) {
            say_failure(refused->kind, refused->message);
            // Without a daemon the description is kept and registered once it runs; any other
            // refusal withdraws everything, and the next change tries again.
            if (refused->kind != avahi::DAEMON_UNAVAILABLE)
                withdraw();
            return;
        }
    } catch (const std::exception& e) {
        // The job's boundary: whatever else fails in a registration is logged like a refusal.
        say_failure("Error", e.what());
        withdraw();
        return;
    }
    registered = true;
    said.clear();
    std::string shown = info->host;
    while (!shown.empty() && shown.back() == '.')
        shown.pop_back();
    log->info("局域网广播已开启: http://{}:{}/settings.html （Bonjour 服务名 {}）", shown,
              info->port, util::repr(info->name + "._http._tcp.local."));
}

void advertiser::state::on_daemon(std::uint64_t id, avahi::daemon_state s) {
    if (id != responder_id || !zc || !info)
        return;
    auto log = log::get("qd.broadcast");
    switch (s) {
    case avahi::daemon_state::lost:
        registered = false;
        if (said != avahi::DAEMON_UNAVAILABLE) {
            said = avahi::DAEMON_UNAVAILABLE;
            log->warn("局域网广播中断: avahi-daemon 已断开，恢复后重新注册");
        }
        break;
    case avahi::daemon_state::restarting:
        registered = false;
        break;
    case avahi::daemon_state::running:
        if (registered)
            return;
        if (said == avahi::DAEMON_UNAVAILABLE)
            log->info("avahi-daemon 已恢复，重新注册局域网广播");
        register_now();
        break;
    }
}

void advertiser::state::apply(const json& cfg) {
    auto log = log::get("qd.broadcast");
    bool enabled = enabled_setting(cfg);
    std::string hostname = sanitize_hostname(text_setting(cfg, "hostname"));
    std::string name = text_setting(cfg, "name");
    if (name.empty())
        name = DEFAULT_NAME;
    signature sig{enabled, hostname, name, port};
    if (active_signature && *active_signature == sig)
        return;
    withdraw();
    if (!enabled) {
        log->info("局域网广播已关闭");
        return;
    }
    try {
        auto opened = avahi::responder::open(daemon_reports(++responder_id));
        if (!opened) {
            say_failure(opened.error().kind, opened.error().message);
            return withdraw();
        }
        zc = std::move(*opened);
        avahi::service_description d;
        d.type = "_http._tcp";
        d.name = name;
        d.host = (hostname.empty() ? net::host_name() : hostname) + ".local.";
        d.addresses = ipv4_addresses();
        d.port = port;
        d.txt = {{"path", "/settings.html"}};
        info = std::make_unique<avahi::service_description>(std::move(d));
    } catch (const std::exception& e) {
        say_failure("Error", e.what());
        return withdraw();
    }
    active_signature = sig;
    register_now();
}

advertiser::advertiser(app::context ctx, options o)
    : ctx_(ctx), options_(o),
      state_(std::make_shared<state>(boost::asio::make_strand(ctx.workers.get_executor()))),
      strand_(state_->strand) {}

advertiser::~advertiser() = default;

namespace {

// Port and registration change in one job, so no apply can register the old port after the new
// one has been set, and the stop cannot tear a registration down half way.
std::function<void()> start_job(std::shared_ptr<advertiser::state> st, config::store& config,
                                int port) {
    return [st = std::move(st), &config, port] {
        json cfg = config.load();
        st->port = port;
        st->apply(cfg);
    };
}

} // namespace

// The jobs are named before they are awaited: GCC 12 destroys a temporary of a co_await
// expression twice.

boost::asio::awaitable<void> advertiser::start(int port) {
    auto job = start_job(state_, ctx_.config, port);
    co_await async::run_on_worker(strand_, std::move(job));
}

boost::asio::awaitable<void> advertiser::apply(json cfg) {
    auto job = [st = state_, cfg = std::move(cfg)] { st->apply(cfg); };
    co_await async::run_on_worker(strand_, std::move(job));
}

boost::asio::awaitable<void> advertiser::apply_config() {
    auto job = [st = state_, &config = ctx_.config] { st->apply(config.load()); };
    co_await async::run_on_worker(strand_, std::move(job));
}

boost::asio::awaitable<void> advertiser::stop() {
    auto job = [st = state_] { st->withdraw(); };
    co_await async::run_on_worker(strand_, std::move(job));
}

void advertiser::on_start() {
    // The task first runs after the server has bound, so with "--port=0" the advertiser still
    // announces the port that really answers. Cancelling it ends only the wait: the start runs
    // on by itself.
    auto start_task = [](advertiser* self) -> boost::asio::awaitable<void> {
        int port = self->ctx_.host.effective_port();
        std::function<void()> job = start_job(self->state_, self->ctx_.config, port);
        co_await async::run_in_background(self->strand_, std::move(job));
    };
    ctx_.tasks.spawn(start_task(this));
}

boost::asio::awaitable<void> advertiser::on_config(json) {
    co_await apply_config();
}

boost::asio::awaitable<void> advertiser::on_finish() {
    // The stop goes on by itself on its worker when the wait ends first.
    std::function<void()> job = [st = state_] { st->withdraw(); };
    auto stopped = co_await async::capture(async::wait_at_most(
        async::run_in_background(strand_, std::move(job)), options_.stop_limit));
    // A cancellation that reaches the shut-down here ends only this wait.
    if (stopped.failure && !stopped.failure.cancelled())
        stopped.failure.rethrow();
}

} // namespace qd::broadcast
