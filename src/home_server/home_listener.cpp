#include "home_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <future>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "device_connection.hpp"
#include "home_server/log_target.hpp"

namespace quill::home_server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct HomeListener::Impl {
    explicit Impl(asio::strand<asio::io_context::executor_type> s) : strand(s), acceptor(s), pause(s) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;  // used on `strand` only once serving
    asio::steady_timer pause;  // the wait after a failed accept; on `strand` only
};

HomeListener::HomeListener(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}
HomeListener::~HomeListener() = default;

Result<std::unique_ptr<HomeListener>> HomeListener::bind_any(std::uint16_t port) {
    auto failure = [port](int err) -> Result<std::unique_ptr<HomeListener>> {
        if (err == EADDRINUSE) return fail("Port " + std::to_string(port) + " is already in use by another program.");
        return fail("Could not open port " + std::to_string(port) + ": " + errno_text(err));
    };
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd) return failure(errno);
    const int fd = socket_fd.get();
    // A restart must not wait for the old run's connections in TIME_WAIT; a
    // port another program listens on still fails with EADDRINUSE.
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return failure(errno);
    }
    auto impl = std::make_unique<Impl>(asio::make_strand(Runtime::global().io()));
    error_code ec;
    impl->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) return failure(ec.value());
    socket_fd.release();  // the acceptor owns it now
    return std::unique_ptr<HomeListener>(new HomeListener(std::move(impl), ntohs(addr.sin_port)));
}

namespace {

bool is_transient(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

// Holds a place of the run until it returns, so that the end of the run
// waits for it (and for a socket it accepted as the listener closed).
asio::awaitable<void> accept_loop(std::shared_ptr<HomeListener::Impl> listener, std::shared_ptr<ServerRun> run,
                                  [[maybe_unused]] RunPlace place) {
    auto& io = Runtime::global().io();
    for (;;) {
        tcp::socket socket(asio::make_strand(io));
        error_code ec;
        co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (run->stopped.load() || !listener->acceptor.is_open()) co_return;
        if (ec) {
            if (is_transient(ec)) continue;
            log::warn(k_log_target, "[home-server] accept failed: {}", ec.message());
            listener->pause.expires_after(std::chrono::seconds(1));
            co_await listener->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone already
        const std::string address = peer.address().to_string();
        auto slot = admit_peer(run->pools.unadmitted, address);
        if (!slot) {
            socket.close(peer_ec);  // nothing is written to a refused connection
            continue;
        }
        auto record = std::make_shared<AdmissionRecord>(std::move(*slot), run->pools.admitted, address);
        serve_device_connection(std::move(socket), std::move(record), run);
    }
}

// Closes the listening socket (and ends a pause after a failed accept) and
// returns only once it is closed, so that a start right after a stop can
// bind the port again. The acceptor is used on its strand only; from any
// other thread the close is handed to the strand and awaited (while the
// executor still runs: at exit nothing is waited for).
void close_acceptor(const std::shared_ptr<HomeListener::Impl>& impl) {
    auto close = [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        impl->pause.cancel();
    };
    if (impl->strand.running_in_this_thread()) {
        close();
        return;
    }
    auto& io = Runtime::global().io();
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl->strand, [close, closed] {
        close();
        closed->set_value();
    });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (io.stopped()) return;
}

}  // namespace

void serve_home(std::unique_ptr<HomeListener> listener, std::shared_ptr<ServerRun> run,
                local_server::ShutdownReceiver shutdown) {
    std::shared_ptr<HomeListener::Impl> impl(std::move(listener->impl_));
    auto place = enter_run(run, nullptr);  // a new run is not ending
    std::move(shutdown).on_shutdown([impl, run] {
        run->stopped.store(true);
        run->forget_state();
        close_acceptor(impl);
        // A stop has closed the hub already; a run whose record is simply
        // dropped (the state going at exit) closes it here.
        close_hub(*run->hub, run->id);
        run->end_connections();
    });
    asio::co_spawn(impl->strand, accept_loop(impl, run, std::move(*place)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::warn(k_log_target, "[home-server] listener stopped: {}", ex.what());
        } catch (...) {
            log::warn(k_log_target, "[home-server] listener stopped: unknown error");
        }
    });
}

}  // namespace quill::home_server
