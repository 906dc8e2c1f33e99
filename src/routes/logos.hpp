#pragma once
// The operator's logo images: a listing of every logo below the configured logo directory and
// each logo sent whole. No state; the handlers run on worker threads.

#include <array>
#include <string_view>
#include <utility>

#include <routes/videos.hpp>

namespace qd::routes::logos {

inline constexpr std::array<std::string_view, 6> LOGO_EXTS = {".jpeg", ".jpg", ".png",
                                                              ".webp", ".svg", ".gif"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MIME_BY_EXT = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".gif", "image/gif"},
}};

inline constexpr videos::media_kind KIND{"qd.logos_dir",     "logos_dir", "logos",
                                         "logo not found: ", LOGO_EXTS,   MIME_BY_EXT};

// GET /api/logos and /api/logos/{name:path}.
class component : public videos::media_routes {
public:
    explicit component(app::context ctx) : media_routes(ctx, KIND, "/api/logos") {}
};

} // namespace qd::routes::logos
