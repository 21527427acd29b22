/*
 * Carries one HTTP request from creation to the last byte of its body. send() and read_body()
 * block on a condition variable in the caller's thread, while start_hop(), on_header(), on_body()
 * and on_done() run on the multi handle's strand and wake them. phase_ ties the two sides
 * together: created, sending, head, then ended or failed. mutex_ guards what both sides touch,
 * such as phase_ and held_, while the handle, attached_ and the hop's reply head belong to the
 * strand. A redirect stays in sending and starts another hop with a new handle.
 */
#include "fetch.hpp"

#include <algorithm>
#include <charconv>

#include "net/url.hpp"

namespace shell::plugins::http {
namespace {

constexpr std::string_view k_cancelled = "the request was cancelled";
// The most curl hands over in one write.
constexpr std::size_t k_curl_buffer = std::size_t{128} << 10;

// Other 3xx codes, such as 304, are final answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Trailing line ends go too, as header lines can carry them.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The methods a server may be sent twice with the effect of once.
bool idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (iequals(method, m)) return true;
    // POST, PATCH and unknown methods end here, and start_hop() gives them a connection of their
    // own.
    return false;
}

}  // namespace

// The hop_ members start as the page's request and are rewritten at each redirect. spec_ keeps the
// body, the scope and the limits that hold for the whole chain.
Fetch::Fetch(FetchSpec spec, std::shared_ptr<CurlMulti> multi, FetchLimits limits)
    : spec_(std::move(spec)), multi_(std::move(multi)), limits_(std::move(limits)) {
    hop_url_ = spec_.url;
    hop_method_ = spec_.method;
    hop_headers_ = spec_.headers;
}

Fetch::~Fetch() {
    // Only reached once the handle is out of the multi handle: while it is
    // attached, the multi handle's completion keeps this object alive.
    if (easy_) curl_easy_cleanup(easy_);
    // Freed after the handle, because curl keeps a pointer to the list and not a copy.
    if (header_list_) curl_slist_free_all(header_list_);
}

// The caller holds mutex_. The first failure wins, so curl's later result can't replace a
// cancellation, and an ended request stays ended.
void Fetch::fail_locked(std::string message) {
    if (phase_ == Phase::failed || phase_ == Phase::ended) return;
    phase_ = Phase::failed;
    error_text_ = std::move(message);
    changed_.notify_all();
}

// curl calls this once per header line, status line and closing blank line included, with text
// that isn't null-terminated. Returning anything but `n` would make curl abort the transfer.
size_t Fetch::on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Fetch*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer before it is forgotten.
        self->incoming_ = ReplyHead{};
        self->head_complete_ = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            long status = 0;
            // For "HTTP/1.1 404 Not Found", `rest` is "404 Not Found": three digits give 404 and
            // the text from index 4 is "Not Found". HTTP/2 sends no text, so status_text stays
            // empty.
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
            self->incoming_.status = status;
            if (rest.size() > 4) self->incoming_.status_text = std::string(trim(rest.substr(4)));
        }
        return n;
    }
    if (line.empty()) {
        // The blank line after an interim answer; the real head is still to come.
        if (self->incoming_.status < 200) return n;
        self->head_complete_ = true;
        // With no redirect allowed, a 3xx is the page's answer.
        const bool redirect = self->spec_.max_redirections > 0 && is_redirect(self->incoming_.status) &&
                              std::any_of(self->incoming_.headers.begin(), self->incoming_.headers.end(),
                                          [](const auto& h) { return iequals(h.first, "location"); });
        // A redirect isn't published: the phase stays at sending, so send() keeps waiting and
        // on_done() takes the next hop. A 3xx without a Location counts as the final answer.
        if (!redirect) {
            std::lock_guard lock(self->mutex_);
            // A request cancelled meanwhile is already failed and must not come back to life.
            if (self->phase_ == Phase::sending) {
                self->incoming_.url = self->hop_url_;
                self->head_ = self->incoming_;
                self->phase_ = Phase::head;
                self->changed_.notify_all();
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    self->incoming_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t Fetch::on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Fetch*>(user);
    const size_t n = size * count;
    std::lock_guard lock(self->mutex_);
    if (self->phase_ != Phase::head) return n;  // a redirect's body, or a cancelled request
    if (self->held_.size() >= self->limits_.held_body_limit) {
        // Nothing is taken from this piece: curl keeps it and delivers it again after the resume.
        // The limit is tested before adding, so held_ may pass it by less than one piece.
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->held_.insert(self->held_.end(), bytes, bytes + n);
    self->changed_.notify_all();
    return n;
}

// Sends the request for the current hop_ members. Runs on the strand, with mutex_ not held, since
// it locks it itself.
void Fetch::start_hop() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::sending) return;  // cancelled before it started
    }
    // The previous hop's handle was detached from the multi handle before on_done() was called, so
    // it can be freed here.
    if (easy_) curl_easy_cleanup(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    easy_ = curl_easy_init();
    if (!easy_) {
        std::lock_guard lock(mutex_);
        fail_locked("the HTTP client could not start a request");
        return;
    }
    CURL* e = easy_;
    error_[0] = 0;
    incoming_ = ReplyHead{};
    head_complete_ = false;
    curl_easy_setopt(e, CURLOPT_URL, hop_url_.c_str());
    // curl writes its message into this object's own buffer, which must live as long as the
    // transfer does.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    // Keeps curl from using signals for timeouts, which isn't workable in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are ours to follow: each hop is tested against the scope.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Never a proxy: not from the page, not from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(k_curl_buffer));
    if (spec_.connect_timeout_ms)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(
                                                           *spec_.connect_timeout_ms, 24ull * 3600 * 1000)));
    if (limits_.extra_ca_file) {
        // CAINFO replaces curl's default bundle, so the system's certificate folder is named
        // beside it.
        curl_easy_setopt(e, CURLOPT_CAINFO, limits_.extra_ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Fetch::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Fetch::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    const bool body = hop_body_ && !spec_.body.empty();
    if (iequals(hop_method_, "GET")) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (iequals(hop_method_, "HEAD")) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop_method_.c_str());
    }
    // A POST without a body goes in here too, to send a length of zero.
    if (body || iequals(hop_method_, "POST")) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? spec_.body.size() : 0));
        // curl doesn't copy these bytes. spec_.body stays unchanged and alive for the transfer,
        // and a later hop can send it again.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char*>(spec_.body.data()) : "");
        // POSTFIELDS turns the request into a POST, so another method's name, for example PUT, has
        // to be put back.
        if (!iequals(hop_method_, "POST")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop_method_.c_str());
    }
    // Connections stay open for the next request to the same origin (curl's
    // pool, matched on scheme, host and port, never after "Connection:
    // close" or an error). curl sends a request again on a fresh connection
    // when a kept one turns out closed before any answer; only a request that
    // may be sent twice goes on a kept one, the others on a connection of
    // their own.
    if (!idempotent(hop_method_)) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // No "Expect: 100-continue" round trip for bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    for (const auto& [name, value] : hop_headers_) {
        // For curl "Name:" means "leave this header out"; "Name;" is its way to send one with an
        // empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (auto* grown = curl_slist_append(header_list_, line.c_str())) header_list_ = grown;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

    // The completion holds a shared_ptr to this object, so it lives while curl has pointers into
    // it, even if every other owner is gone.
    if (!multi_->add(e, [self = shared_from_this()](CURLcode code) { self->on_done(code); })) {
        std::lock_guard lock(mutex_);
        fail_locked("the HTTP client could not start a request");
        return;
    }
    attached_ = true;
}

// Runs on the strand once curl has finished a hop and the handle is detached. In the sending phase
// the result is an error or a redirect to follow; in the head phase it ends the body.
void Fetch::on_done(CURLcode code) {
    attached_ = false;
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::failed || phase_ == Phase::ended) return;
    if (phase_ == Phase::sending) {
        if (code != CURLE_OK) {
            fail_locked(error_[0] ? error_ : curl_easy_strerror(code));
            return;
        }
        if (!head_complete_ || !is_redirect(incoming_.status)) {
            fail_locked("the server's reply ended before its head");
            return;
        }
        // A redirect: the next hop is read with the same parser as the
        // scope, tested, and only then sent there in that form.
        const auto location = std::find_if(incoming_.headers.begin(), incoming_.headers.end(),
                                           [](const auto& h) { return iequals(h.first, "location"); });
        auto base = quill::net::parse_url(hop_url_);
        auto target = base && location != incoming_.headers.end()
                          ? quill::net::parse_url(location->second, &*base)
                          : quill::Result<quill::net::Url>(quill::fail("no Location"));
        if (!target) {
            fail_locked("the redirect's Location is not a URL");
            return;
        }
        const std::string next = target->href();
        // Counting from zero with a limit of 3, redirects are followed at counts 0, 1 and 2, and
        // the fourth fails.
        if (redirects_ >= spec_.max_redirections) {
            fail_locked("too many redirects (more than " + std::to_string(spec_.max_redirections) + ")");
            return;
        }
        if (auto allowed = scope::check_http_url(spec_.scope, next); !allowed) {
            fail_locked(allowed.error());
            return;
        }
        ++redirects_;
        const Hop hop = after_redirect(incoming_.status, hop_method_);
        // The order matters: the origin comparison needs the old hop_url_ and after_redirect() the
        // old method, so both are overwritten afterwards.
        hop_headers_ = headers_for_hop(hop_headers_, origin_of(hop_url_) == origin_of(next), hop.keep_body);
        // Once a hop has dropped the body, no later hop brings it back.
        hop_body_ = hop_body_ && hop.keep_body;
        hop_method_ = hop.method;
        hop_url_ = next;
        // start_hop() locks mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        start_hop();
        return;
    }
    // The body's end.
    if (code == CURLE_OK) {
        // The phase stays at head: held bytes may still wait, and read_body() moves to ended once
        // they are gone.
        body_done_ = true;
        changed_.notify_all();
    } else {
        fail_locked(error_[0] ? error_ : curl_easy_strerror(code));
    }
}

// The first call starts the request; a repeated call just waits for the same head or error. It
// must not be called on the strand, since the work it waits for runs there.
quill::Result<ReplyHead> Fetch::send() {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::created) {
        phase_ = Phase::sending;
        multi_->post([self = shared_from_this()] { self->start_hop(); });
    }
    changed_.wait(lock, [&] { return phase_ != Phase::sending; });
    if (phase_ == Phase::failed) return quill::fail(error_text_);
    if (!head_) return quill::fail("the request has no reply");
    return *head_;
}

// Held bytes are given out before an error is reported, so what arrived ahead of a broken
// connection still reaches the page. `max` must be above zero, as an empty piece stands for the
// end.
quill::Result<quill::Bytes> Fetch::read_body(std::size_t max) {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::created || phase_ == Phase::sending) return quill::fail("the request was not sent");
    changed_.wait(lock, [&] { return !held_.empty() || body_done_ || phase_ != Phase::head; });
    if (!held_.empty()) {
        quill::Bytes out;
        if (held_.size() <= max) {
            // All of it: the buffer itself is handed over (no copy) and a
            // fresh one of the same size fills.
            out.swap(held_);
            held_.reserve(std::min(out.capacity(), limits_.held_body_limit + k_curl_buffer));
        } else {
            const auto n = static_cast<std::ptrdiff_t>(max);
            out.assign(held_.begin(), held_.begin() + n);
            held_.erase(held_.begin(), held_.begin() + n);
        }
        // Resumes below half the limit, not just under it, so that the transfer doesn't stop and
        // start with each small read. With 4 MiB it goes on once less than 2 MiB is held.
        if (paused_ && held_.size() < limits_.held_body_limit / 2) {
            paused_ = false;
            multi_->post([self = shared_from_this()] {
                // Tested on the strand, because the transfer may have ended or been cancelled
                // since this was posted.
                if (self->attached_) self->multi_->resume(self->easy_);
            });
        }
        return out;
    }
    if (phase_ == Phase::failed) return quill::fail(error_text_);
    phase_ = Phase::ended;
    return quill::Bytes{};
}

// Two steps: the phase changes at once, which wakes send() and read_body() with the cancelled
// message, and the transfer is detached later on the strand. A hop not yet started sees the phase
// in start_hop() and does nothing. An earlier failure keeps its own message, but the held bytes
// are dropped in either case.
void Fetch::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::ended) return;
        held_.clear();
        held_.shrink_to_fit();
        if (phase_ != Phase::failed) {
            phase_ = Phase::failed;
            error_text_ = std::string(k_cancelled);
        }
        changed_.notify_all();
    }
    multi_->post([self = shared_from_this()] {
        if (!self->attached_) return;
        // This drops the completion and the reference it held; the task's own `self` keeps the
        // object alive for the next line.
        self->multi_->remove(self->easy_);
        self->attached_ = false;
    });
}

// A body that has fully arrived doesn't count until read_body() has returned its empty last piece.
bool Fetch::finished() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::ended || phase_ == Phase::failed;
}

}  // namespace shell::plugins::http
