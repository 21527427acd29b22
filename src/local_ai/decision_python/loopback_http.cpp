#include "loopback_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "net/ip_address.hpp"
#include "net/socket_owner.hpp"

namespace quill::local_ai::decision_python {
namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Curl may call this many times for one body, with pieces that are not NUL-terminated. Returning
// anything but the full size makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Runs once the connection stands and before the request (and its key)
// goes out: the listener must be of our own user, not one that another
// account bound on the server's port first.
int check_peer(void* refusal, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto peer = net::parse_ip_literal(peer_ip ? peer_ip : "");
    auto local = net::parse_ip_literal(local_ip ? local_ip : "");
    // The verdict starts as a refusal, so an address that is null or does not parse leaves it
    // standing and the key stays unsent.
    Status ours = fail(std::string("cannot tell who owns the other end of the connection"));
    if (peer && local)
        ours = net::check_loopback_peer_is_ours(net::TcpEnd{*local, static_cast<std::uint16_t>(local_port)},
                                                net::TcpEnd{*peer, static_cast<std::uint16_t>(peer_port)});
    if (ours) return CURL_PREREQFUNC_OK;
    *static_cast<std::string*>(refusal) = std::move(ours.error());
    // The abort gives curl only a generic error, so the reason travels through `refusal`.
    return CURL_PREREQFUNC_ABORT;
}

}  // namespace

std::expected<LoopbackReply, LoopbackFailure> loopback_request(std::uint16_t port, std::string_view path,
                                                               std::string_view bearer, const std::string* json_body,
                                                               std::chrono::milliseconds limit) {
    // Global setup must come before other curl use, and call_once keeps two first calls from
    // racing.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(LoopbackFailure{false, false, "could not make an HTTP client"});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    // The key goes in a header only; it is never logged.
    std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(bearer)).c_str()));
    // Append returns the head of the list, so the list is released and taken back, not freed in
    // between.
    if (json_body) headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    LoopbackReply reply;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Keeps curl from using signals for timeouts, which do not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Curl takes 0 as no timeout at all, so callers must pass at least 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    std::string refusal;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &check_peer);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &refusal);
    if (json_body) {
        // Setting the fields also makes the request a POST. Curl keeps the pointer, so `json_body`
        // must live until perform returns; the explicit size lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    // Comes before the look at rc, since a refusal also makes perform fail and would otherwise
    // pass for a plain transport error.
    if (!refusal.empty()) return std::unexpected(LoopbackFailure{false, true, std::move(refusal)});
    // Read even after a failure: if time runs out midway through the body of a 200, got_status is
    // true; if no connection was made, the status stays 0 and got_status is false.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (rc != CURLE_OK)
        return std::unexpected(LoopbackFailure{reply.status != 0, false, error[0] ? error : curl_easy_strerror(rc)});
    return reply;
}

// The views point to string literals, so they stay valid after the call.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace quill::local_ai::decision_python
