/*
 * Builds the component list one add at a time and wires related components together through the
 * references that earlier adds return. Each add constructs its component at once, so a provider's
 * line must stay above the lines that use it. Those references remain valid while the list grows,
 * because the application holds each component through its own unique_ptr.
 */
#include <assembly.hpp>

#include <bluetooth_receiver.hpp>
#include <broadcast.hpp>
#include <discovery.hpp>
#include <manual_lyrics.hpp>
#include <receiver_hub.hpp>
#include <remote_lyrics.hpp>
#include <routes/bluetooth.hpp>
#include <routes/config.hpp>
#include <routes/custom_videos.hpp>
#include <routes/debug_logs.hpp>
#include <routes/dirs.hpp>
#include <routes/display.hpp>
#include <routes/effect_state.hpp>
#include <routes/fonts.hpp>
#include <routes/host.hpp>
#include <routes/kiosk.hpp>
#include <routes/logo_config.hpp>
#include <routes/logos.hpp>
#include <routes/lyrics_manual.hpp>
#include <routes/monitor.hpp>
#include <routes/network_info.hpp>
#include <routes/players.hpp>
#include <routes/receiver.hpp>
#include <routes/remote.hpp>
#include <routes/videos.hpp>
#include <routes/ws_proxy.hpp>

namespace qd {

void assemble(app::application& app) {
    app.add<routes::config::component>();
    app.add<routes::debug_logs::component>();
    app.add<routes::dirs::component>();
    app.add<routes::videos::component>();
    app.add<routes::custom_videos::component>();
    app.add<routes::logo_config::component>();
    app.add<routes::fonts::component>();
    app.add<routes::logos::component>();
    auto& manual = app.add<manual_lyrics::driver>();
    app.add<routes::lyrics_manual::component>(manual);
    // The receiver and bluetooth route components are both given this same hub, so it has to be
    // added before either of them.
    auto& hub = app.add<receiver_hub::hub>(bluetooth_receiver::loader());
    app.add<routes::receiver::component>(hub);
    app.add<routes::bluetooth::component>(hub);
    app.add<routes::kiosk::component>();
    app.add<routes::display::component>();
    auto& relay = app.add<remote_lyrics::client>();
    app.add<routes::remote::component>(relay);
    // Passed to the proxy and the players routes further down, which therefore share one discovery
    // service.
    auto& players = app.add<discovery::discovery_service>();
    app.add<broadcast::advertiser>();
    app.add<routes::ws_proxy::component>(players);
    app.add<routes::players::component>(players);
    app.add<routes::monitor::component>(app.snapshot_filler());
    app.add<routes::effect_state::component>();
    app.add<routes::network_info::component>();
    app.add<routes::host::component>(); // host routes, then the front-end at "/"
}

} // namespace qd
