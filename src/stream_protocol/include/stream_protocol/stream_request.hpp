// The streaming scheme's view of one web-view request and its answer.
//
// The shell adapts its URI-scheme request to StreamRequest and wraps its
// one-shot scheme answer in a StreamResponder; the handler and the page's
// `stream_reply` answer through it exactly once, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ipc_args.hpp"

namespace quill::stream_protocol {

using RequestHeaders = std::map<std::string, std::string, std::less<>>;  // lower-case names
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;  // in sending order

struct StreamRequest {
    std::string method;         // "GET", "OPTIONS", ...
    std::string uri;            // the whole request URI, "quillstream://localhost/abc?x=1"
    RequestHeaders headers;     // values as sent, bytes unchanged
    std::string webview_label;  // the requesting web view
};

struct StreamResponse {
    std::uint16_t status = 200;
    ResponseHeaders headers;
    Bytes body;
    // A body that still arrives from the page, sent on as it comes (`body`
    // is then empty).
    std::shared_ptr<PieceQueue> arriving;
};

// One-shot: respond() is called at most once. May be moved to and answered
// from any thread; the shell marshals the answer to its web view.
class StreamResponder {
public:
    virtual ~StreamResponder() = default;
    virtual void respond(StreamResponse response) = 0;
};

using StreamResponderPtr = std::unique_ptr<StreamResponder>;

}  // namespace quill::stream_protocol
