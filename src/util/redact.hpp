#pragma once
// Texts made fit to show or log: the password of a URL taken out, control characters escaped.
// Pure functions, any thread.

#include <string>
#include <string_view>

namespace qd::util {

// The mark that stands where a password was.
inline constexpr std::string_view HIDDEN_PASSWORD = "***";

// A configured URL as it may be shown: the password of its user information replaced by "***"
// ("ws://user:***@host/"); everything else, the user name included, as it was. The authority
// runs from after "://" (or from the start when there is none) to the first "/", "?" or "#";
// its last "@" ends the user information. A URL without a password comes back unchanged.
std::string url_without_password(std::string_view url);

// Every URL inside a free text (a log line, an error message) with its password replaced the
// same way; there the authority also ends at the first character that no authority holds
// (blanks, quotes, brackets of other scripts).
std::string mask_url_passwords(std::string_view text);

// Control characters written as escapes, so that a value from outside cannot start a new log
// line or steer a terminal: "\n", "\r", "\t", "\x1b" for the other C0 controls and DEL, and
// "\u009b" for the C1 controls (U+0080 to U+009F). Every other byte, valid UTF-8 or not, stays.
std::string escape_controls(std::string_view text);

// True when escape_controls or mask_url_passwords would change the text (a quick scan).
bool needs_log_cleaning(std::string_view text);

} // namespace qd::util
