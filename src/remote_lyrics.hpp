#pragma once
// The client of the cloud relay: its state record, guarded by a re-entrant lock because the
// loop and handlers on worker threads both read it; configuration, start and stop run on the
// event loop. The pairing secret never enters the record.

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

// A copy of the relay client's state record.
json get_state();

// Takes the `remote` section of a configuration document; a value that is not an object makes
// it load the configuration itself.
void configure(const json& cfg);
void start(boost::asio::io_context& loop);
// Returns at once; the relay's task ends on its own.
void stop();

} // namespace qd::remote_lyrics
