#pragma once
// The answer that sends one opened file as a download: length, modification time, entity tag,
// "Accept-Ranges", the attachment name, conditional GET (304) and one RFC 7233 byte range
// (206, 416). The bytes themselves go out from the descriptor at send time, never read here.
// Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <http/byte_range.hpp>
#include <http/types.hpp>

namespace qd::http {

// What the answer needs of an opened regular file.
struct opened_file {
    std::shared_ptr<const int> fd; // closed when the last copy goes
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// Takes ownership of an open descriptor.
std::shared_ptr<const int> own_fd(int fd);

// Percent-encodes every byte but the ASCII letters and digits, "_", ".", "-", "~" and "/", as
// "%" and two upper-case hexadecimal digits.
std::string quote(std::string_view text);

// The Content-Disposition of a download: `attachment; filename="name"`, or the UTF-8 extended
// form `attachment; filename*=utf-8''...` (RFC 6266) when the name needs percent-encoding.
std::string attachment(std::string_view filename);

// Last-Modified form of a time (IMF-fixdate).
std::string http_date(std::int64_t epoch_seconds);
// A strong entity tag from the modification time and the size.
std::string entity_tag(const opened_file& f);

// Whether a GET or HEAD with these conditionals may be answered 304 for a representation with
// this entity tag and modification time.
bool not_modified(const request& req, const std::string& etag, std::int64_t mtime_sec);

// 206 with the media type, "Content-Range", "Accept-Ranges" and the bytes of the range.
response partial_response(opened_file file, std::string media_type, const byte_range& r);
// 416 with an empty body and "Content-Range: bytes */size".
response unsatisfiable_response(std::uint64_t size);

// 200 with the whole file and its validators, conditionals and Range not looked at. Without a
// download name the file is shown in place (no Content-Disposition).
response whole_file(opened_file file, std::string media_type,
                    std::optional<std::string_view> download_name);

// The whole file (200), or the byte range the request asks for (206) or a 416, or a 304.
// Without `ranges` a Range header is passed over: the caller has read it already.
response file_response(const request& req, opened_file file, std::string media_type,
                       std::optional<std::string_view> download_name, bool ranges = true);

} // namespace qd::http
