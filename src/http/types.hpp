#pragma once
// The plain request and answer records that handlers see. Beast stays inside src/http/*.cpp.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qd::http {

using json = nlohmann::ordered_json;

// Header names compare without regard to ASCII case.
struct ci_less {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using header_map = std::multimap<std::string, std::string, ci_less>;

class body_reader; // http/body_reader.hpp

struct request {
    std::string method;                                     // "GET", "POST", ...
    std::string target;                                     // as received: path and query
    std::string path;                                       // percent-decoded path
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    header_map headers;
    std::string body;
    // Set instead of body for routes that stream their body (route_options::stream_body).
    std::shared_ptr<body_reader> body_stream;
    std::string client_address; // peer IP as text
    std::uint16_t client_port = 0;
    std::map<std::string, std::string> path_params; // filled by the router

    // First value of a header, or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // First value of a query parameter, or nullopt.
    std::optional<std::string> query_param(std::string_view name) const;
    std::string param(const std::string& name) const; // path parameter, "" when absent
};

// Fills path and query of a request from its target, percent-decoded; a target that is no
// origin form is taken as the path whole.
void split_target(request& r);

// A file (or a byte range of it) sent as the body without loading it whole.
struct file_body {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // bytes to send from offset
    // An already opened descriptor of the file (closed when the last copy goes); when unset the
    // path is opened at send time.
    std::shared_ptr<const int> fd;
};

struct response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<file_body> file; // when set, replaces body
    bool head_only = false;        // HEAD: headers of the full answer, no body bytes

    void set_header(std::string name, std::string value); // replaces any value
    std::optional<std::string> get_header(std::string_view name) const;

    static response json_body(const json& value, int status = 200);
    static response text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
    static response error(int status, std::string detail); // {"detail": "..."}
    static response redirect(std::string location, int status = 307);
    static response empty(int status);
};

// The detail of a 507: a write the disk has no room for (it is full, or what is left is kept for
// the settings). The operator's to free, never a fault of the service.
inline constexpr const char* NO_SPACE = "No space left on device";

// Serialises JSON the way every answer and stored file does: raw UTF-8, invalid bytes replaced.
std::string dump_json(const json& value, int indent = -1);

// Thrown by route code (a handler, its request model) for an expected refusal; the dispatcher
// answers it as {"detail": ...}. Nothing below the routes throws it.
class http_error : public std::exception {
public:
    http_error(int status, json detail,
               std::vector<std::pair<std::string, std::string>> headers = {});
    const char* what() const noexcept override { return what_.c_str(); }

    int status;
    json detail; // text, or the list of validation errors for 422
    std::vector<std::pair<std::string, std::string>> headers;

private:
    std::string what_;
};

} // namespace qd::http
