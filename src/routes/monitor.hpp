#pragma once
// WebSocket "/api/monitor": a snapshot of every record the pages show, then every event of the
// bus. Runs on the event loop, one task per page; each page has its own bounded bus queue, so a
// page that does not keep up loses its oldest events and holds up nobody else.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace qd::routes::monitor {

using json = http::json;

http::router router();

// One page's connection: snapshot, then the events until the page or the service goes away.
boost::asio::awaitable<void> serve(std::shared_ptr<http::websocket> ws, http::request req);

// The snapshot as a page receives it (built without waiting on anything).
json snapshot();

// The form of an event that may leave the service: a "config_changed" event loses
// config.remote.secret. The event itself is never changed: other subscribers share it.
json page_copy(const json& event);

} // namespace qd::routes::monitor
