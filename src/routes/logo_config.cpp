/*
 * Keeps one JSON document on disk and serves it whole. A GET reads and parses the file on each
 * request, with no copy held in memory. A PUT goes through a strand over the shared workers, where
 * the store writes the file, then draws a revision and publishes the event, in that order. Reads
 * do not wait for the strand.
 */
#include <routes/logo_config.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <async.hpp>
#include <config.hpp>
#include <events.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <platform/files.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::routes::logo_config {

namespace fs = std::filesystem;

namespace {

// errno must still be that of the failed call on entry, so callers may do nothing in between that
// could change it.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// The stored text, or none when no file exists there. A file that cannot be read (a directory
// in its place among them) throws.
std::optional<std::string> read_text(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is a plain file, so the document cannot exist
        // there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw_errno("cannot read", p);
    }
    std::string text;
    char buf[16384];
    for (;;) {
        // A directory opens without error and fails only here, with EISDIR. EINTR means a signal
        // came before any byte was read, so trying again loses nothing.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so the cause of the failed read is put aside and
            // restored for throw_errno.
            const int err = errno;
            ::close(fd);
            errno = err;
            throw_errno("cannot read", p);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

store::store(fs::path data_dir, std::function<void(json)> publish)
    : data_dir_(std::move(data_dir)), publish_(std::move(publish)) {}

json store::get() const {
    const auto text = read_text(data_dir_ / CONFIG_FILE);
    if (!text)
        return json::object();
    const std::string& bytes = *text;
    // Broken JSON is logged and read as {}, but bytes that are not UTF-8 and valid JSON of another
    // kind, such as [1], throw.
    if (!util::valid_utf8(bytes))
        throw std::runtime_error("logo_config.json is not UTF-8");
    json doc = util::parse_json(bytes);
    if (doc.is_discarded()) {
        log::get("qd.logo_config")->warn("logo_config.json is corrupt, returning empty");
        return json::object();
    }
    if (!doc.is_object())
        throw std::runtime_error("logo_config.json holds no JSON object");
    return doc;
}

json store::save(const json& document) {
    fs::create_directories(data_dir_);
    const fs::path target = data_dir_ / CONFIG_FILE;
    // The text is made before the file is touched, so a document that cannot be written out leaves
    // the stored one alone.
    const std::string text = qd::config::dump_document(document);
    // "logo_config.tmp", reused by each save (they take turns). A failed save removes what it
    // wrote of the new document: a full disk wants its space back.
    platform::replace_file(target, text,
                           {.mode = {}, .name = platform::temp_name{"logo_config", ".tmp", 0}});
    log::get("qd.logo_config")->info("Logo config saved ({} bytes)", text.size());
    // Counting starts at 0 and increments first, so the first save after a start answers 1 and the
    // next 2.
    const std::int64_t revision = ++revision_counter_;
    json event = events::make(events::kind::logo_config_changed);
    event["revision"] = revision;
    publish_(std::move(event));
    return json{{"ok", true}, {"revision", revision}};
}

component::component(app::context ctx)
    : store_(qd::config::get_user_data_dir(),
             [&bus = ctx.bus](json e) { bus.publish(std::move(e)); }),
      saves_(boost::asio::make_strand(ctx.workers.get_executor())) {}

namespace {

boost::asio::awaitable<http::response> save_in_turn(component::turns& saves, store& st,
                                                    http::request req) {
    // The lambda's references stay valid because the request lives in this coroutine's frame until
    // the job is done.
    co_return co_await async::run_on_worker(saves, [&] {
        http::model_reader body(req);
        body.finish();
        return http::response::json_body(st.save(body.body()));
    });
}

} // namespace

void component::add_routes(http::router& routes) {
    routes.add_plain("GET", "/api/logo-config",
                     [this](http::request&) { return http::response::json_body(store_.get()); });
    // A save waiting for its turn is only queued in the strand and blocks no worker, as waiting on
    // a mutex would.
    routes.add_async("PUT", "/api/logo-config", [this](http::request req) {
        return save_in_turn(saves_, store_, std::move(req));
    });
}

} // namespace qd::routes::logo_config
