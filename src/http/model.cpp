#include <http/model.hpp>

#include <algorithm>

#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::http {

// Lenient on purpose of type: true, 1, 1.0 and "Yes" all read as true, while 2, 0.5, null, arrays
// and objects give nullopt.
std::optional<bool> read_bool(const json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // An unsigned number too large for the signed type turns negative here, so it cannot pass
        // for 0 or 1.
        auto n = value.get<std::int64_t>();
        if (n == 0 || n == 1)
            return n == 1;
        return std::nullopt;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (d == 0.0 || d == 1.0)
            return d == 1.0;
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string s = util::lower_ascii(value.get_ref<const std::string&>());
        static const char* yes[] = {"1", "on", "t", "true", "y", "yes"};
        static const char* no[] = {"0", "off", "f", "false", "n", "no"};
        for (const char* w : yes)
            if (s == w)
                return true;
        for (const char* w : no)
            if (s == w)
                return false;
    }
    return std::nullopt;
}

// Each early return leaves one error about the body as a whole; usable_ is set only once the body
// is known to be an object.
model_reader::model_reader(const request& req) {
    if (req.body.empty()) {
        add_error(json::array({"body"}), "Field required", "missing");
        return;
    }
    body_ = util::parse_json(req.body);
    if (body_.is_discarded()) {
        // Replaces the parser's discarded marker with a plain null, so body_ holds an ordinary
        // value.
        body_ = nullptr;
        add_error(json::array({"body", 0}), "JSON decode error", "json_invalid");
        return;
    }
    if (!body_.is_object()) {
        add_error(json::array({"body"}), "Input should be a valid dictionary or object",
                  "model_attributes_type");
        return;
    }
    usable_ = true;
}

// loc is the path to the fault, such as ["body", "name"] for a field.
void model_reader::add_error(json loc, std::string msg, std::string type) {
    errors_.push_back(
        json{{"loc", std::move(loc)}, {"msg", std::move(msg)}, {"type", std::move(type)}});
}

// A null pointer means the field is absent or the body unusable; a field holding JSON null still
// gives a pointer. It points into body_, so it must not outlive the reader.
const json* model_reader::field(const std::string& name) const {
    if (!usable_)
        return nullptr;
    auto it = body_.find(name);
    return it == body_.end() ? nullptr : &*it;
}

namespace {
json loc_of(const std::string& name) {
    return json::array({"body", name});
}
} // namespace

std::string model_reader::req_string(const std::string& name) {
    // With an unusable body the constructor has already recorded the cause; without this check
    // each required field would add its own "Field required".
    if (!usable_)
        return {};
    const json* v = field(name);
    if (!v) {
        add_error(loc_of(name), "Field required", "missing");
        return {};
    }
    if (!v->is_string()) {
        add_error(loc_of(name), "Input should be a valid string", "string_type");
        return {};
    }
    return v->get<std::string>();
}

bool model_reader::req_bool(const std::string& name) {
    if (!usable_)
        return false;
    if (!field(name)) {
        add_error(loc_of(name), "Field required", "missing");
        return false;
    }
    // The field is present by now, so the fallback comes back only along with a type error.
    return opt_bool(name, false);
}

// An explicit null is accepted and returned as null; only absence is an error.
json model_reader::req_any(const std::string& name) {
    if (!usable_)
        return nullptr;
    const json* v = field(name);
    if (!v) {
        add_error(loc_of(name), "Field required", "missing");
        return nullptr;
    }
    return *v;
}

json model_reader::req_object(const std::string& name) {
    if (!usable_)
        return json::object();
    const json* v = field(name);
    if (!v) {
        add_error(loc_of(name), "Field required", "missing");
        return json::object();
    }
    if (!v->is_object()) {
        add_error(loc_of(name), "Input should be a valid dictionary", "dict_type");
        return json::object();
    }
    return *v;
}

std::string model_reader::opt_string(const std::string& name, std::string fallback) {
    const json* v = field(name);
    if (!v)
        return fallback;
    // JSON null counts as a wrong type here; opt_nullable_string takes it as absent.
    if (!v->is_string()) {
        add_error(loc_of(name), "Input should be a valid string", "string_type");
        return fallback;
    }
    return v->get<std::string>();
}

std::optional<std::string> model_reader::opt_nullable_string(const std::string& name) {
    const json* v = field(name);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string()) {
        add_error(loc_of(name), "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    return v->get<std::string>();
}

bool model_reader::opt_bool(const std::string& name, bool fallback) {
    const json* v = field(name);
    if (!v)
        return fallback;
    // Null has no reading in read_bool, so it is recorded as an error and does not quietly select
    // the fallback.
    auto b = read_bool(*v);
    if (!b) {
        add_error(loc_of(name), "Input should be a valid boolean", "bool_type");
        return fallback;
    }
    return *b;
}

// Absent and null both give nullopt without an error; a wrong type gives nullopt with one. Numeric
// strings are refused, though read_bool accepts "1".
std::optional<std::int64_t> model_reader::opt_nullable_int(const std::string& name) {
    const json* v = field(name);
    if (!v || v->is_null())
        return std::nullopt;
    if (v->is_number_integer() || v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The cast cuts the fraction, so only whole numbers survive the round trip: 2.0 gives 2,
        // but 2.5 becomes 2 and no longer matches.
        if (d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        add_error(loc_of(name),
                  "Input should be a valid integer, got a number with a fractional part",
                  "int_from_float");
        return std::nullopt;
    }
    add_error(loc_of(name), "Input should be a valid integer", "int_type");
    return std::nullopt;
}

std::int64_t model_reader::opt_int(const std::string& name, std::int64_t fallback) {
    const json* v = field(name);
    if (!v)
        return fallback;
    // Null must be caught before the call below, which would take it as absent and record nothing.
    if (v->is_null()) {
        add_error(loc_of(name), "Input should be a valid integer", "int_type");
        return fallback;
    }
    auto n = opt_nullable_int(name);
    return n ? *n : fallback;
}

// nullopt means absent, while an explicit null comes back as an optional holding a null value.
std::optional<json> model_reader::opt_any(const std::string& name) {
    const json* v = field(name);
    if (!v)
        return std::nullopt;
    return *v;
}

// Throws the whole list as the error's detail, which dispatch_found turns into the 422 answer;
// with no errors it does nothing.
void model_reader::finish() const {
    if (!errors_.empty())
        throw http_error{422, errors_};
}

} // namespace qd::http
