// What a file or system operation gives: its value, or the system's error
// code (IoResult<> when there is no value).
#pragma once

#include <expected>
#include <system_error>

namespace quill {

template <class T = void>
using IoResult = std::expected<T, std::error_code>;

}  // namespace quill
