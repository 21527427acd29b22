// The HTTP exchange as the local servers' handlers see it, free of the
// network library: a whole request in, a response (or an open event stream)
// out, answerable later from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::local_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // as sent ("POST")
    std::string path;    // the target before "?"
    std::string query;   // the target after "?" (empty when there is none)
    HeaderList headers;  // names in lower case, in the order they came
    std::string body;

    // The first value of the header `name` (lower case), as raw bytes.
    const std::string* header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    }
};

struct Response {
    unsigned status = 200;
    HeaderList headers;  // names as they are to be written
    std::string body;
};

inline Response empty_response(unsigned status) { return Response{status, {}, {}}; }
inline Response json_response(unsigned status, std::string body) {
    return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

// A response body that stays open: text written to it reaches the client as
// it is written. It ends when close() is called, when the client goes away,
// when a write fails, or when the server is torn down.
//
// Thread-safe.
class EventStream {
public:
    virtual ~EventStream() = default;
    // Queues `bytes`; false once the stream has ended.
    virtual bool write(std::string bytes) = 0;
    // Ends the stream after what was written is sent.
    virtual void close() = 0;
    // Runs `fn` once, when the stream has ended (at once if it has already).
    virtual void on_end(std::function<void()> fn) = 0;
};

// One request's answer. The first respond() or open_stream() counts; later
// calls are ignored (open_stream then returns a stream that has ended). A
// handler that lets go of the exchange without answering gets a 500.
//
// Thread-safe: may be answered from any thread.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual void respond(Response response) = 0;
    // Sends `head`'s status and headers with an open body (chunked).
    virtual std::shared_ptr<EventStream> open_stream(Response head) = 0;
    // Runs `task` later (never inline) on the thread that serves this
    // exchange's connection: an answer given from there reaches the
    // connection without a further hand-over between threads. Posted from
    // within the handler's own call, it runs as soon as the handler returns.
    virtual void post(std::function<void()> task) = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(Request, ExchangePtr)>;

struct Route {
    std::string path;                                      // matched exactly
    std::vector<std::pair<std::string, Handler>> methods;  // method name -> handler
};

}  // namespace quill::local_server
