#include <remote_lyrics_pairing.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::remote_lyrics {

std::optional<std::string> read_pairing_code(std::string_view typed) {
    const std::string text = util::trim(typed);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::string out;
    std::int32_t i = 0;
    while (i < len) {
        UChar32 cp = 0;
        U8_NEXT(bytes, i, len, cp);
        if (cp < 0)
            return std::nullopt;
        const auto type = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE);
        if (type != U_NT_DECIMAL && type != U_NT_DIGIT)
            return std::nullopt;
        const double value = u_getNumericValue(cp);
        if (value < 0 || value > 9 || value != static_cast<int>(value))
            return std::nullopt;
        out += static_cast<char>('0' + static_cast<int>(value));
        if (out.size() > 6)
            return std::nullopt;
    }
    if (out.size() != 6)
        return std::nullopt;
    return out;
}

std::string role_of(const json* v) {
    return v && v->is_string() && v->get_ref<const std::string&>() == "viewer" ? "viewer" : "owner";
}

std::string server_base(const json* configured, std::string_view default_url) {
    std::string base = util::text_or(configured, std::string(default_url));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string ws_base(std::string_view base) {
    if (base.starts_with("https://"))
        return "wss://" + std::string(base.substr(8));
    if (base.starts_with("http://"))
        return "ws://" + std::string(base.substr(7));
    return std::string(base);
}

std::string screen_url(std::string_view ws_base, std::string_view code,
                       std::optional<std::string_view> secret) {
    auto encode = [](std::string_view s) {
        return boost::urls::encode(s, boost::urls::unreserved_chars);
    };
    std::string url = std::string(ws_base) + "/remoteservice/ws/screen?code=" + encode(code);
    if (secret)
        url += "&secret=" + encode(*secret);
    return url;
}

std::variant<pairing, std::string> read_pairing_reply(std::string_view body) {
    const json reply = util::parse_json(body);
    if (reply.is_discarded())
        return std::string("应答不是 JSON");
    if (!reply.is_object())
        return std::string("应答不是 JSON 对象");
    pairing p;
    for (const char* key : {"code", "secret"}) {
        auto it = reply.find(key);
        // A member stands as its text (a number as its digits); one that says nothing is missing.
        std::string text = it != reply.end() && (it->is_string() || it->is_number())
                               ? util::plain_text(*it)
                               : std::string();
        if (text.empty())
            return std::string("应答缺少 ") + key;
        (std::string_view(key) == "code" ? p.code : p.secret) = std::move(text);
    }
    return p;
}

std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    // A URL in a failure's text carries the secret percent-encoded.
    const std::string encoded = boost::urls::encode(secret, boost::urls::unreserved_chars);
    for (std::string_view form : {secret, std::string_view(encoded)})
        for (std::size_t pos = 0; (pos = text.find(form, pos)) != std::string::npos;)
            text.erase(pos, form.size());
    return text;
}

namespace {

// Removes the secret, plain and percent-encoded, from every text of a value.
struct secret_remover {
    std::string_view plain;
    std::string encoded;

    bool text(std::string& t) const {
        if (t.find(plain) == std::string::npos && t.find(encoded) == std::string::npos)
            return false;
        t = without_secret(std::move(t), plain);
        return true;
    }

    bool value(json& v) const {
        if (v.is_string())
            return text(v.get_ref<std::string&>());
        bool changed = false;
        if (v.is_array())
            for (auto& e : v)
                changed |= value(e);
        if (!v.is_object())
            return changed;
        for (auto& [key, e] : v.items())
            changed |= value(e);
        bool renamed = false;
        for (const auto& [key, e] : v.items()) {
            std::string k = key;
            renamed = renamed || text(k);
        }
        if (!renamed)
            return changed;
        json out = json::object();
        for (auto& [key, e] : v.items()) {
            std::string k = key;
            text(k);
            out[k] = std::move(e);
        }
        v = std::move(out);
        return true;
    }
};

} // namespace

bool remove_secret(json& value, std::string_view secret) {
    if (secret.empty())
        return false;
    const secret_remover r{secret, boost::urls::encode(secret, boost::urls::unreserved_chars)};
    return r.value(value);
}

} // namespace qd::remote_lyrics
