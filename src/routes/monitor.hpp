#pragma once
// WebSocket "/api/monitor": a snapshot of every record the pages show, then every event of the
// bus. Runs on the event loop, one task per page; each page has its own bounded bus queue, so a
// page that does not keep up loses its oldest events and holds up nobody else. An event is
// written out once and its text shared by every page that sends it, so a page holds pointers
// (its queue, its one send in progress) rather than copies of what was published.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <events.hpp>
#include <http/router.hpp>

namespace qd::routes::monitor {

using json = http::json;

// The largest message a page may send; the monitor reads pages only to see them leave.
inline constexpr std::size_t MAX_PAGE_MESSAGE = 4 * 1024;

class component : public app::component {
public:
    // `fill` asks every component for its fields of the snapshot.
    component(app::context ctx, app::snapshot_source fill) : ctx_(ctx), fill_(std::move(fill)) {}

    void add_routes(http::router& r) override;
    // The bus's fields of the snapshot: "kind", "ws_status", "recent", "config_revision". The
    // recent events are left out here (an empty list): the snapshot message carries their shared
    // page texts instead of a copy of each event per page.
    void add_snapshot(app::snapshot& s) const override;

    // One page's connection: snapshot, then the events until the page or the service goes away.
    boost::asio::awaitable<void> serve(std::shared_ptr<http::websocket> ws);
    // The snapshot as a page receives it, built without waiting on anything: its own fields as
    // text, the recent events as the texts every page shares.
    http::ws_message snapshot_message();

    // The text that pages receive for an event (page_copy written out), made once and shared by
    // every page and snapshot that sends it for as long as the event lives on the bus. Loop thread.
    static std::shared_ptr<const std::string> page_text(const events::event_ptr& event);

private:
    app::context ctx_;
    app::snapshot_source fill_;
};

// The form of an event that may leave the service: a "config_changed" event loses
// config.remote.secret. The event itself is never changed: other subscribers share it.
json page_copy(const json& event);

} // namespace qd::routes::monitor
