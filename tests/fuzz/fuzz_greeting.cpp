// A player's greeting, the first message of whatever answers on a scanned address: any text is
// read or refused without a crash, and only a greeting that names the player's service type is
// taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery.hpp"

namespace discovery = qd::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto g = discovery::parse_greeting(text);
    if (g && text.find(discovery::PLAYER_SERVICE_TYPE) == std::string_view::npos &&
        text.find('\\') == std::string_view::npos)
        std::abort(); // taken without naming the service type (escapes could spell it)
    return 0;
}
