#include <remote_lyrics_pairing.hpp>

#include <string>
#include <vector>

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

namespace {

// The forms a secret takes in a text: as it is, and percent-encoded as a URL carries it, whose
// "%XX" triplets match in either case of hex digits (the relay's own encoder may differ from
// ours).
class secret_forms {
public:
    explicit secret_forms(std::string_view secret)
        : plain_(secret), encoded_(boost::urls::encode(secret, boost::urls::unreserved_chars)),
          folded_(encoded_.size(), false) {
        for (std::size_t i = 0; i < encoded_.size(); ++i)
            if (encoded_[i] == '%') {
                folded_[i + 1] = folded_[i + 2] = true;
                i += 2;
            }
    }

    // The length of the form that `text` ends with; 0 when it ends with none.
    std::size_t ending(std::string_view text) const {
        if (text.ends_with(plain_))
            return plain_.size();
        if (encoded_ == plain_ || text.size() < encoded_.size())
            return 0;
        const std::string_view tail = text.substr(text.size() - encoded_.size());
        for (std::size_t i = encoded_.size(); i-- > 0;) {
            const char a = tail[i], b = encoded_[i];
            if (a != b && !(folded_[i] && lower(a) == lower(b)))
                return 0;
        }
        return encoded_.size();
    }

    // The text without any form of the secret. Taken out as the text is read, so that what is
    // left on both sides of a removal cannot join into the secret again.
    std::string remove_from(std::string_view text) const {
        if (plain_.empty())
            return std::string(text);
        std::string out;
        out.reserve(text.size());
        const char plain_last = plain_.back(), encoded_last = lower(encoded_.back());
        for (const char c : text) {
            out += c;
            if (c == plain_last || lower(c) == encoded_last)
                out.resize(out.size() - ending(out));
        }
        return out;
    }

private:
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

    std::string_view plain_;
    std::string encoded_;
    std::vector<bool> folded_; // the hex digits of the encoded form's triplets
};

// Removes the secret from every text of a value, member names included.
struct secret_remover {
    secret_forms forms;

    bool text(std::string& t) const {
        std::string out = forms.remove_from(t);
        if (out.size() == t.size())
            return false;
        t = std::move(out);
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

std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    return secret_forms(secret).remove_from(text);
}

bool remove_secret(json& value, std::string_view secret) {
    if (secret.empty())
        return false;
    const secret_remover r{secret_forms(secret)};
    return r.value(value);
}

} // namespace qd::remote_lyrics
