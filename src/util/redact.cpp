/*
 * Rewrites text for display by copying it into a new string, with URL passwords masked and control
 * characters spelled out. Both URL functions find where an authority begins and ends and leave the
 * masking to append_authority. needs_log_cleaning builds no string; it looks for the byte patterns
 * the rewriting functions act on, so a change to those patterns must be made in both places.
 */
#include <util/redact.hpp>

#include <cstdio>

namespace qd::util {

namespace {

bool is_authority_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::string_view("-._~!$&'()*+,;=:@%[]").find(c) != std::string_view::npos;
}

// Appends the authority text[begin, end) with the password of its user information hidden.
void append_authority(std::string& out, std::string_view text, std::size_t begin, std::size_t end) {
    const std::string_view authority = text.substr(begin, end - begin);
    // Searching from the back hides a password that itself holds an "@": "u:a@b@host" becomes
    // "u:***@host".
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : authority.find(':');
    // Nothing is hidden in "host:80" (no "@"), "u@host:80" (the colon belongs to the port) or
    // "u:@host" (empty password).
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at ||
        colon + 1 == at) {
        out += authority;
        return;
    }
    out += authority.substr(0, colon + 1);
    out += HIDDEN_PASSWORD;
    out += authority.substr(at);
}

} // namespace

std::string url_without_password(std::string_view url) {
    const std::size_t sep = url.find("://");
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos)
        end = url.size();
    std::string out(url.substr(0, begin));
    append_authority(out, url, begin, end);
    out += url.substr(end);
    return out;
}

std::string mask_url_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // The search resumes at the end of the last authority, which lies past its "://", so each
    // round moves forward.
    for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
         sep = text.find("://", done)) {
        const std::size_t begin = sep + 3;
        std::size_t end = begin;
        while (end < text.size() && is_authority_char(text[end]))
            ++end;
        out += text.substr(done, begin - done);
        append_authority(out, text, begin, end);
        done = end;
    }
    out += text.substr(done);
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            // U+0080 to U+009F are encoded as 0xc2 and a second byte equal to the code point, so
            // that byte is printed as it is and then skipped.
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool needs_log_cleaning(std::string_view text) {
    const std::size_t last_at = text.rfind('@');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
        if (c == ':' && last_at != std::string_view::npos && last_at > i &&
            text.substr(i, 3) == "://")
            return true;
    }
    return false;
}

} // namespace qd::util
