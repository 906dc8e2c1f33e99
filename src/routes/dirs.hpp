#pragma once
// POST /api/dirs/validate: whether a path typed by the operator names a usable directory or
// file. Only looks; runs on the worker pool.

#include <optional>
#include <string>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::routes::dirs {

class component : public app::component {
public:
    explicit component(app::context) {}
    void add_routes(http::router& r) override;
};

namespace detail {
// "~" and "~user" in the first component replaced by the home directory; nullopt when no home
// directory is known.
std::optional<std::string> expand_home(const std::string& path);
// Textual normalisation: repeated "/" collapsed (a leading "//" kept), "." dropped, ".." kept,
// trailing "/" dropped, "" becomes ".".
std::string normalise(const std::string& path);
} // namespace detail

} // namespace qd::routes::dirs
