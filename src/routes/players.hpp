#pragma once
// The player HTTP API: list the players and the state of discovery, run a subnet scan, select a
// player by id or by a verified address, clear the selection. Handlers run on the event loop;
// the selection lives in the configuration file.

#include <optional>
#include <string>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::discovery {
class discovery_service;
struct player_info;
} // namespace qd::discovery

namespace qd::routes::players {

class component : public app::component {
public:
    component(app::context ctx, discovery::discovery_service& discovery)
        : ctx_(ctx), discovery_(discovery) {}
    void add_routes(http::router& r) override;

private:
    boost::asio::awaitable<http::response> list_players();
    boost::asio::awaitable<http::response> scan_players();
    boost::asio::awaitable<http::response> connect_player(http::request req);
    boost::asio::awaitable<http::response> connect_player_by_address(http::request req);
    boost::asio::awaitable<http::response> disconnect_player();
    // Writes the selection, then announces it: "config_changed", "upstream_retarget",
    // "players_changed", in that order.
    void select(const discovery::player_info& p, const char* log_format);

    app::context ctx_;
    discovery::discovery_service& discovery_;
};

namespace detail {

// Where a connect-by-address request points: the trimmed host and the port.
struct address {
    std::string host;
    long long port = 0;
};

// The address rules: throws http_error 400 for an empty host, a scheme or a path, a host that is
// no IPv4 address, DNS name or bracketed IPv6 literal, or a port outside 1..65535.
address parse_address(const std::string& host, std::optional<long long> ws_port);

} // namespace detail

} // namespace qd::routes::players
