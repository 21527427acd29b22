/*
 * Formats an error code as its message plus number, ending like "(os error 2)".
 */
#include "core/io_result.hpp"

namespace quill {

std::string io_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace quill
