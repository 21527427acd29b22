// One request of the page: its transfer on the shared multi handle, the
// reply head, and the body held for the page (at most the plugin's limit;
// above it the transfer pauses until the page reads).
//
// Thread-safe: the commands call from the blocking pool, curl's callbacks
// run on the multi handle's strand; the state is guarded by one mutex.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "curl_multi.hpp"
#include "request_rules.hpp"
#include "shell/scope/configured_scope.hpp"

namespace shell::plugins::http {

struct FetchSpec {
    std::string method;
    std::string url;
    HeaderList headers;
    quill::Bytes body;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::uint32_t max_redirections = 20;
    scope::ConfiguredUrlScope scope;  // every redirect hop is tested against it
    std::string webview;              // the page that owns the request
};

struct ReplyHead {
    long status = 0;
    std::string status_text;
    HeaderList headers;  // names as sent, in arrival order
    std::string url;     // the final URL, after redirects
};

struct FetchLimits {
    std::size_t held_body_limit;
    std::optional<std::filesystem::path> extra_ca_file;
};

class Fetch : public std::enable_shared_from_this<Fetch> {
public:
    Fetch(FetchSpec spec, std::shared_ptr<CurlMulti> multi, FetchLimits limits);
    ~Fetch();

    const std::string& webview() const { return spec_.webview; }

    // Sends the request (once) and waits for the final reply's head, a
    // failure, or cancel().
    quill::Result<ReplyHead> send();
    // The next piece of the body, at most `max` bytes; empty at its end.
    quill::Result<quill::Bytes> read_body(std::size_t max);
    // Ends the transfer; waiters fail with "the request was cancelled".
    void cancel();
    // Whether the whole body was read (or the request ended otherwise).
    bool finished() const;

private:
    enum class Phase { created, sending, head, ended, failed };

    void start_hop();  // strand
    void on_done(CURLcode code);  // strand
    void fail_locked(std::string message);
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);

    // constant after construction
    FetchSpec spec_;
    std::shared_ptr<CurlMulti> multi_;
    FetchLimits limits_;

    // strand only
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    std::string hop_url_, hop_method_;
    HeaderList hop_headers_;
    bool hop_body_ = true;
    std::uint32_t redirects_ = 0;
    char error_[CURL_ERROR_SIZE] = {};
    ReplyHead incoming_;  // the head being read
    bool head_complete_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // guarded by mutex_
    Phase phase_ = Phase::created;
    std::optional<ReplyHead> head_;
    std::string error_text_;
    quill::Bytes held_;  // body bytes not yet handed out
    bool paused_ = false;
    bool body_done_ = false;   // curl delivered the last byte
    bool attached_ = false;    // the easy handle is in the multi handle
};

}  // namespace shell::plugins::http
