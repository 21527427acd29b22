// An HTTPS client for downloads of the back end (libcurl underneath, kept out
// of this header). One client per transfer. It:
// - speaks HTTPS only, ignores proxy settings, sends the User-Agent
//   the caller gives and gives up connecting (TCP and TLS) after the
//   connect time-out;
// - follows redirects itself, up to what the redirect hook allows, parsing
//   each Location by the WHATWG rules against the URL that sent it, and asks
//   the caller for the request headers of every hop anew;
// - resolves every host name through the caller's resolver and pins the
//   connection to exactly those addresses, so no second lookup by the HTTP
//   library can change where it connects; an IP-literal host is connected to
//   as it is;
// - limits the wait for a reply's headers once the request is out;
// - reads the cancel flag at least every 200 ms while it waits for anything.
//
// Not thread-safe: one thread drives a client. The cancel flag may be set
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/ip_address.hpp"
#include "net/url.hpp"

namespace quill::net {

// Set from any thread to stop a transfer.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ReplyHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::optional<std::uint64_t> content_length;                // the announced body length

    // The first value of a header, when it is visible text.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds header_timeout{60'000};
    std::optional<std::filesystem::path> ca_file;
    std::string user_agent = "Quillmark";
    // Addresses for a host name, or a message that fails the request.
    std::function<Result<std::vector<IpAddress>>(const std::string& host)> resolve;
    // Sees each redirect before it is followed: the next URL and the URLs
    // visited so far (the first one and each that answered with a
    // redirect). A message refuses it.
    std::function<Status(const Url& next, const std::vector<Url>& visited)> check_redirect;
    CancelFlag cancel;
};

// The request headers ("Name: value") for one hop of a request.
using HeaderBuilder = std::function<std::vector<std::string>(const Url& hop)>;

enum class Outcome { ok, cancelled, failed };

struct SendResult {
    Outcome outcome = Outcome::failed;
    ReplyHead head;       // ok
    std::string message;  // failed: the client's text
};

enum class ChunkKind { data, end, stalled, cancelled, failed };

struct Chunk {
    ChunkKind kind = ChunkKind::failed;
    std::string_view data;  // valid until the next call on the client
    std::string message;    // failed: the client's text
};

class HttpsClient {
public:
    // Fails with the library's text when it cannot make a handle.
    static Result<std::unique_ptr<HttpsClient>> create(ClientOptions options);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // A GET of `url`, redirects followed; returns once the final reply's
    // headers are in. Its body is then read with next_chunk(). A new send()
    // drops the body of the previous reply.
    SendResult send(const Url& url, const HeaderBuilder& headers);

    // The next piece of the current reply's body, waiting at most `stall` for
    // it; `end` after the last one.
    Chunk next_chunk(std::chrono::milliseconds stall);

private:
    struct Impl;
    explicit HttpsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill::net
