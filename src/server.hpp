#pragma once
// The program entry: the command line (the port rule, --help), the version, the start line and
// the run. The entry builds the application, assembles it and runs it on the main thread, which
// runs the event loop. The host's own routes and the front-end are a component of the assembly
// (routes/host.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qd::app {
class application;
}

namespace qd::server {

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

// The application's shut-down half. However it fails, the failure is logged on `qd` ("Shut-down
// failed: ...") and not passed on: the run goes on to its last line and its exit status.
boost::asio::awaitable<void> stop_logged(app::application& application);

} // namespace qd::server
