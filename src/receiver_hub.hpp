#pragma once
// The front of both lyric receivers, serial and Bluetooth: their state records and log rings,
// their configuration, their start and stop, and their part of screen ownership. The serial
// record is shared with the serial reader thread and guarded by a re-entrant lock; the Bluetooth
// record lives on the event loop.

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "app/screen.hpp"

namespace qd::receiver_hub {

using json = nlohmann::ordered_json;

inline constexpr std::size_t LOG_RING_SIZE = 300;

// The records at start.
json initial_serial_state();
json initial_bluetooth_state();
// The record reported when the Bluetooth receiver cannot run on this computer.
json bluetooth_unavailable_state();

class hub : public app::component, public app::receivers_link {
public:
    explicit hub(app::context ctx);

    // A copy of the serial receiver's state record.
    json get_state() const;
    // The serial receiver's log entries, oldest first, at most 300.
    json get_logs() const;
    // A copy of the Bluetooth receiver's state record.
    json bluetooth_state() const;
    // The Bluetooth receiver's log entries, oldest first, at most 300.
    json bluetooth_logs() const;

    // Takes the receivers' settings from a configuration document; a value that is not an
    // object makes it load the configuration itself.
    void configure(const json& cfg);
    void start();
    void stop();

    // Screen ownership (nobody holds a session yet).
    bool receiver_active() const override;
    void deactivate() override;
    void evaluate() override;

    app::start_slot slot() const override { return app::start_slot::receivers; }
    void add_snapshot(app::snapshot& s) const override;
    void on_start() override; // configure with a fresh load, then start
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_stop() override;

private:
    app::context ctx_;
    mutable std::recursive_mutex serial_mu_; // the serial record and ring
    json serial_state_ = initial_serial_state();
    std::deque<json> serial_logs_;
    json bluetooth_state_ = initial_bluetooth_state();
    std::deque<json> bluetooth_logs_;
};

} // namespace qd::receiver_hub
