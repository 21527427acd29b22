/*
 * Fetches an HTTPS URL with libcurl's multi interface on the caller's own thread, one hop at a
 * time. send runs one_hop, which compares curl's reading of the URL with ours, fixes the addresses
 * curl may connect to, starts the transfer and drives it until the final headers are in; a
 * redirect is checked and then begins a new hop. After a successful send, next_chunk drives the
 * same transfer and hands out the body that on_body has buffered. The curl callbacks run while
 * curl is being called and share their state through Impl, so no locking is used.
 */
#include "net/https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>


namespace quill::net {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on one wait inside curl, so that a cancel request or a timeout is noticed within
// about 200 ms even when the sockets stay silent.
constexpr std::chrono::milliseconds k_poll_step{200};
// 4u << 20 is 4,194,304 bytes. on_body compares before it appends, so the buffer can end above
// this by up to one callback's data.
constexpr std::size_t k_pause_above = 4u << 20;  // buffered body bytes before curl is paused
constexpr long k_buffer_size = 256 * 1024;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Tab and 0x20 to 0x7e pass; other controls, 0x7f and bytes from 0x80 up do not, so
// ReplyHead::header reports a value with UTF-8 text as absent. An empty value passes.
bool visible_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string address_for_resolve(const IpAddress& ip) {
    return ip.is_v4() ? to_string(ip) : "[" + to_string(ip) + "]";
}

// Takes the list over and gives it back, possibly with a new head, since appending to an empty
// list creates it. curl copies the text, so the line may be a temporary.
SlistPtr append(SlistPtr list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return list;
    (void)list.release();
    return SlistPtr(grown);
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace

// lower_name must already be in lower case, because on_header stores names that way and the
// comparison is exact. The first field of that name decides: if its value is not visible text the
// result is empty, even if a later duplicate would pass.
std::optional<std::string> ReplyHead::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return visible_text(value) ? std::optional<std::string>(value) : std::nullopt;
    return std::nullopt;
}

// Holds both curl handles and everything their callbacks touch. create gives curl the object's raw
// address, so it must stay where it was allocated while the handles live. The easy handle is
// reused across hops, and one_hop resets the per-transfer fields before each.
struct HttpsClient::Impl {
    ClientOptions options;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    // curl keeps pointers to these two lists instead of copying them, so they must outlive the
    // transfer that uses them.
    SlistPtr request_headers;
    SlistPtr resolve_entries;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The transfer in flight.
    bool attached = false;   // easy handle is in the multi handle
    bool done = false;       // curl finished it
    CURLcode result = CURLE_OK;
    bool paused = false;
    std::string refusal;     // set by the socket hook
    std::vector<IpAddress> allowed;  // addresses vetted for this hop
    // Reply parsing.
    ReplyHead head;
    bool headers_complete = false;
    // on_body fills pending; next_chunk swaps it into handed_out, which then stays unchanged until
    // the next call there.
    std::string pending, handed_out;

    // curl passes one complete header line per call. Returning the full count lets the transfer go
    // on and another number would abort it, so lines that are not understood are still reported as
    // consumed.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line: a 1xx reply before this one is forgotten.
            self->head = ReplyHead{};
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                long status = 0;
                auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
                self->head.status = status;
            }
            return n;
        }
        if (line.empty()) {
            // A blank line ends each header block. After a 100 or 103 the flag stays false, so
            // one_hop goes on waiting for the final reply.
            if (self->head.status >= 200) self->headers_complete = true;
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string name = lower_ascii(line.substr(0, colon));
        std::string value(trim_spaces(line.substr(colon + 1)));
        if (name == "content-length") {
            std::uint64_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // Only a value that is a number to its last character is recorded: "12" sets 12, while
            // "12, 12" or a number too large for 64 bits leaves the field as it was.
            if (ec == std::errc() && end == value.data() + value.size()) self->head.content_length = length;
        }
        self->head.headers.emplace_back(std::move(name), std::move(value));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        // Refusing the data does not lose it: curl keeps it and delivers it again once next_chunk
        // resumes the transfer. Appending it here as well would make those bytes appear twice.
        if (self->pending.size() >= k_pause_above) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending.append(data, n);
        return n;
    }

    // Connects only to an address this hop vetted.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(user);
        std::optional<IpAddress> ip;
        if (address->family == AF_INET) {
            Ipv4 v4;
            std::memcpy(v4.data(), &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, 4);
            ip = IpAddress{v4};
        } else if (address->family == AF_INET6) {
            Ipv6 v6;
            std::memcpy(v6.data(), &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, 16);
            ip = IpAddress{v6};
        }
        // Compares the address curl is really about to use, so one that reached curl by some way
        // other than the pinned list is stopped here. The reason goes into refusal, which
        // error_text prefers over curl's own message.
        if (!ip || std::find(self->allowed.begin(), self->allowed.end(), *ip) == self->allowed.end()) {
            self->refusal = "refused to connect to an address that was not checked (" +
                            (ip ? to_string(*ip) : std::string("unknown family")) + ")";
            return CURL_SOCKET_BAD;
        }
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    std::string error_text(CURLcode code) const {
        if (!refusal.empty()) return refusal;
        if (error_buffer[0]) return error_buffer;
        return curl_easy_strerror(code);
    }

    void detach() {
        // The easy handle must leave the multi handle before it can be added again for the next
        // hop or cleaned up. Clearing pending below drops the unread body of a redirect reply.
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
        attached = false;
        done = false;
        paused = false;
        pending.clear();
    }

    // Drives curl once: waits up to `wait` for the sockets, then lets curl
    // work and notes when the transfer has finished.
    void step(std::chrono::milliseconds wait) {
        int ready = 0;
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 0)), &ready);
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
                done = true;
                result = msg->data.result;
            }
        }
    }

    bool cancelled() const { return options.cancel && options.cancel->load(std::memory_order_relaxed); }

    // Makes sure curl reads the URL as we do: the same host and port.
    Status same_reading(const Url& url, const std::string& href) {
        // Addresses are looked up for our reading of the host, while curl connects by its own. If
        // the two differed, the checks would apply to another host than the one contacted, so such
        // a URL is refused.
        std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
        if (!u || curl_url_set(u.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK)
            return fail("the HTTP client cannot read the URL " + href);
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
        std::unique_ptr<char, CurlFree> host_owned(host);
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        std::unique_ptr<char, CurlFree> port_owned(port);
        const std::string want_port = std::to_string(url.port_or_default().value_or(0));
        if (!host || !port || lower_ascii(host) != url.host || want_port != port)
            return fail("the HTTP client reads the URL differently: " + href);
        return {};
    }

    // Vets the hop's addresses and pins curl to them.
    Status pin_addresses(const Url& url) {
        allowed.clear();
        if (url.ip) {
            allowed.push_back(*url.ip);
            return {};
        }
        if (url.host_kind != HostKind::domain) return fail("the URL has no host to connect to");
        auto addresses = options.resolve(url.host);
        if (!addresses) return fail(std::move(addresses.error()));
        if (addresses->empty()) return fail("no addresses for " + url.host);
        allowed = *addresses;
        std::string addresses_text;
        for (std::size_t i = 0; i < allowed.size(); ++i)
            addresses_text += (i ? "," : "") + address_for_resolve(allowed[i]);
        // Permanent entries (never looked up again), for the name as written
        // and without trailing dots, the form the library connects by.
        std::string bare = url.host;
        while (!bare.empty() && bare.back() == '.') bare.pop_back();
        const std::string port = ":" + std::to_string(url.port_or_default().value_or(443));
        SlistPtr list;
        // For "example.com" on port 443 the entries are "-example.com:443", which removes what
        // curl cached before, then "example.com:443:" followed by the address list. A name written
        // "example.com." gets a second pair for the bare form; otherwise the break avoids adding
        // the same pair twice.
        for (const std::string& name : {url.host, bare}) {
            list = append(std::move(list), "-" + name + port);
            list = append(std::move(list), name + port + ":" + addresses_text);
            if (bare == url.host) break;
        }
        resolve_entries = std::move(list);
        curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, resolve_entries.get());
        return {};
    }

    // One request, no redirects: until its headers are in.
    SendResult one_hop(const Url& url, const std::vector<std::string>& headers) {
        detach();
        refusal.clear();
        error_buffer[0] = '\0';
        head = ReplyHead{};
        headers_complete = false;
        const std::string href = url.href_without_fragment();
        if (auto same = same_reading(url, href); !same) return {Outcome::failed, {}, same.error()};
        if (auto pinned = pin_addresses(url); !pinned) return {Outcome::failed, {}, pinned.error()};

        SlistPtr list;
        for (const auto& h : headers) list = append(std::move(list), h);
        request_headers = std::move(list);
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, request_headers.get());
        curl_easy_setopt(easy.get(), CURLOPT_URL, href.c_str());
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
            return {Outcome::failed, {}, "the HTTP client cannot start a request"};
        attached = true;

        std::optional<Clock::time_point> waiting_since;
        while (!headers_complete) {
            if (cancelled()) return {Outcome::cancelled, {}, {}};
            if (done) {
                if (result == CURLE_OK && head.status >= 200) break;  // a reply without a body
                return {Outcome::failed, {}, error_text(result)};
            }
            auto wait = k_poll_step;
            if (!waiting_since) {
                // The pretransfer time stays 0 until connecting and the TLS handshake are over, so
                // header_timeout counts from when the request can be sent. Until then
                // connect_timeout is the limit.
                curl_off_t sent_at = 0;
                curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &sent_at);
                if (sent_at > 0) waiting_since = Clock::now();
            }
            if (waiting_since) {
                auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *waiting_since);
                if (waited >= options.header_timeout) {
                    detach();
                    return {Outcome::failed, {},
                            "no reply from the server for " +
                                std::to_string(options.header_timeout.count() / 1000) + "s"};
                }
                wait = std::min(wait, options.header_timeout - waited);
            }
            step(wait);
        }
        return {Outcome::ok, head, {}};
    }
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsClient::~HttpsClient() {
    // Being declared after multi, easy is destroyed first, so it has to be taken out of multi
    // before that.
    if (impl_) impl_->detach();
}

Result<std::unique_ptr<HttpsClient>> HttpsClient::create(ClientOptions options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->multi.reset(curl_multi_init());
    impl->easy.reset(curl_easy_init());
    if (!impl->multi || !impl->easy) return fail("the HTTP client could not be made");
    CURL* e = impl->easy.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");  // no proxy from the environment: every address we reach is vetted
    set(CURLOPT_USERAGENT, impl->options.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl->options.connect_timeout.count()));
    set(CURLOPT_BUFFERSIZE, k_buffer_size);
    set(CURLOPT_ERRORBUFFER, impl->error_buffer);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, impl.get());
    set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    set(CURLOPT_WRITEDATA, impl.get());
    set(CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, impl.get());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl->options.ca_file) set(CURLOPT_CAINFO, impl->options.ca_file->c_str());
    if (!ok) return fail("the HTTP client could not be set up");
    return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

// headers is asked again for each hop with that hop's URL, so its answer can depend on the host.
// visited holds the start URL and every redirect accepted so far; the loop has no hop limit of its
// own, so a chain ends by a final reply, a failure, a cancel or a refusal from check_redirect.
SendResult HttpsClient::send(const Url& url, const HeaderBuilder& headers) {
    Impl& s = *impl_;
    std::vector<Url> visited{url};
    Url current = url;
    for (;;) {
        SendResult hop = s.one_hop(current, headers(current));
        if (hop.outcome != Outcome::ok || !is_redirect(hop.head.status)) return hop;
        auto location = hop.head.header("location");
        if (!location) return hop;  // a redirect status without a place to go is the final reply
        auto next = parse_url(*location, &current);
        s.detach();
        if (!next) return {Outcome::failed, {}, "invalid redirect location: " + next.error()};
        if (auto allowed = s.options.check_redirect(*next, visited); !allowed)
            return {Outcome::failed, {}, allowed.error()};
        visited.push_back(*next);
        current = std::move(*next);
    }
}

Chunk HttpsClient::next_chunk(std::chrono::milliseconds stall) {
    Impl& s = *impl_;
    s.handed_out.clear();
    const auto start = Clock::now();
    for (;;) {
        // Buffered data goes out before done is looked at, so bytes that arrived ahead of the end
        // or of a failure still reach the caller.
        if (!s.pending.empty()) {
            std::swap(s.handed_out, s.pending);
            // The swap has to come first: curl_easy_pause may call on_body before it returns, and
            // those bytes must land in pending, not in the buffer being handed out.
            if (s.paused) {
                s.paused = false;
                curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
            }
            return {ChunkKind::data, s.handed_out, {}};
        }
        if (s.done) {
            if (s.result == CURLE_OK) return {ChunkKind::end, {}, {}};
            return {ChunkKind::failed, {}, s.error_text(s.result)};
        }
        if (s.cancelled()) return {ChunkKind::cancelled, {}, {}};
        // The stall clock starts anew with each call. A stalled result leaves the transfer
        // attached, so a later call can still pick up its data.
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (waited >= stall) return {ChunkKind::stalled, {}, {}};
        s.step(std::min(k_poll_step, stall - waited));
    }
}

}  // namespace quill::net
