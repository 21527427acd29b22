// How a read of a request ended, for the servers that answer it: bytes that
// are not HTTP get a 400; the socket's own errors and a client that left
// partway get no answer.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace quill::local_server {

inline bool is_malformed_http(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    return ec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace quill::local_server
