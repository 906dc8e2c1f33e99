#pragma once
// The pages' logo layout document: "logo_config.json" in the user data directory, read whole
// and replaced whole, each save numbered by an in-memory revision and announced as
// "logo_config_changed". The handlers run on worker threads; the saves one at a time, through
// the component's strand.

#include <cstdint>
#include <filesystem>
#include <functional>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/types.hpp>

namespace qd::routes::logo_config {

using json = http::json;

inline constexpr const char* CONFIG_FILE = "logo_config.json";

class store {
public:
    // `publish` hands an event to the bus from any thread.
    store(std::filesystem::path data_dir, std::function<void(json)> publish);

    // The stored document; {} when there is none or its text is not JSON.
    json get() const;
    // Replaces the document: {"ok": true, "revision": n}. Throws when the save fails; the
    // document then stays as it was and no revision is drawn. One save at a time: they share
    // the temporary file's name and the counter.
    json save(const json& document);

private:
    std::filesystem::path data_dir_;
    std::function<void(json)> publish_;
    std::int64_t revision_counter_ = 0;
};

// GET and PUT /api/logo-config.
class component : public app::component {
public:
    explicit component(app::context ctx);
    void add_routes(http::router& routes) override;

    using turns = boost::asio::strand<boost::asio::thread_pool::executor_type>;

private:
    store store_;
    turns saves_; // the saves take their turns here
};

} // namespace qd::routes::logo_config
