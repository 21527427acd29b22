/*
 * Serves one fixed JSON text over HTTP on loopback with Boost.Beast coroutines. The starter binds
 * the acceptor and hands it to an accept loop, which spawns one detached coroutine per connection.
 * That coroutine answers requests in turn until a read or write fails or the client asks not to
 * keep the connection alive. Each connection has its own strand on the global runtime's io
 * context; what they share is the body text, which is const and held by shared_ptr, so it needs no
 * lock.
 */
#include "bare_beast.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>

#include "core/runtime.hpp"

namespace quill::bench {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<const std::string> body) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    for (;;) {
        http::request<http::string_body> req;
        // The buffer lives outside the loop because a read may already take in bytes of the next
        // request. A client that closes between requests also shows up as an error here and ends
        // the loop.
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = *body;
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body; without it a client on a kept-alive connection could
        // not tell where the answer ends.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> body) {
    auto& io = Runtime::global().io();
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(io));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Taken before the call below, since the evaluation order of its arguments is unspecified
        // and one of them moves the socket away.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_one(std::move(socket), body), asio::detached);
    }
}

}  // namespace

std::uint16_t start_bare_beast(std::string body) {
    auto& io = Runtime::global().io();
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io),
                                                    tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 let the system choose. The acceptor is already listening here, so clients may connect
    // before the accept loop first runs.
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(acceptor->get_executor(), accept_all(acceptor, std::make_shared<const std::string>(std::move(body))),
                   asio::detached);
    return port;
}

}  // namespace quill::bench
