#pragma once
// The operator's font files: a listing of every font below the configured font directory and
// each font sent whole. No state; the handlers run on worker threads.

#include <array>
#include <string_view>
#include <utility>

#include <routes/videos.hpp>

namespace qd::routes::fonts {

inline constexpr std::array<std::string_view, 5> FONT_EXTS = {".woff2", ".woff", ".ttc", ".ttf",
                                                              ".otf"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MIME_BY_EXT = {{
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttc", "font/collection"},
}};

inline constexpr videos::media_kind KIND{"qd.fonts_dir",     "fonts_dir", "fonts",
                                         "font not found: ", FONT_EXTS,   MIME_BY_EXT};

// GET /api/fonts and /api/fonts/{name:path}.
class component : public videos::media_routes {
public:
    explicit component(app::context ctx) : media_routes(ctx, KIND, "/api/fonts") {}
};

} // namespace qd::routes::fonts
