// Reading a custom-scheme request of the web view and answering it.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/piece_queue.hpp"

#include "shell/ipc_protocol.hpp"
#include "shell/invoke.hpp"
#include "shell/scheme.hpp"

namespace shell::gtk {

// The request's headers with lower-case names.
Headers request_headers(WebKitURISchemeRequest* request);

// Reads the whole body without blocking the loop; `done` runs on the main
// thread with the bytes (empty when there is no body or it cannot be read).
// A body longer than `most` is read only to its first most + 1 bytes.
void read_request_body(WebKitURISchemeRequest* request, std::function<void(quill::Bytes)> done,
                       std::size_t most = SIZE_MAX);

// Answers the request (the body is handed over without a copy); the
// headers go out in the order given. The body is read out in pieces small
// enough for WebKit's cheapest path to the page (see piece_stream.hpp).
void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers, GBytes* body);
void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers, quill::Bytes body);
// Answers with a body that still arrives from the page, read out as it comes
// (see arriving_stream.hpp).
void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers,
                    std::shared_ptr<quill::PieceQueue> body);
void finish_request(WebKitURISchemeRequest* request, ipc::HttpReply reply);

}  // namespace shell::gtk
