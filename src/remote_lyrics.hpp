#pragma once
// The client of the cloud relay: its state record, guarded by a re-entrant lock because the loop
// and handlers on worker threads both read it; configuration, start and stop run on the event
// loop. The pairing secret never enters the record.

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "app/screen.hpp"

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

json initial_state();

class client : public app::component, public app::relay_link {
public:
    explicit client(app::context ctx);

    // A copy of the relay client's state record.
    json get_state() const;
    // Takes the `remote` section of a configuration document; a value that is not an object
    // makes it load the configuration itself.
    void configure(const json& cfg);
    void start();
    // Returns at once; the relay's task ends on its own.
    void stop();

    // Screen ownership (the relay never holds the screen yet).
    void evaluate() override;

    app::start_slot slot() const override { return app::start_slot::relay; }
    void add_snapshot(app::snapshot& s) const override;
    void on_start() override; // configure with a fresh load, then start
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_stop() override;

private:
    app::context ctx_;
    mutable std::recursive_mutex mu_;
    json state_ = initial_state();
};

} // namespace qd::remote_lyrics
