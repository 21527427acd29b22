// Small text tests shared by the local servers. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace quill::local_server {

// Every byte is a tab or in 0x20..0x7E (the form a header value must have to
// be read as text).
bool is_visible_ascii(std::string_view bytes);

}  // namespace quill::local_server
