// A player's greeting, the first message of whatever answers on a scanned address: any bytes are
// read or refused without a crash, as a text frame and as a binary one (UTF-8, UTF-16 or UTF-32),
// and only a greeting that names the player's service type is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <discovery.hpp>
#include <util/json.hpp>

namespace discovery = qd::discovery;

namespace {

// Escapes could spell the service type, so a text with one proves nothing.
bool may_name_service(std::string_view text) {
    return text.find(discovery::PLAYER_SERVICE_TYPE) != std::string_view::npos ||
           text.find('\\') != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (discovery::parse_greeting(bytes) && !may_name_service(bytes))
        std::abort(); // a text frame taken without naming the service type
    auto decoded = qd::util::json_bytes_to_utf8(bytes);
    if (discovery::parse_greeting(bytes, true) && (!decoded || !may_name_service(*decoded)))
        std::abort(); // a binary frame taken that does not decode to a greeting
    return 0;
}
