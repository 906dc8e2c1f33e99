#pragma once
// WebSocket "/api/monitor": a snapshot of every record the pages show, then every event of the
// bus. Runs on the event loop, one task per page; each page has its own bounded bus queue, so a
// page that does not keep up loses its oldest events and holds up nobody else.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "events.hpp"
#include "http/router.hpp"

namespace qd::routes::monitor {

using json = http::json;

class component : public app::component {
public:
    // `fill` asks every component for its fields of the snapshot.
    component(app::context ctx, app::snapshot_source fill) : ctx_(ctx), fill_(std::move(fill)) {}

    void add_routes(http::router& r) override;
    // The bus's fields of the snapshot: "kind", "ws_status", "recent", "config_revision".
    void add_snapshot(app::snapshot& s) const override;

    // One page's connection: snapshot, then the events until the page or the service goes away.
    boost::asio::awaitable<void> serve(std::shared_ptr<http::websocket> ws);
    // The snapshot as a page receives it (built without waiting on anything).
    json snapshot() const;

private:
    // Every page gets the same text for the same event: it is made once, by the first page to
    // send it, instead of once per page (the loop thread only).
    const std::string& shared_page_text(const events::event_ptr& event);

    app::context ctx_;
    app::snapshot_source fill_;
    events::event_ptr last_event_;
    std::string last_text_;
};

// The form of an event that may leave the service: a "config_changed" event loses
// config.remote.secret. The event itself is never changed: other subscribers share it.
json page_copy(const json& event);

} // namespace qd::routes::monitor
