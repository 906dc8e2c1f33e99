#pragma once
// The service host: the program entry, the port rule, the host's own routes (health, shutdown,
// the settings redirects) and the front-end files at "/". The entry builds the application,
// assembles it and runs it on the main thread, which runs the event loop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/component.hpp"
#include "app/context.hpp"
#include "http/router.hpp"

namespace qd::server {

inline constexpr const char* APP_TITLE = "QD Backend Service";

// The program entry; returns the exit status (or ends the process by a signal).
int main(int argc, char** argv);

// The listening port: "--port N" or "--port=N", else QD_PORT, else `fallback`. nullopt when
// QD_PORT decides and is not a whole number.
std::optional<long long> detect_port(const std::vector<std::string>& args,
                                     long long fallback = 8090);

// What the command line asks for beyond the port rule: the usage when one argument after the
// program path is "--help"; every argument other than the port's is passed over otherwise.
struct command_line {
    enum class action { serve, help } what = action::serve;
};
command_line read_command_line(const std::vector<std::string>& args);
// The text `--help` prints; `program` names the executable.
std::string usage(const std::string& program);

std::string resolve_app_version(const std::filesystem::path& program_dir);
std::optional<std::filesystem::path> find_qd_static(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& argv0_dir,
                                                    const std::filesystem::path& exe_dir);

// The host's routes, then the front-end mount (or the JSON answer at "/"); last in the list.
// Making it reads QD_SHUTDOWN_TOKEN and looks for the front-end directory, which it records in
// the context's host values.
class host : public app::component {
public:
    explicit host(app::context ctx);
    void add_routes(http::router& r) override;

private:
    app::context ctx_;
    std::string shutdown_token_;
};

} // namespace qd::server
