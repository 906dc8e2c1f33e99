#pragma once
// Records the steps the file writers ask of the disk while it lives, in order, from any thread;
// makes the writers meet a file system that lacks some calls.

#include <filesystem>
#include <map>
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

// While it lives, each listed call of a rename without replacing fails with its errno, as on
// a file system without it (EINVAL: no no-replace rename; EPERM: no hard links).
class disk_fault_injection {
public:
    explicit disk_fault_injection(std::map<platform::disk_call, int> errors) {
        platform::inject_disk_faults([errors = std::move(errors)](platform::disk_call c) {
            const auto it = errors.find(c);
            return it == errors.end() ? 0 : it->second;
        });
    }
    ~disk_fault_injection() { platform::inject_disk_faults({}); }
    disk_fault_injection(const disk_fault_injection&) = delete;
    disk_fault_injection& operator=(const disk_fault_injection&) = delete;
};

} // namespace qd::test
