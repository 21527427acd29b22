/*
 * Builds the reply that carries a JSON value to the page. A value that cannot be written turns
 * into an error reply with the writer's message.
 */
#include "shell/invoke.hpp"

#include <exception>
#include <optional>
#include <string>

namespace shell {

InvokeReply InvokeReply::error_message(std::string_view message) {
    quill::json::Json j = std::string(message);
    // Replaces invalid UTF-8 instead of throwing, since of_json relies on this path after a write
    // has failed.
    return error_json(j.dump(-1, ' ', false, quill::json::Json::error_handler_t::replace));
}

InvokeReply InvokeReply::of_json(const quill::json::Json& value) {
    std::string error;
    auto text = write_json(value, &error);
    if (!text) return error_message(error);
    return ok_json(std::move(*text));
}

std::optional<std::string> write_json(const quill::json::Json& value, std::string* error) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace shell
