#pragma once
// The service host: entry point, application assembly, start-up and shut-down. Everything here
// runs on the main thread, which also runs the event loop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace qd::server {

inline constexpr const char* APP_TITLE = "QD Backend Service";

// The program entry; returns the exit status (or ends the process by a signal).
int main(int argc, char** argv);

// The listening port: "--port N" or "--port=N", else QD_PORT, else `fallback`. nullopt when
// QD_PORT decides and is not a whole number.
std::optional<long long> detect_port(const std::vector<std::string>& args,
                                     long long fallback = 8090);

// Values fixed by the assembly.
const std::string& app_version();
const std::optional<std::filesystem::path>& static_dir();
const std::filesystem::path& project_root();
// The port the server really listens on (0 before it listens).
int listening_port();

std::string resolve_app_version(const std::filesystem::path& program_dir);
std::optional<std::filesystem::path> find_qd_static(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& argv0_dir,
                                                    const std::filesystem::path& exe_dir);

} // namespace qd::server
