#pragma once
// One component's routes behind a real server on 127.0.0.1 (ephemeral port), on the parts' loop
// run by a thread of the test's own: for components a test makes with options of its choosing.
// Ends with the server stopped and drained.

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "app/component.hpp"
#include "http/server.hpp"
#include "support/parts.hpp"

namespace qd::test {

class route_server {
public:
    route_server(parts& p, app::component& c) : parts_(p) {
        http::router routes;
        c.add_routes(routes);
        http::server_options options;
        options.host = "127.0.0.1";
        options.port = 0;
        server_ = std::make_unique<http::server>(p.loop, p.workers, std::move(routes), options);
        server_->listen();
        thread_ = std::thread([this] { parts_.loop.run(); });
    }
    ~route_server() {
        boost::asio::post(parts_.loop, [this] {
            server_->stop();
            boost::asio::co_spawn(parts_.loop, server_->drained(),
                                  [this](std::exception_ptr) { work_.reset(); });
        });
        thread_.join();
        server_.reset();
    }
    route_server(const route_server&) = delete;
    route_server& operator=(const route_server&) = delete;

    int port() const { return server_->bound_port(); }

private:
    parts& parts_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        parts_.loop.get_executor()};
    std::unique_ptr<http::server> server_;
    std::thread thread_;
};

} // namespace qd::test
