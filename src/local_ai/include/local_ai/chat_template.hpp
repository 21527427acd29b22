// Chat messages to a model's prompt: the GGUF file's own chat template
// rendered with the Jinja engine (with the generation-tag rewrite), else
// llama.cpp's built-in formatter, else the same chain once more with the
// system messages folded into the first user message.
//
// The prompt comes back as parts that say which text came from the messages,
// so that special-token text inside a message is never tokenized as a
// special token (prompt_tokens.hpp).
//
// Thread-safe: pure over its arguments (the model is only read).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_ai/llama_common.hpp"

struct llama_model;

namespace quill::local_ai {

struct ChatMessage {
    std::string role;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
    static constexpr std::string_view json_name = "ChatMessage";
    static constexpr auto json_fields =
        std::make_tuple(json::field("role", &ChatMessage::role), json::field("content", &ChatMessage::content));
};

using PromptPart = llama_common::PromptPart;
using PromptParts = std::vector<PromptPart>;

// The whole prompt text.
std::string prompt_text(const PromptParts& parts);

// {% generation %} becomes {% if true %} and {% endgeneration %} becomes
// {% endif %}, white-space control marks kept ({%- endgeneration -%} becomes
// {%- endif -%}, so a pair written in two styles stays a pair); everything
// else is copied unchanged.
std::string rewrite_generation_tags(std::string_view tmpl);

// The system texts (joined with two line feeds) put before the first user
// message's content, or as a user message of their own in front when there
// is no user message; the other messages unchanged.
std::vector<ChatMessage> fold_system_messages(const std::vector<ChatMessage>& messages);

// The template chain for one list of messages. `tmpl` is the GGUF file's
// template; `llama_template` is llama.cpp's template lookup of the model
// (none: the model has none, "chatml" is used). Jinja failures are logged at
// debug level and lead to llama.cpp's formatter, whose failure is returned:
// "chat template failed: <why>" or "invalid chat message: <why>".
Result<PromptParts> render_chat_template(const std::optional<std::string>& tmpl, std::string_view bos_token,
                                         std::string_view eos_token, const std::optional<std::string>& llama_template,
                                         const std::vector<ChatMessage>& messages);

// The prompt step of generation: reads "tokenizer.chat_template" of the
// file at `path`, the model's BOS and EOS texts, and runs the chain, once
// more with the system messages folded in when it fails and the chat has
// any. The error is that of the last rendering.
Result<PromptParts> build_chat_prompt(const llama_model* model, const std::filesystem::path& path,
                                      const std::vector<ChatMessage>& messages);
// The same over given texts (the model's part already looked up).
Result<PromptParts> build_chat_prompt(const std::optional<std::string>& tmpl, std::string_view bos_token,
                                      std::string_view eos_token, const std::optional<std::string>& llama_template,
                                      const std::vector<ChatMessage>& messages);

// "tokenizer.chat_template" of a GGUF file; none when the file does not
// open or the key is missing or not a string.
std::optional<std::string> read_chat_template(const std::filesystem::path& path);

}  // namespace quill::local_ai
