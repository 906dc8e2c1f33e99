// The proxy's reading of frames in both directions: any frame gives one "message" event that the
// monitor can send, and a play state only when the frame set one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <http/types.hpp>
#include <routes/ws_proxy_frames.hpp>

namespace ws_proxy = qd::routes::ws_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool binary = (data[0] & 1) != 0;
    const char* direction =
        (data[0] & 2) ? ws_proxy::BROWSER_TO_UPSTREAM : ws_proxy::UPSTREAM_TO_BROWSER;
    std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto r = ws_proxy::inspect_frame(direction, frame, binary);
    if (!r.event.is_object() || r.event.value("kind", "") != "message")
        std::abort();
    if (r.play_state && (binary || r.play_state->empty()))
        std::abort();
    (void)qd::http::dump_json(r.event);
    return 0;
}
