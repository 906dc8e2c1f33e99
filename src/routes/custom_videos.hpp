#pragma once
// The idle and end videos the operator uploads: stored under random names in "custom_videos"
// of the user data directory, listed, served whole or as one byte range, deleted. The directory
// is the whole state. Uploads are read on the event loop and written on worker threads; the
// other handlers run on worker threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/byte_range.hpp>
#include <http/types.hpp>
#include <platform/files.hpp>

namespace qd::routes::custom_videos {

using json = http::json;

inline constexpr std::array<std::string_view, 4> ALLOWED_EXT = {".m4v", ".mov", ".mp4", ".webm"};
inline constexpr std::uint64_t MAX_SIZE = 209715200; // 200 MiB, accepted

// The media type of a stored file by its lower-cased extension.
std::string media_type(std::string_view lower_ext);
// The allowed extensions sorted and joined by ", ".
std::string allowed_list();

// The last component of a requested name: split at "/", empty and "." components dropped.
std::string last_component(std::string_view name);

// "custom_videos" in the user data directory, created with its parents when missing.
std::filesystem::path upload_dir(const std::filesystem::path& data_dir);

// 32 lower-case hexadecimal digits of a new random (version 4) UUID.
std::string random_uuid_hex();

struct upload_options {
    std::filesystem::path data_dir;
    std::uint64_t max_size = MAX_SIZE;
    // Bytes read from the connection at a time at most; a piece is only as large as what has
    // arrived, so that a stalled upload holds a few kilobytes.
    std::size_t piece = 1024 * 1024;
    // Room the disk of the upload directory keeps free whatever is uploaded.
    platform::disk_reserve reserve{};
};

// POST /api/custom-videos/upload: the multipart body read in pieces on the loop, the file part
// written to a temporary file in the upload directory on `workers` while the next piece is
// read, renamed into place once whole and within the limit. Past the limit the temporary file
// goes at once and the rest is only counted. An upload that would leave the disk less than the
// reserve (by its declared length, and by each piece as it lands) is refused at once with 507.
// Any failure removes the temporary file.
boost::asio::awaitable<http::response>
upload_video(http::request req, boost::asio::thread_pool& workers, upload_options options);

// The handlers' answers, given the user data directory.
json list_videos(const std::filesystem::path& data_dir);
http::response get_video(const std::filesystem::path& data_dir, const std::string& name,
                         const http::request& req);
json delete_video(const std::filesystem::path& data_dir, const std::string& name);

// POST /api/custom-videos/upload, GET /api/custom-videos, GET and DELETE
// /api/custom-videos/{name:path}.
class component : public app::component {
public:
    explicit component(app::context ctx, upload_options options = {});
    void add_routes(http::router& routes) override;
    // Removes temporary files that an ended process left behind (a worker does it).
    void on_start() override;

private:
    std::filesystem::path data_dir() const;
    app::context ctx_;
    upload_options options_; // data_dir empty: the user data directory of each request
};

} // namespace qd::routes::custom_videos
