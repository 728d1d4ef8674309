#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <asio.hpp>

#include "ovractl/Followers.h"
#include "ovractl/GreeterClient.h"

namespace ovractl {

using common::Error;
using common::ErrorKind;

common::Status FollowTcpLog(const FollowSpec& spec, std::ostream& out, std::stop_token stop) {
    using asio::ip::tcp;
    const std::string where = spec.host + ":" + std::to_string(spec.port);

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
            if (finished) return;
            if (n > 0) {
                std::uint64_t take = n;
                if (spec.count) take = std::min<std::uint64_t>(take, *spec.count - written);
                out.write(buffer.data(), static_cast<std::streamsize>(take));
                out.flush();
                written += take;
                if (spec.count && written >= *spec.count) return finish(std::nullopt);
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

    connectTimer.expires_after(spec.connectTimeout);
    connectTimer.async_wait([&](asio::error_code ec) {
        if (ec || connected) return;
        finish(Error(ErrorKind::Timeout, "no connection to the device log relay at " + where +
                                             " within " + SecondsText(spec.connectTimeout)));
    });
    resolver.async_resolve(
        spec.host, std::to_string(spec.port),
        [&](asio::error_code ec, const tcp::resolver::results_type& endpoints) {
            if (finished) return;
            if (ec)
                return finish(
                    Error(ErrorKind::Io, "cannot resolve host " + spec.host + ": " + ec.message()));
            asio::async_connect(socket, endpoints, [&](asio::error_code cec, const tcp::endpoint&) {
                if (finished) return;
                if (cec)
                    return finish(Error(ErrorKind::Io, "the device log relay is not reachable at " +
                                                           where + " (" + cec.message() + ")"));
                connected = true;
                connectTimer.cancel();
                if (spec.duration) {
                    endTimer.expires_after(*spec.duration);
                    endTimer.async_wait([&](asio::error_code tec) {
                        if (!tec) finish(std::nullopt);
                    });
                }
                readMore();
            });
        });

    std::stop_callback onStop(stop, [&] { asio::post(io, [&] { finish(std::nullopt); }); });
    io.run();
    if (failure) return *failure;
    return common::Ok();
}

}  // namespace ovractl
