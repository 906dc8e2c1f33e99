#pragma once
// Routes behind a real server on 127.0.0.1 (an ephemeral port unless the options name one), on a
// loop run by a thread of the test's own: one component's routes on the parts' loop, for
// components a test makes with options of its choosing, or a router and server options of the
// test's own. Ends with the server stopped and drained, and then the loop with no work left.

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <app/component.hpp>
#include <http/server.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>

namespace qd::test {

class route_server {
public:
    route_server(parts& p, app::component& c)
        : route_server(p.loop, p.workers, routes_of(c), local_options(), &p.tasks) {}
    route_server(boost::asio::io_context& loop, boost::asio::thread_pool& workers,
                 http::router routes, http::server_options options,
                 const async::task_set* tasks = nullptr)
        : loop_(loop), runner_(loop, tasks) {
        server_ = std::make_unique<http::server>(loop, workers, std::move(routes), options);
        server_->listen();
        runner_.start_thread();
    }
    ~route_server() {
        runner_.on_loop([this] { server_->stop(); });
        runner_
            .on_loop([this] {
                return boost::asio::co_spawn(loop_, server_->drained(), boost::asio::use_future);
            })
            .wait();
        runner_.finish();
        server_.reset();
    }
    route_server(const route_server&) = delete;
    route_server& operator=(const route_server&) = delete;

    int port() const { return server_->bound_port(); }
    // The loop's runner, for work the test hands to the loop's thread.
    loop_runner& runner() { return runner_; }

    // 127.0.0.1 on an ephemeral port, every other option at its default.
    static http::server_options local_options() {
        http::server_options o;
        o.host = "127.0.0.1";
        o.port = 0;
        return o;
    }

private:
    static http::router routes_of(app::component& c) {
        http::router routes;
        c.add_routes(routes);
        return routes;
    }

    boost::asio::io_context& loop_;
    std::unique_ptr<http::server> server_;
    loop_runner runner_;
};

} // namespace qd::test
