#pragma once
// The relay client's pairing rules: typed codes, the role rule, the relay's addresses and the
// screen URL, the pairing replies, and keeping the secret out of texts. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

// A typed pairing code: six digit characters once the white space around them is gone, any
// script's digits (full-width, circled, ...) given as the ASCII digits of their values, so the
// relay can match them. nullopt for anything else.
std::optional<std::string> read_pairing_code(std::string_view typed);

// "viewer" only for exactly that text; every other value, or none, is "owner".
std::string role_of(const json* v);

// The relay's HTTP base: the configured URL when it is a set text, else the default; every
// trailing "/" removed.
std::string server_base(const json* configured, std::string_view default_url);
// The WebSocket base: "https://" becomes "wss://", "http://" becomes "ws://" (exact case);
// anything else stays as it is.
std::string ws_base(std::string_view server_base);
// The screen's WebSocket URL: code, and the secret for an owner, percent-encoded in the query.
std::string screen_url(std::string_view ws_base, std::string_view code,
                       std::optional<std::string_view> secret);

struct pairing {
    std::string code;
    std::string secret;
};
// A claim or refresh answer body: the pair, or why it cannot be used.
std::variant<pairing, std::string> read_pairing_reply(std::string_view body);

// A text with every occurrence of the secret, plain or percent-encoded, taken out, for errors
// and log lines.
std::string without_secret(std::string text, std::string_view secret);
// The same for every text of a JSON value, member names included; true when one changed.
bool remove_secret(json& value, std::string_view secret);

} // namespace qd::remote_lyrics
