#pragma once
// The one way in to both lyric receivers: it configures, starts and stops the serial receiver and
// the Bluetooth receiver in their fixed order, forwards the serial receiver's operations, loads
// the Bluetooth receiver on first use (a fixed record stands in where it cannot run) and answers
// whether either holds the screen. No state of its own beyond that load; loop thread only.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <serial_receiver.hpp>

namespace qd::receiver_hub {

using json = nlohmann::ordered_json;
using serial_receiver::outcome;
using serial_receiver::refusal;

// What the hub asks of the Bluetooth receiver (which takes its seat at the screen itself).
class bluetooth_source {
public:
    virtual ~bluetooth_source() = default;
    // A copy of its record.
    virtual json get_state() const = 0;
    virtual json get_logs() const = 0;
    // Refused while manual lyrics hold the screen.
    virtual outcome activate() = 0;
    virtual json deactivate() = 0;
    virtual void configure(const json& cfg) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The Bluetooth receiver, or the reason it cannot run here.
using bluetooth_load = boost::system::result<std::unique_ptr<bluetooth_source>, std::string>;
using bluetooth_loader = std::function<bluetooth_load(app::context)>;

// An operation that needs the Bluetooth receiver where it cannot run.
using serial_receiver::BLUETOOTH_UNSUPPORTED;

// The record reported while the Bluetooth receiver cannot run.
json bluetooth_unavailable_state();

class hub : public app::component {
public:
    // Without a loader the Bluetooth receiver counts as absent.
    explicit hub(app::context ctx, bluetooth_loader load_bluetooth = {},
                 serial_receiver::options serial = {});

    // The twelve mood words the receivers accept.
    static const std::vector<std::string>& valid_moods() { return serial_receiver::valid_moods(); }

    // A document that is not an object makes it load the configuration itself.
    void configure(const json& cfg);
    // The serial receiver, then the Bluetooth receiver.
    void start();
    // The serial receiver (waiting for its reader at most 2 s), then the Bluetooth receiver.
    boost::asio::awaitable<void> stop();

    // The serial receiver's operations.
    json get_state() const;
    json get_logs() const;
    outcome activate(); // refused while manual lyrics hold the screen
    json set_mood(const json& mood);
    json request_disconnect();
    // Reads sysfs: a worker's job. Any thread.
    json list_devices() const;
    // Ends both receivers' sessions (Bluetooth first) and decides on the screen again; the serial
    // record afterwards.
    json end_sessions();

    // The Bluetooth receiver's operations; activate and deactivate are refused where it cannot
    // run.
    json bluetooth_state() const;
    json bluetooth_logs() const;
    outcome bluetooth_activate();
    outcome bluetooth_deactivate();

    // Whether either receiver holds the screen, as their records say.
    bool receiver_active() const;
    // Decides on the screen again.
    void evaluate();

    app::start_slot slot() const override { return app::start_slot::receivers; }
    void add_snapshot(app::snapshot& s) const override;
    void on_start() override; // configure with a fresh load, then start
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_stop() override;

    serial_receiver::receiver& serial() { return serial_; }

private:
    // The Bluetooth receiver, loaded on first use (once); null when it cannot run.
    bluetooth_source* bluetooth() const;

    app::context ctx_;
    serial_receiver::receiver serial_;
    bluetooth_loader load_bluetooth_;
    mutable bool bluetooth_tried_ = false;
    mutable std::unique_ptr<bluetooth_source> bluetooth_;
};

} // namespace qd::receiver_hub
