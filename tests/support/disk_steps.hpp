#pragma once
// Records the steps the file writers ask of the disk while it lives, in order, from any thread.

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <platform/files.hpp>

namespace qd::test {

struct disk_step_record {
    platform::disk_step step;
    std::filesystem::path path;
};

class disk_step_recorder {
public:
    disk_step_recorder() {
        platform::observe_disk_steps([this](platform::disk_step s, const std::filesystem::path& p) {
            std::lock_guard lk(mu_);
            steps_.push_back({s, p});
        });
    }
    ~disk_step_recorder() { platform::observe_disk_steps({}); }
    disk_step_recorder(const disk_step_recorder&) = delete;
    disk_step_recorder& operator=(const disk_step_recorder&) = delete;

    std::vector<disk_step_record> take() {
        std::lock_guard lk(mu_);
        return std::exchange(steps_, {});
    }

    // The steps as text, one "sync_file <name>" / "rename <name>" / "sync_directory <dir>" each,
    // the paths relative to `base` and every run of eight or more hexadecimal digits (a random
    // name) shown as "#", for comparing in one assertion.
    std::vector<std::string> take_shown(const std::filesystem::path& base) {
        std::vector<std::string> out;
        for (const auto& r : take()) {
            static const char* const names[] = {"sync_file", "rename", "sync_directory"};
            static const std::regex random_part("[0-9a-f]{8,}");
            out.push_back(std::string(names[static_cast<int>(r.step)]) + " " +
                          std::regex_replace(std::filesystem::relative(r.path, base).string(),
                                             random_part, "#"));
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<disk_step_record> steps_;
};

} // namespace qd::test
