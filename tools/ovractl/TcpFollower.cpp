/*
 * Copies bytes from a TCP connection to a stream until a limit, a stop request or a failure. The
 * handlers form a chain on one io_context: resolve, connect, then reads that start each other,
 * with a timer for the connection and one for the duration. They share the locals of the function
 * by reference, which holds because io.run() blocks until no handler is left. Each ending goes
 * through finish, which keeps the first outcome and cancels the rest.
 */
#include <algorithm>
#include <array>
#include <asio.hpp>
#include <functional>
#include <optional>

#include "ovractl/Followers.h"
#include "ovractl/GreeterClient.h"

namespace ovractl {

using common::Error;
using common::ErrorKind;

common::Status FollowTcpLog(const FollowTarget& follow, std::ostream& out, std::stop_token stop) {
    using asio::ip::tcp;
    const std::string where = follow.host + ":" + std::to_string(follow.port);

    // Everything below runs on this thread inside io.run(); the stop callback only posts.
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    asio::steady_timer connectTimer(io);
    asio::steady_timer endTimer(io);
    std::array<char, 4096> buffer{};
    std::uint64_t written = 0;
    bool connected = false;
    bool finished = false;
    std::optional<Error> failure;

    auto finish = [&](std::optional<Error> err) {
        if (finished) return;
        finished = true;
        failure = std::move(err);
        asio::error_code ignored;
        resolver.cancel();
        socket.close(ignored);
        connectTimer.cancel();
        endTimer.cancel();
    };

    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](asio::error_code ec, std::size_t n) {
            // A read may have completed and be queued when finish runs; this test keeps its bytes
            // from being written after the end.
            if (finished) return;
            if (n > 0) {
                std::uint64_t take = n;
                // The subtraction cannot wrap, since reading ends once written reaches the count.
                // With a count of 100 and 60 written, a read of 64 bytes writes 40.
                if (follow.count) take = std::min<std::uint64_t>(take, *follow.count - written);
                out.write(buffer.data(), static_cast<std::streamsize>(take));
                out.flush();
                written += take;
                if (follow.count && written >= *follow.count) return finish(std::nullopt);
            }
            if (ec == asio::error::eof)
                return finish(Error(ErrorKind::Closed,
                                    "the device log relay at " + where + " closed the connection"));
            if (ec)
                return finish(Error(ErrorKind::Io,
                                    "reading the device log from " + where + ": " + ec.message()));
            readMore();
        });
    };

    connectTimer.expires_after(follow.connectTimeout);
    connectTimer.async_wait([&](asio::error_code ec) {
        // Cancelling sets ec, but an expiry already queued when the connection was made arrives
        // without an error; connected covers that case.
        if (ec || connected) return;
        finish(Error(ErrorKind::Timeout, "no connection to the device log relay at " + where +
                                             " within " + SecondsText(follow.connectTimeout)));
    });
    resolver.async_resolve(
        follow.host, std::to_string(follow.port),
        [&](asio::error_code ec, const tcp::resolver::results_type& endpoints) {
            // After a timeout or stop, going on would open the closed socket again and keep
            // io.run() busy.
            if (finished) return;
            if (ec)
                return finish(Error(ErrorKind::Io,
                                    "cannot resolve host " + follow.host + ": " + ec.message()));
            asio::async_connect(socket, endpoints, [&](asio::error_code cec, const tcp::endpoint&) {
                if (finished) return;
                if (cec)
                    return finish(Error(ErrorKind::Io, "the device log relay is not reachable at " +
                                                           where + " (" + cec.message() + ")"));
                connected = true;
                connectTimer.cancel();
                if (follow.duration) {
                    endTimer.expires_after(*follow.duration);
                    endTimer.async_wait([&](asio::error_code tec) {
                        if (!tec) finish(std::nullopt);
                    });
                }
                readMore();
            });
        });

    // Declared after io so that it is destroyed first: its destructor waits for a running
    // callback, which therefore never posts to a dead io_context.
    std::stop_callback onStop(stop, [&] { asio::post(io, [&] { finish(std::nullopt); }); });
    io.run();
    if (failure) return *failure;
    return common::Ok();
}

}  // namespace ovractl
