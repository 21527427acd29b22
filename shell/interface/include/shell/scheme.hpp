// Custom URI schemes of the application (the media scheme, for example).
// The handler runs on the main thread for every request of the scheme; it
// answers through the responder, once, from any thread. A responder dropped
// unanswered answers 500.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ipc_args.hpp"
#include "shell/invoke.hpp"

namespace shell {

struct SchemeRequest {
    std::string method;  // "GET", "OPTIONS", ...
    std::string uri;     // the whole URI
    std::string path;    // the URI's path
    Headers headers;     // lower-case names
    quill::Bytes body;
    std::string webview_label;  // the requesting web view
};

// Response headers, sent in this order.
using OrderedHeaders = std::vector<std::pair<std::string, std::string>>;

struct SchemeResponse {
    int status = 200;
    OrderedHeaders headers;  // "content-type" among them
    quill::Bytes body;
    // A body that still arrives from the page in pieces, sent on as it
    // comes (`body` is then empty); a body that fails ends the response.
    std::shared_ptr<quill::PieceQueue> arriving;
};

class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};
using SchemeResponderPtr = std::shared_ptr<SchemeResponder>;

class AppHandle;
using SchemeHandler = std::function<void(AppHandle& app, SchemeRequest request, SchemeResponderPtr responder)>;

}  // namespace shell
