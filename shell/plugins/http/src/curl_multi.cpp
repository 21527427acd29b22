#include "curl_multi.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <poll.h>

#include <future>
#include <map>
#include <mutex>

namespace shell::plugins::http {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {
// Idle connections curl keeps open for later requests.
constexpr long k_kept_connections = 32;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

// All members are used on the strand only, except `strand` itself.
struct CurlMulti::Impl : std::enable_shared_from_this<Impl> {
    // A socket curl asked us to watch. The descriptor never owns the socket:
    // curl closes it, after telling us to stop watching.
    struct Watch {
        explicit Watch(const Strand& s, curl_socket_t fd) : descriptor(s, fd), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
        bool reading = false, writing = false, gone = false;
        bool caught_up = false;  // a catch-up call is queued
    };

    explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}

    Strand strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::map<curl_socket_t, std::shared_ptr<Watch>> sockets;
    std::map<CURL*, std::function<void(CURLcode)>> transfers;

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE) {
            auto it = self->sockets.find(fd);
            if (it != self->sockets.end()) {
                it->second->gone = true;
                boost::system::error_code ignored;
                it->second->descriptor.cancel(ignored);
                (void)it->second->descriptor.release();
                self->sockets.erase(it);
            }
            return 0;
        }
        auto& watch = self->sockets[fd];
        if (!watch) watch = std::make_shared<Watch>(self->strand, fd);
        watch->wanted = what;
        self->arm(watch);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->timer.cancel();
        if (timeout_ms < 0) return 0;
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer.async_wait(asio::bind_executor(self->strand, [weak = self->weak_from_this()](auto ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
        }));
        return 0;
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::bind_executor(strand, [weak = weak_from_this(), w](auto ec) {
                                         w->reading = false;
                                         if (auto s = weak.lock()) s->ready(w, CURL_CSELECT_IN, ec);
                                     }));
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                     asio::bind_executor(strand, [weak = weak_from_this(), w](auto ec) {
                                         w->writing = false;
                                         if (auto s = weak.lock()) s->ready(w, CURL_CSELECT_OUT, ec);
                                     }));
        }
        catch_up(w);
    }

    // Asio's reactor reports edges, and only to waits already queued: a
    // socket that became ready while none was (between one wait's end and
    // the next, or before the first) is not reported again until more data
    // comes, and a peer that filled our receive buffer while curl was busy
    // sends none. So once the waits are queued the socket is asked directly,
    // and curl is called now when it is ready, as a level-triggered loop would.
    void catch_up(const std::shared_ptr<Watch>& w) {
        if (w->caught_up || w->gone) return;
        pollfd p{w->fd, 0, 0};
        if (w->wanted & CURL_POLL_IN) p.events |= POLLIN;
        if (w->wanted & CURL_POLL_OUT) p.events |= POLLOUT;
        if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
        int flags = 0;
        if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
        w->caught_up = true;
        asio::post(strand, [weak = weak_from_this(), w, flags] {
            w->caught_up = false;
            if (auto s = weak.lock()) s->ready(w, flags, {});
        });
    }

    void ready(const std::shared_ptr<Watch>& w, int flag, const boost::system::error_code& ec) {
        if (w->gone || ec == asio::error::operation_aborted) return;
        act(w->fd, ec ? CURL_CSELECT_ERR : flag);
        if (!w->gone) arm(w);
    }

    void act(curl_socket_t fd, int flags) {
        // curl may arm its timer while the handle is being cleaned up; that
        // timer can fire after the cleanup, while this object still lives.
        if (!multi) return;
        int running = 0;
        curl_multi_socket_action(multi, fd, flags, &running);
        finish_done();
    }

    void finish_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto done = std::move(it->second);
            transfers.erase(it);
            if (done) done(result);
        }
    }
};

CurlMulti::CurlMulti(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {
    global_init();
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
    // The kept connections, oldest closed first. curl's default is four per
    // transfer attached, so a page fetching from five servers one request at
    // a time would open a new connection for each.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, k_kept_connections);
}

CurlMulti::~CurlMulti() {
    // The strand's last task: detach what is left, then free the handle.
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    asio::post(impl_->strand, [impl = impl_, finished] {
        for (auto& [easy, done] : impl->transfers) curl_multi_remove_handle(impl->multi, easy);
        impl->transfers.clear();
        for (auto& [fd, w] : impl->sockets) {
            w->gone = true;
            boost::system::error_code ignored;
            w->descriptor.cancel(ignored);
            (void)w->descriptor.release();
        }
        impl->sockets.clear();
        curl_multi_cleanup(impl->multi);
        impl->multi = nullptr;
        impl->timer.cancel();
        finished->set_value();
    });
    // Runs on a thread of the executor only when the executor stops first.
    if (!impl_->strand.running_in_this_thread()) future.wait_for(std::chrono::seconds(10));
}

void CurlMulti::post(std::function<void()> task) { asio::post(impl_->strand, std::move(task)); }

bool CurlMulti::add(CURL* easy, std::function<void(CURLcode)> done) {
    if (!impl_->multi || curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) return false;
    impl_->transfers[easy] = std::move(done);
    return true;
}

void CurlMulti::remove(CURL* easy) {
    if (!impl_->multi) return;
    if (impl_->transfers.erase(easy)) curl_multi_remove_handle(impl_->multi, easy);
}

void CurlMulti::resume(CURL* easy) {
    if (!impl_->multi || !impl_->transfers.contains(easy)) return;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    impl_->finish_done();
}

}  // namespace shell::plugins::http
