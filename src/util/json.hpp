#pragma once
// Reading JSON that comes from outside the process (request bodies, frames, greetings, files,
// lines from devices and answers of online services). Any thread.

#include <cstddef>
#include <optional>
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

// The member `key` of an object; nullptr when `v` is no object or has no such member.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& v, std::string_view key);

// Parses outside JSON: a discarded value (is_discarded()) when the text is not JSON or is nested
// deeper than MAX_JSON_DEPTH; never throws for bad input.
nlohmann::ordered_json parse_json(std::string_view text);
// The same; when the text is refused, `error` receives the parser's description of the fault.
nlohmann::ordered_json parse_json(std::string_view text, std::string& error);

// A node that holds JSON text written out as it stands wherever the value is serialised
// (http::dump_json splices it): a message forwarded unchanged, or a number whose digits a
// double would lose. The caller vouches that the text is valid JSON.
nlohmann::ordered_json raw_json(std::string_view text);
// The text of a raw node; nullopt for every other value.
std::optional<std::string_view> raw_text(const nlohmann::ordered_json& v);
// A raw node that holds an integer literal (every such node parse_json_exact makes).
bool is_big_integer(const nlohmann::ordered_json& v);

// Parses outside JSON like parse_json, losing nothing that a peer's numbers say: an integer
// literal beyond the 64-bit range becomes a raw node with its exact digits instead of a rounded
// double. A literal beyond the double range (over about 309 digits) is not JSON, nor here is a
// leading byte-order mark.
nlohmann::ordered_json parse_json_exact(std::string_view text);

// A JSON text that came as bytes (a binary frame), turned into UTF-8: UTF-8, UTF-16 or UTF-32
// in either byte order, told apart as JSON allows, by a byte-order mark or else by the pattern of
// zero bytes among the first four (JSON text starts with two ASCII characters, or with one when
// it is a single digit). A mark is dropped. nullopt when the bytes do not decode in the encoding
// so found (a lone surrogate, a cut unit, a code point past U+10FFFF, ill-formed UTF-8).
std::optional<std::string> json_bytes_to_utf8(std::string_view bytes);

} // namespace qd::util
