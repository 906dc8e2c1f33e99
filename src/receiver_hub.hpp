#pragma once
// The one way in to both lyric receivers: it configures, starts and stops the serial receiver and
// the Bluetooth receiver in their fixed order, forwards the serial receiver's operations, loads
// the Bluetooth receiver on first use (a fixed record stands in where it cannot run) and answers
// whether either holds the screen. No state of its own beyond that load; any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "app/screen.hpp"
#include "serial_receiver.hpp"

namespace qd::receiver_hub {

using json = nlohmann::ordered_json;

// What the hub asks of the Bluetooth receiver.
class bluetooth_source {
public:
    virtual ~bluetooth_source() = default;
    // A copy of its record; any thread (the serial reader and the relay ask too).
    virtual json get_state() const = 0;
    virtual json get_logs() const = 0;
    // The rest runs on the loop. activate throws serial_receiver::session_refused while manual
    // lyrics hold the screen.
    virtual json activate() = 0;
    virtual json deactivate() = 0;
    virtual void evaluate() = 0;
    virtual void configure(const json& cfg) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Makes the Bluetooth receiver; throws with the reason when it cannot run here. It is given the
// serial receiver, whose evaluation it calls when its own ownership flips.
using bluetooth_loader =
    std::function<std::unique_ptr<bluetooth_source>(app::context, serial_receiver::receiver&)>;

// An operation that needs the Bluetooth receiver where it cannot run.
inline constexpr const char* BLUETOOTH_UNSUPPORTED = "本机不支持板载蓝牙接收";
class bluetooth_unavailable : public std::runtime_error {
public:
    bluetooth_unavailable() : std::runtime_error(BLUETOOTH_UNSUPPORTED) {}
};

// The record reported while the Bluetooth receiver cannot run.
json bluetooth_unavailable_state();

class hub : public app::component, public app::receivers_link {
public:
    // Without a loader the Bluetooth receiver counts as absent.
    explicit hub(app::context ctx, bluetooth_loader load_bluetooth = {},
                 serial_receiver::options serial = {});

    // The twelve mood words the receivers accept.
    static const std::vector<std::string>& valid_moods() { return serial_receiver::valid_moods(); }

    // A document that is not an object makes it load the configuration itself.
    void configure(const json& cfg);
    // The peer test, then the serial receiver, then the Bluetooth receiver.
    void start();
    // The serial receiver (waiting for its reader at most 2 s), then the Bluetooth receiver.
    void stop();

    // The serial receiver's operations.
    json get_state() const;
    json get_logs() const;
    json activate(); // throws serial_receiver::session_refused
    json set_mood(const json& mood);
    json request_disconnect();
    json list_devices() const;
    // Ends both receivers' sessions (Bluetooth first); the serial record afterwards.
    json end_sessions();

    // The Bluetooth receiver's operations; activate and deactivate throw bluetooth_unavailable
    // where it cannot run.
    json bluetooth_state() const;
    json bluetooth_logs() const;
    json bluetooth_activate();
    json bluetooth_deactivate();

    // Screen ownership for the other sources.
    bool receiver_active() const override;
    void deactivate() override { end_sessions(); }
    // The Bluetooth receiver first, so that the serial receiver sees its new flag.
    void evaluate() override;

    app::start_slot slot() const override { return app::start_slot::receivers; }
    void add_snapshot(app::snapshot& s) const override;
    void on_start() override; // configure with a fresh load, then start
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_stop() override;

    serial_receiver::receiver& serial() { return serial_; }

private:
    // The Bluetooth receiver, loaded on first use (once, whichever thread asks first); null
    // when it cannot run.
    bluetooth_source* bluetooth() const;

    app::context ctx_;
    serial_receiver::receiver serial_;
    bluetooth_loader load_bluetooth_;
    mutable std::once_flag bluetooth_once_;
    mutable std::unique_ptr<bluetooth_source> bluetooth_;
};

} // namespace qd::receiver_hub
