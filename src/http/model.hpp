#pragma once
// Request models: read a JSON body field by field and refuse what does not fit with 422 and
// the list {"detail": [{"loc": [...], "msg": "...", "type": "..."}]}.

#include <cstdint>
#include <optional>
#include <string>

#include <http/types.hpp>

namespace qd::http {

// Lenient boolean reading of request models: true/false, 0/1 and the usual words.
std::optional<bool> read_bool(const json& value);

class model_reader {
public:
    // Parses the body; a missing body, bad JSON or a non-object is recorded as an error.
    explicit model_reader(const request& req);

    bool ok() const { return errors_.empty(); }
    const json& body() const { return body_; } // the parsed object (null when unusable)

    // Required fields: record "missing" or a type error and return a neutral value.
    std::string req_string(const std::string& name);
    json req_any(const std::string& name);  // any JSON value, null included
    bool req_bool(const std::string& name); // read as read_bool reads it
    json req_object(const std::string& name);
    // Optional fields with a default; null counts as a type error unless nullable.
    std::string opt_string(const std::string& name, std::string fallback);
    std::optional<std::string> opt_nullable_string(const std::string& name);
    bool opt_bool(const std::string& name, bool fallback);
    std::optional<std::int64_t> opt_nullable_int(const std::string& name);
    std::int64_t opt_int(const std::string& name, std::int64_t fallback);
    std::optional<json> opt_any(const std::string& name);

    // Throws http_error 422 with every recorded error, when any.
    void finish() const;

private:
    void add_error(json loc, std::string msg, std::string type);
    const json* field(const std::string& name) const;

    json body_;
    bool usable_ = false;
    json errors_ = json::array();
};

} // namespace qd::http
