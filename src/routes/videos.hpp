#pragma once
// The video library: listing of the configured video directory, the mood videos of the
// front-end, the match of a song title to a library video, and the video stream with one byte
// range. Also the media-directory rules that the font and logo routes share: the setting, the
// walk and the path-escape check. No state; every handler runs on a worker thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/byte_range.hpp>
#include <http/file_response.hpp>
#include <http/types.hpp>

namespace qd::routes::videos {

using json = http::json;

inline constexpr std::array<std::string_view, 6> VIDEO_EXTS = {".mp4", ".m4v", ".mov",
                                                               ".avi", ".mkv", ".webm"};

// The media type of a video by its lower-cased extension; nullopt for any other extension.
std::optional<std::string> video_media_type(std::string_view lower_ext);

// The extension of a media file name (its last component): from its last "." to the end, when
// that "." is neither the first nor the last character of the name; "" otherwise. Own case.
std::string media_extension(std::string_view name);
// The same in Unicode lower case, as every test and table look-up takes it.
std::string lower_extension(std::string_view name);

// One usable file of a media directory, as the walk met it.
struct media_entry {
    std::string name;       // own name (a link's own name)
    std::string path;       // relative to the directory, components joined by "/"
    std::uint64_t size = 0; // a link's target's
    double mtime = 0;       // epoch seconds with fraction, a link's target's
};

// Whether a media directory setting is configured: not when missing, null, false, zero or an
// empty text, array or object.
bool dir_configured(const std::optional<json>& setting);
// The configured text with a leading "~" expanded; nullopt for a setting that is no text.
std::optional<std::string> expanded_dir(const json& setting);

// Every regular file (a link to one included) anywhere below the directory whose lower-cased
// extension is one of `exts`, sorted by the Unicode lower case of the name, stable in walk
// order. Links to directories are not followed; unreadable directories contribute nothing.
std::vector<media_entry> walk(const json& setting, std::span<const std::string_view> exts);
bool accepted(const std::string& lower_ext, std::span<const std::string_view> exts);

// The path of `relative` inside the media directory `base_dir` (a leading "~" expanded, made
// absolute, every link resolved as far as the path exists), or http_error 400 "path escapes
// base directory: " + relative when it lies outside.
std::filesystem::path safe_resolve(const std::string& base_dir, const std::string& relative);

// Opens a resolved path for reading without following any link on the way (one swapped in
// after the check cannot lead out); nullopt when it is no regular file. Throws on other failures
// to open an existing regular file.
std::optional<http::opened_file> open_regular(const std::filesystem::path& resolved);

// The mood videos grouped by the mood word their name begins with (first match in `moods`
// order); keys in the order in which each mood got its first name, names sorted as the walk.
json group_mood_videos(std::vector<std::string> filenames, const std::vector<std::string>& moods);

// A media directory of files sent whole: what tells the fonts and the logos apart.
struct media_kind {
    std::string_view setting;   // "qd.fonts_dir"
    std::string_view dir_key;   // "fonts_dir"
    std::string_view list_key;  // "fonts"
    std::string_view not_found; // "font not found: "
    std::span<const std::string_view> exts;
    std::span<const std::pair<std::string_view, std::string_view>> types; // by extension
};
// The listing: {dir_key: the setting as read, list_key: [{name, path, size}]}, or the
// not-configured form with its warning.
json list_media(const media_kind& kind, const std::optional<json>& setting);
// One file of the directory, whole (with the file response's own range and conditional
// answers).
http::response get_media(const media_kind& kind, const std::optional<json>& setting,
                         const std::string& name, const http::request& req);

// The handlers' answers, given the setting of qd.videos_dir as read.
json list_videos(const std::optional<json>& setting);
json mood_video_index(const std::optional<std::filesystem::path>& static_dir,
                      const std::vector<std::string>& moods);
json match_video(const std::optional<json>& setting, const std::string& song);
http::response stream_video(const std::optional<json>& setting, const std::string& name,
                            const http::request& req);

// "/api/videos/stream/" + the percent-encoded path.
std::string stream_url(std::string_view path);

// GET /api/videos, /api/mood-videos, /api/videos/match and /api/videos/stream/{name:path}.
class component : public app::component {
public:
    explicit component(app::context ctx) : ctx_(ctx) {}
    void add_routes(http::router& routes) override;

private:
    app::context ctx_;
};

// The listing and the file route of one media directory of files sent whole.
class media_routes : public app::component {
public:
    media_routes(app::context ctx, const media_kind& kind, std::string prefix)
        : ctx_(ctx), kind_(kind), prefix_(std::move(prefix)) {}
    void add_routes(http::router& routes) override;

private:
    app::context ctx_;
    const media_kind& kind_;
    std::string prefix_; // "/api/fonts"
};

} // namespace qd::routes::videos
