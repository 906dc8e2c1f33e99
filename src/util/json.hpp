#pragma once
// Reading JSON that comes from outside the process (request bodies, frames, greetings, files,
// lines from devices and answers of online services). Any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qd::util {

// Deeper nesting than this is refused before parsing: a document nested tens of thousands deep
// would otherwise exhaust the stack while it is built, copied or written out.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings not counted);
// stops counting once past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// Parses outside JSON: a discarded value (is_discarded()) when the text is not JSON or is nested
// deeper than MAX_JSON_DEPTH; never throws for bad input.
nlohmann::ordered_json parse_json(std::string_view text);
// The same; when the text is refused, `error` receives the parser's description of the fault.
nlohmann::ordered_json parse_json(std::string_view text, std::string& error);

} // namespace qd::util
