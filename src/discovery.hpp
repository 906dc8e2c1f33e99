#pragma once
// The lyric players on the local network: their records, the registry that holds them, and the
// discovery service that owns the registry and ties it to the selection in the configuration,
// with its engine (mDNS browse and resolves, the probe loop, subnet scans, verification).
// Everything here lives on the event loop's thread and takes no lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <async.hpp>
#include <events.hpp>
#include <platform/net.hpp>

namespace qd::discovery {

using json = nlohmann::ordered_json;

// The `serviceType` a player's greeting must carry.
inline constexpr const char* PLAYER_SERVICE_TYPE = "local_player_wss";
// The player WebSocket port taken when no other port is known.
inline constexpr int DEFAULT_WS_PORT = 8082;

// One lyric player. Built with designated initialisers; id and name always given.
struct player_info {
    std::string id;
    std::string name;
    std::string host;
    int ws_port = DEFAULT_WS_PORT;
    int http_port = 0;
    std::string source = "mdns"; // "mdns", "scan" or "manual"
    bool online = true;
    int misses = 0;
    double last_seen = events::now_epoch();

    // "ws://" + host + ":" + ws_port + "/ws"; the host is used as it is.
    std::string ws_url() const;
    // The nine fields, then ws_url and selected; a copy.
    json as_dict(const std::string& selected_id = "") const;
};

// The registry hands out its stored records: holders share them and see each other's changes.
using player_ptr = std::shared_ptr<player_info>;

class player_registry {
public:
    // The selection is read from `config` wherever the registry needs it (none: no selection).
    explicit player_registry(config::store* config = nullptr) : config_(config) {}

    // Adds a new player (storing `info` itself) or merges the visible fields into the stored
    // record; true when the player is new or a visible field changed.
    bool upsert(const player_ptr& info);
    player_ptr get(const std::string& id) const;
    // The first record in table order with exactly this host text and port.
    player_ptr find_by_addr(const std::string& host, int ws_port) const;
    bool mark_offline(const std::string& id);
    bool remove(const std::string& id);
    // Forgets offline, unselected players whose last sign of life is older than the ttl.
    bool gc(double offline_ttl_s);
    bool gc(double offline_ttl_s, double now);
    // JSON forms: online first, then by Unicode-lower-cased name; stable.
    json as_list() const;
    // The stored records in table order (insertion order); the engine walks these.
    const std::vector<player_ptr>& players() const { return players_; }

private:
    std::string selection() const;

    config::store* config_;
    std::vector<player_ptr> players_;
};

// Where the proxy's upstream comes from: "registry", "cache" or "none".
struct upstream {
    std::optional<std::string> url;
    std::string source;
};

// What a player's greeting (its first WebSocket message) tells; nullopt unless the message is a
// JSON object whose "serviceType" is PLAYER_SERVICE_TYPE. A binary message holds the JSON text
// in UTF-8, UTF-16 or UTF-32 (util::json_bytes_to_utf8). An absent or unset field reads "".
struct greeting {
    std::string server_name;
    std::string device_id;
};
std::optional<greeting> parse_greeting(std::string_view data, bool binary = false);

// The `player.selected_id` of a document, "" when unset.
std::string selected_id(const json& cfg);
// The player id an mDNS instance name stands for, for the browsed service type.
std::string id_from_instance(const std::string& full_name, const std::string& service_type);

struct options {
    // The shut-down waits this long for discovery to stop.
    std::chrono::milliseconds stop_limit{3000};
};

class discovery_service : public app::component {
public:
    explicit discovery_service(app::context ctx, options o = {});
    ~discovery_service() override;

    player_registry& registry() { return registry_; }
    const player_registry& registry() const { return registry_; }

    // The configured `player.selected_id` (a fresh read), "" when unset.
    std::string selected_id();
    // The selected online player's URL, else the stored `websocket.upstream_url`, else none.
    upstream resolve_upstream();
    // Keeps the stored upstream URL equal to the selected player's current address; writes the
    // configuration and publishes "upstream_retarget" (reason "heal") when it moved.
    void maybe_heal(const player_info& p);
    // Publishes "players_changed" with the whole list and the selection.
    void publish_players_changed();

    // Starts mDNS browsing, the probe loop and, when configured, one subnet scan; a second start
    // while started does nothing. An unreachable mDNS daemon leaves discovery stopped; once
    // started, the browse follows the daemon through its restarts.
    boost::asio::awaitable<void> start();
    // Stops the probe loop and the browse and closes the mDNS engine (a short join of Avahi's
    // poll thread); a running scan or resolve finishes by itself (or at the service's finish).
    boost::asio::awaitable<void> stop();
    // One sweep of the local networks: {"scanned", "players"}, {"scanning": true, "players"} or
    // {"error", "players"}. The start-up scan logs why it did not sweep.
    boost::asio::awaitable<json> scan_subnet();
    // Reads the greeting at ws://host:port/ws and enters or updates that player; nullptr when no
    // player answered.
    boost::asio::awaitable<player_ptr> verify_and_upsert(std::string host, int port,
                                                         std::string source = "scan");

    // The browsed service type (`discovery.service_type`, "_http._tcp.local." when unset).
    std::string service_type();
    std::string id_from_instance(const std::string& full_name);
    // Tolerant readers of discovery settings (util::lenient_int / lenient_number at a path).
    std::int64_t int_cfg(std::string_view path, std::int64_t fallback);
    double float_cfg(std::string_view path, double fallback);
    // One of `addrs`: inside a local network first, one the registry knows at that port first.
    std::string pick_address(const std::vector<std::string>& addrs, int ws_port);
    // `discovery.scan_cidr` when valid, else the networks of the own addresses, the LAN address's
    // first (net::lan_ipv4: without a default route, an interface's); cached 60 s.
    std::vector<platform::net::ipv4_network> local_networks();
    // The discovery settings as the engine uses them, floored to workable values.
    std::chrono::seconds probe_interval();
    std::chrono::milliseconds scan_timeout();
    std::int64_t scan_concurrency();

    // Fields of the engine that the player API reads.
    double last_scan_at = 0.0;
    bool started = false;
    bool scanning_flag = false;
    bool scanning() const { return scanning_flag; }

    app::start_slot slot() const override { return app::start_slot::discovery; }
    void add_snapshot(app::snapshot& s) const override; // "players" and "selected_id"
    void on_start() override;                           // the deferred start task
    // Stops discovery (or, when the deferred start never reached it, waits for the cancelled
    // start task to end), then ends the resolves and scans still running and waits for them,
    // all within the limit.
    boost::asio::awaitable<void> on_finish() override;

    struct engine;
    engine& engine_state();
    app::context& ctx() { return ctx_; }

private:
    boost::asio::awaitable<void> deferred_start();
    boost::asio::awaitable<void> finish();

    app::context ctx_;
    options options_;
    player_registry registry_;
    std::unique_ptr<engine> engine_;
    async::task_set start_tasks_;
    async::task start_task_;
    bool start_reached_ = false; // the deferred start got as far as the discovery service
};

} // namespace qd::discovery
