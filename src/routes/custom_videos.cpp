#include <routes/custom_videos.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <span>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <async.hpp>
#include <config.hpp>
#include <http/body_reader.hpp>
#include <http/file_response.hpp>
#include <http/multipart.hpp>
#include <log.hpp>
#include <platform/files.hpp>
#include <routes/videos.hpp>
#include <util/values.hpp>

namespace qd::routes::custom_videos {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

[[noreturn]] void not_found(const std::string& name) {
    throw http::http_error{404, "Video not found: " + name};
}

// The stored file a request names, or the 404.
fs::path resolve(const fs::path& data_dir, const std::string& name) {
    const std::string last = last_component(name);
    if (last.empty())
        not_found(name);
    const fs::path p = upload_dir(data_dir) / last;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        not_found(name);
    return p;
}

// Bytes read at a time while nothing has arrived: what a stalled upload holds.
constexpr std::size_t MIN_PIECE = 16 * 1024;

// Room for one piece of the body. It is as large as what has arrived (within the upload's
// piece), and a buffer far larger than that is given back, so that memory follows the data.
class piece_buffer {
public:
    std::span<char> fit(std::size_t want) {
        if (size_ < want || size_ / 4 >= want) {
            data_.reset();
            data_ = std::make_unique_for_overwrite<char[]>(want);
            size_ = want;
        }
        return {data_.get(), size_};
    }
    void release() {
        data_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// The temporary file of one upload, created with its first piece. Touched by one file operation
// at a time, on a worker; the last owner removes the file unless it was committed.
class upload_file {
public:
    upload_file(fs::path dir, platform::disk_reserve reserve)
        : dir_(std::move(dir)), reserve_(reserve) {}

    // `to_come`: what the file may still get after these pieces, as far as it is known.
    void write(const std::vector<std::string_view>& pieces, std::uint64_t to_come) {
        std::uint64_t size = 0;
        for (std::string_view p : pieces)
            size += p.size();
        ensure_room(size + to_come);
        open();
        file_->write(pieces);
        // The disk starts on what has arrived while the next piece comes in, so the sync at
        // the end has little left to do.
        file_->start_writeback();
    }
    // Past the limit: nothing of it is kept.
    void discard() { file_.reset(); }
    // On the disk under its stored name, a name never taken twice; a crash after the answer
    // keeps the whole file.
    void commit(const std::string& name) {
        open();
        file_->commit(dir_ / name, false);
    }

private:
    // Refuses bytes that would leave the disk less than its reserve, as a full disk is refused.
    void ensure_room(std::uint64_t bytes) const {
        if (!platform::keeps_reserve(dir_, bytes, reserve_))
            throw http::http_error{507, http::NO_SPACE};
    }

    void open() {
        if (!file_)
            file_.emplace(dir_, platform::temp_name{".upload-", ".part", 32},
                          platform::file_mode{0644});
    }

    fs::path dir_;
    platform::disk_reserve reserve_;
    std::optional<platform::staged_file> file_;
};

// File operations of one upload, one at a time on the workers, awaited on the loop only when
// the next one is due: the loop reads the next piece while the disk takes the last.
class disk_queue {
public:
    disk_queue(asio::thread_pool& workers, asio::any_io_executor loop, fs::path dir,
               const upload_options& o)
        : workers_(workers), st_(std::make_shared<state>(std::move(loop), std::move(dir), o)) {}

    // Until the operation in flight has ended; its failure is thrown here.
    asio::awaitable<void> settle() {
        co_await idle();
        if (auto e = std::exchange(st_->error, nullptr))
            std::rethrow_exception(e);
    }
    // The same, for a request that failed already: a second failure adds nothing.
    asio::awaitable<void> settle_quietly() {
        co_await idle();
        st_->error = nullptr;
    }
    // Starts `op` on a worker; the one before must have settled.
    void start(std::function<void(upload_file&)> op) {
        st_->busy = true;
        asio::post(workers_, [st = st_, op = std::move(op)] {
            std::exception_ptr error;
            try {
                op(st->file);
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(st->loop, [st, error] {
                st->busy = false;
                st->error = error;
                st->done.notify();
            });
        });
    }

private:
    asio::awaitable<void> idle() {
        // A plain pointer in the predicate: GCC 12 may destroy a temporary of a co_await
        // expression twice, which an owning capture would not survive.
        auto* st = st_.get();
        co_await st->done.wait_until([st] { return !st->busy; });
    }

    struct state {
        state(asio::any_io_executor ex, fs::path dir, const upload_options& o)
            : loop(ex), done(ex), file(std::move(dir), o.reserve) {}
        asio::any_io_executor loop;
        async::notification done;
        bool busy = false;
        std::exception_ptr error;
        upload_file file;
    };
    asio::thread_pool& workers_;
    std::shared_ptr<state> st_;
};

// What the parts of an upload come to: the first part named "file" is checked by its file name
// and counted, and its bytes are gathered for the disk while they stay within the limit.
class upload_sink : public http::multipart::sink {
public:
    explicit upload_sink(std::uint64_t max_size) : max_(max_size) {}

    void begin_part(const http::multipart::part_info& p) override {
        in_file_ = p.name == "file" && !seen_file_;
        if (!in_file_)
            return;
        seen_file_ = true;
        if (!p.filename || p.filename->empty()) {
            refusal_ = http::http_error{400, "No file provided"};
            return;
        }
        ext_ = videos::lower_extension(last_component(*p.filename));
        if (!videos::accepted(ext_, ALLOWED_EXT))
            refusal_ = http::http_error{400, "Unsupported video format: " + ext_ +
                                                 ". Allowed: " + allowed_list()};
    }
    void part_data(std::string_view bytes) override {
        if (!in_file_)
            return;
        count_ += bytes.size();
        if (refusal_ || count_ > max_)
            return;
        // Bytes held by the parser across pieces change with the next piece: those are copied.
        if (bytes.data() < window_.data() ||
            bytes.data() + bytes.size() > window_.data() + window_.size()) {
            owned_.emplace_back(bytes);
            bytes = owned_.back();
        } else if (!pending_.empty() &&
                   pending_.back().data() + pending_.back().size() == bytes.data()) {
            // Content that follows on in the piece joins the view before it: one write.
            pending_.back() =
                std::string_view(pending_.back().data(), pending_.back().size() + bytes.size());
            return;
        }
        pending_.push_back(bytes);
    }
    void end_part() override { in_file_ = false; }

    // The piece being fed: views inside it stay valid until the write of that piece.
    void feeding(std::string_view piece) { window_ = piece; }
    // The gathered views, for one write.
    std::vector<std::string_view> take_pending() {
        auto out = std::move(pending_);
        pending_.clear();
        return out;
    }
    std::deque<std::string> take_owned() {
        auto out = std::move(owned_);
        owned_.clear();
        return out;
    }

    bool seen_file() const { return seen_file_; }
    bool too_large() const { return count_ > max_; }
    std::uint64_t count() const { return count_; }
    const std::optional<http::http_error>& refusal() const { return refusal_; }
    const std::string& extension() const { return ext_; }

private:
    std::uint64_t max_;
    bool in_file_ = false;
    bool seen_file_ = false;
    std::uint64_t count_ = 0;
    std::optional<http::http_error> refusal_;
    std::string ext_;
    std::string_view window_;
    std::vector<std::string_view> pending_;
    std::deque<std::string> owned_;
};

[[noreturn]] void missing_file_part() {
    throw http::http_error{422, json::array({json{{"loc", json::array({"body", "file"})},
                                                  {"msg", "Field required"},
                                                  {"type", "missing"}}})};
}
} // namespace

std::string media_type(std::string_view lower_ext) {
    if (lower_ext == ".mp4" || lower_ext == ".m4v")
        return "video/mp4";
    if (lower_ext == ".webm")
        return "video/webm";
    if (lower_ext == ".mov")
        return "video/quicktime";
    return "application/octet-stream";
}

std::string allowed_list() {
    std::string out;
    for (auto e : ALLOWED_EXT)
        out += (out.empty() ? "" : ", ") + std::string(e);
    return out;
}

std::string last_component(std::string_view name) {
    std::string last;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto slash = name.find('/', i);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(i, slash - i);
        if (!part.empty() && part != ".")
            last = part;
        i = slash + 1;
    }
    return last;
}

fs::path upload_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / "custom_videos";
    fs::create_directories(dir);
    return dir;
}

std::string random_uuid_hex() {
    std::string out = platform::random_hex(32);
    out[12] = '4'; // version 4
    // RFC 4122 variant: the digit's two high bits are 10.
    out[16] = "89ab"[(out[16] <= '9' ? out[16] - '0' : out[16] - 'a' + 10) & 3];
    return out;
}

asio::awaitable<http::response> upload_video(http::request req, asio::thread_pool& workers,
                                             upload_options options) {
    const auto boundary = http::multipart::boundary_of(req.header("Content-Type").value_or(""));
    if (!boundary || !req.body_stream)
        missing_file_part();
    const fs::path dir =
        co_await async::run_on_worker(workers, [&] { return upload_dir(options.data_dir); });
    auto loop = co_await asio::this_coro::executor;
    disk_queue disk(workers, loop, dir, options);
    http::multipart::parser parser(*boundary);
    upload_sink sink(options.max_size);
    http::body_reader& body = *req.body_stream;
    std::array<piece_buffer, 2> buffers;
    std::size_t current = 0;
    bool discarded = false;
    std::optional<json> stored;
    // The body read, parsed and written; its failure is handled below, where the disk's work can
    // be awaited.
    auto receive = [&]() -> asio::awaitable<void> {
        for (;;) {
            const std::size_t ready = body.available();
            if (ready == 0) {
                // Waiting for the client: the piece the disk has taken is given back, so that
                // a stalled upload holds one small piece.
                co_await disk.settle();
                buffers[current ^ 1].release();
            }
            const std::size_t want = std::clamp(std::bit_ceil(std::max<std::size_t>(ready, 1)),
                                                MIN_PIECE, std::max(options.piece, MIN_PIECE));
            const std::span<char> buf = buffers[current].fit(want);
            const std::size_t n = co_await body.read_some(buf);
            if (n == 0)
                break;
            if (parser.state() != http::multipart::parser::status::more)
                continue; // the epilogue, or the rest of a body that cannot be read: drained
            const std::string_view piece(buf.data(), n);
            sink.feeding(piece);
            parser.feed(piece, sink);
            auto pending = sink.take_pending();
            if (!pending.empty()) {
                // What the file may still get, as far as the declared length tells: an upload
                // that cannot fit is refused at its first piece, not near its end.
                const std::uint64_t room_left =
                    sink.too_large() ? 0 : options.max_size - sink.count();
                const std::uint64_t to_come = std::min(body.remaining().value_or(0), room_left);
                co_await disk.settle();
                disk.start([pending = std::move(pending),
                            owned = std::make_shared<std::deque<std::string>>(sink.take_owned()),
                            to_come](upload_file& f) { f.write(pending, to_come); });
                current ^= 1;
            }
            if (sink.too_large() && !discarded) {
                co_await disk.settle();
                disk.start([](upload_file& f) { f.discard(); });
                discarded = true;
            }
        }
        co_await disk.settle();
        parser.finish();
        if (sink.refusal())
            throw *sink.refusal();
        if (sink.too_large())
            throw http::http_error{413, "Video too large (" + std::to_string(sink.count()) +
                                            " bytes). Max: " + std::to_string(options.max_size) +
                                            " bytes"};
        if (parser.state() != http::multipart::parser::status::complete)
            throw http::http_error{400, "There was an error parsing the body"};
        if (!sink.seen_file())
            missing_file_part();
        const std::string name = random_uuid_hex() + sink.extension();
        disk.start([name](upload_file& f) { f.commit(name); });
        co_await disk.settle();
        stored = json::object();
        (*stored)["path"] = "custom_videos/" + name;
        (*stored)["name"] = name;
        (*stored)["size"] = sink.count();
        (*stored)["mime"] = media_type(sink.extension());
    };
    auto received = co_await async::capture(receive());
    if (received.failure) {
        // Whatever was written goes, on a worker like every other file operation.
        co_await disk.settle_quietly();
        disk.start([](upload_file& f) { f.discard(); });
        co_await disk.settle_quietly();
        received.failure.rethrow();
    }
    log::get("qd.custom_videos")
        ->info("Custom video saved: {} ({} bytes)", (*stored)["path"].get<std::string>(),
               sink.count());
    co_return http::response::json_body(*stored);
}

json list_videos(const fs::path& data_dir) {
    const fs::path dir = upload_dir(data_dir);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end()); // bytes of UTF-8 sort as code points
    json list = json::array();
    for (const auto& name : names) {
        if (!videos::accepted(videos::lower_extension(name), ALLOWED_EXT))
            continue;
        struct stat st {};
        if (::stat((dir / name).c_str(), &st) != 0) {
            if (errno == ENOENT) // a dangling link; a file removed meanwhile fails below
                continue;
            throw std::system_error(errno, std::generic_category(), "stat " + name);
        }
        if (!S_ISREG(st.st_mode))
            continue;
        list.push_back(json{{"name", name},
                            {"path", "custom_videos/" + name},
                            {"size", static_cast<std::uint64_t>(st.st_size)}});
    }
    return json{{"videos", std::move(list)}};
}

http::response get_video(const fs::path& data_dir, const std::string& name,
                         const http::request& req) {
    const fs::path p = resolve(data_dir, name);
    std::string type = media_type(videos::lower_extension(p.filename().string()));
    auto file = videos::open_regular(p);
    if (!file)
        not_found(name);
    const auto value = req.header("Range");
    const http::range_request range =
        value && !value->empty() ? http::read_range(*value, file->size, http::range_dialect::upload)
                                 : http::range_request{};
    if (range.what == http::range_request::kind::unreadable)
        throw http::http_error{416, "Invalid range: " + *value};
    if (range.what == http::range_request::kind::unsatisfiable)
        throw http::http_error{416, "Range not satisfiable: " + *value};
    if (range.what == http::range_request::kind::whole)
        return http::file_response(req, std::move(*file), std::move(type), p.filename().string(),
                                   false);
    return http::partial_response(std::move(*file), std::move(type), range.range);
}

json delete_video(const fs::path& data_dir, const std::string& name) {
    const fs::path p = resolve(data_dir, name);
    fs::remove(p);
    log::get("qd.custom_videos")->info("Custom video deleted: {}", name);
    return json{{"ok", true}};
}

component::component(app::context ctx, upload_options options)
    : ctx_(ctx), options_(std::move(options)) {}

fs::path component::data_dir() const {
    return options_.data_dir.empty() ? qd::config::get_user_data_dir() : options_.data_dir;
}

void component::on_start() {
    asio::post(ctx_.workers, [dir = data_dir() / "custom_videos"] {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".upload-") && name.ends_with(".part"))
                fs::remove(it->path(), ec);
        }
    });
}

void component::add_routes(http::router& routes) {
    http::route_options upload;
    upload.stream_body = true;
    // Past the size limit the rest of a body is counted and dropped, never kept: the route
    // takes far more than the limit so that the refusal can name the whole size.
    upload.body_limit = std::size_t{64} << 30;
    routes.add_async(
        "POST", "/api/custom-videos/upload",
        [this](http::request req) {
            upload_options o = options_;
            o.data_dir = data_dir();
            return upload_video(std::move(req), ctx_.workers, std::move(o));
        },
        upload);
    routes.add_plain("GET", "/api/custom-videos", [this](http::request&) {
        return http::response::json_body(list_videos(data_dir()));
    });
    routes.add_plain("GET", "/api/custom-videos/{name:path}", [this](http::request& req) {
        return get_video(data_dir(), req.param("name"), req);
    });
    routes.add_plain("DELETE", "/api/custom-videos/{name:path}", [this](http::request& req) {
        return http::response::json_body(delete_video(data_dir(), req.param("name")));
    });
}

} // namespace qd::routes::custom_videos
