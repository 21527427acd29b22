// How the coordinator child reaches its workers. The language library's RPC
// client leaves making each link to this process: it connects within a time
// limit and, for a lent computer, writes the 32 token bytes first, so the
// link is exactly the lending proxy's form (the token, then RPC) with
// nothing relaying between. A worker on this computer's loopback is served
// a byte only when its listener belongs to our own user.
//
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "local_ai/pool/pool_address.hpp"

namespace quill::local_ai::pool {

// The tokens of the links about to be made, by endpoint ("ip:port", as the
// library names it); replaces what was set before.
void set_worker_tokens(std::map<std::string, PoolToken> tokens);

// A connected blocking TCP socket to `endpoint` (no delay, keep-alive), its
// token already written when one was set for it. Errors: "<endpoint> is not
// an ip:port address", "cannot reach the worker at <endpoint>: <why>", a
// loopback listener's owner check ("... belongs to another user (uid n)"),
// "the token could not be sent to <endpoint>: <why>".
Result<UniqueFd> open_worker_link(std::string_view endpoint);

// Makes the library's RPC client open its links through open_worker_link
// (a failure is written to standard error, and the library then reports
// the link as not made). Errors: "the RPC backend has no
// ggml_backend_rpc_set_connector".
Status route_worker_links();

}  // namespace quill::local_ai::pool
