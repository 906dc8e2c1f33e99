#pragma once
// The front of both lyric receivers, serial and Bluetooth: their state records and log rings,
// their configuration and their start and stop. The serial record is shared with the serial
// reader thread and guarded by a re-entrant lock; the Bluetooth record lives on the event loop.

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace qd::receiver_hub {

using json = nlohmann::ordered_json;

// A copy of the serial receiver's state record.
json get_state();
// The serial receiver's log entries, oldest first, at most 300.
json get_logs();
// A copy of the Bluetooth receiver's state record.
json bluetooth_state();
// The Bluetooth receiver's log entries, oldest first, at most 300.
json bluetooth_logs();

// The record reported when the Bluetooth receiver cannot run on this computer.
json bluetooth_unavailable_state();

// Takes the receivers' settings from a configuration document; a value that is not an object
// makes it load the configuration itself.
void configure(const json& cfg);
void start(boost::asio::io_context& loop);
void stop();

} // namespace qd::receiver_hub
