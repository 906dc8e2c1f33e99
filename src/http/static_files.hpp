#pragma once
// Serving one directory of files: GET and HEAD, index.html for directories (with the
// trailing-slash redirect to a local path), 404.html, the download answer's validators, 304 and
// single byte ranges, MIME types, and refusal of any file whose real path leaves the real root.
// A hook may change each answer's headers. Loop thread only: the service serves its front-end
// there, and the cache of small files is the loop's.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <http/types.hpp>

namespace qd::http {

// Content type by file extension (lower-cased); "application/octet-stream" when unknown.
std::string mime_type(const std::filesystem::path& p);
std::string mime_type(std::string_view name);

struct static_answer_info {
    std::string rel_path; // relative to the root, normalised, "." for the root
    bool file_found;      // the answer is the requested file itself (200 or 304)
};

class static_files {
public:
    using hook = std::function<void(const static_answer_info&, response&)>;
    explicit static_files(std::filesystem::path root, hook on_answer = {});

    // `rel` is the request path below the mount point; `req` gives method and conditionals.
    response serve(const request& req, const std::string& rel) const;

    const std::filesystem::path& root() const { return root_; }

    ~static_files();
    static_files(const static_files&) = delete;
    static_files& operator=(const static_files&) = delete;

private:
    struct opened;
    struct cached_file;
    // Opens a path below the root; never follows anything out of it.
    std::optional<opened> open_inside(const std::string& rel) const;
    response file_answer(const request& req, opened file, const std::string& rel, int status,
                         const std::string* known_body = nullptr) const;
    // A small file kept from an earlier answer, when the path still names that very file.
    std::optional<response> cached_answer(const request& req, const std::string& rel) const;

    // Small files already served, by their normalised path: an answer then costs one stat
    // instead of open, stat, read and close. Bounded; emptied when full.
    mutable std::unordered_map<std::string, std::shared_ptr<const cached_file>> cache_;
    mutable std::size_t cache_bytes_ = 0;

    std::filesystem::path root_;
    std::filesystem::path real_root_; // resolved once: the root does not move while serving
    int root_fd_ = -1;
    hook on_answer_;
};

} // namespace qd::http
