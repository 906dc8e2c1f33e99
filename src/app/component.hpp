#pragma once
// What a subsystem is to the application: a component that brings, in one place of its own, its
// routes, its fields of the monitor snapshot, its reaction to a configuration change, its start
// and its stop. Every hook runs on the event loop's thread; a component overrides what it has.

#include <array>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <http/router.hpp>

namespace qd::app {

using json = nlohmann::ordered_json;

// Where a component's start falls in the service's start-up. Shut-down walks the same order
// backwards, configuration changes forwards; components of one slot keep their list order.
enum class start_slot : int {
    advertiser = 10,       // the settings-page advertiser (its start task)
    config_watcher = 20,   // the host's configuration watcher
    discovery = 30,        // player discovery (its deferred start task)
    upstream_watcher = 40, // the proxy's upstream watcher
    receivers = 50,        // the receiver hub: serial, then Bluetooth
    display = 60,          // display control: the configured screen mode
    relay = 70,            // the relay client
    any = 100,             // no place of its own: after the others at start, before them at stop
};

// The keys of the monitor's snapshot, in their fixed order. Each key is set by the component
// that owns its record.
inline constexpr std::array<std::string_view, 13> SNAPSHOT_KEYS = {
    "kind",           "ws_status",     "recent",      "config_revision", "players",
    "selected_id",    "manual_lyrics", "receiver",    "receiver_logs",   "bluetooth_receiver",
    "bluetooth_logs", "remote",        "effect_state"};

class snapshot {
public:
    snapshot(); // every key present, in order, null until set
    // A key outside SNAPSHOT_KEYS throws std::logic_error: a new key joins that list first.
    void set(std::string_view key, json value);
    const json& value() const { return doc_; }
    json release() && { return std::move(doc_); }

private:
    json doc_;
};
using snapshot_source = std::function<void(snapshot&)>;

class component {
public:
    virtual ~component() = default;

    virtual start_slot slot() const { return start_slot::any; }
    // Its route group (full paths). Called once, in list order, before start.
    virtual void add_routes(http::router& routes) {}
    // Its fields of the monitor snapshot: copies, made without waiting.
    virtual void add_snapshot(snapshot& s) const {}
    // Start-up, in start order, before the server listens: returns at once (long work goes into
    // a task of context::tasks). An exception fails the start (exit status 3).
    virtual void on_start() {}
    // A configuration change, in start order; the next component waits for this one. `cfg` is
    // the event's document, or an empty object when it carried none.
    virtual boost::asio::awaitable<void> on_config(json cfg) { co_return; }
    // Shut-down, first half, in reverse start order, before the background tasks are cancelled.
    virtual boost::asio::awaitable<void> on_stop() { co_return; }
    // Shut-down, second half, in reverse start order, after the background tasks were cancelled.
    // A wait here bounds itself (async::wait_at_most).
    virtual boost::asio::awaitable<void> on_finish() { co_return; }
};

} // namespace qd::app
