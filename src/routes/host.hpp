#pragma once
// The host's own routes: GET "/api/health", POST "/api/shutdown" (its token from
// QD_SHUTDOWN_TOKEN), the settings redirects, then the front-end files mounted at "/" (or the JSON
// answer at "/" when no front-end directory is found). Its group comes last in the list.

#include <filesystem>
#include <optional>
#include <string>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::routes::host {

// The front-end directory: the first candidate under the project root, beside it, in the
// working directory, beside argv[0] or beside the executable that holds an index.html.
std::optional<std::filesystem::path> find_qd_static(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& argv0_dir,
                                                    const std::filesystem::path& exe_dir);

// Making it reads QD_SHUTDOWN_TOKEN and looks for the front-end directory, which it records in
// the context's host values.
class component : public app::component {
public:
    explicit component(app::context ctx);
    void add_routes(http::router& r) override;

private:
    app::context ctx_;
    std::string shutdown_token_;
};

} // namespace qd::routes::host
