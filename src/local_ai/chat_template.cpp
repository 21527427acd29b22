/*
 * Turns a list of chat messages into the prompt text for a model, cut into parts that keep message
 * content apart from the template's own text. The build_chat_prompt that takes a model gathers
 * templates and special tokens for its overload, which renders once and, if that fails with system
 * messages present, renders again with those folded into a user message. Each render tries the
 * Jinja template first, when there is one, and falls back to llama.cpp's formatter. Nothing is
 * kept between calls, and failures come back as Result values.
 */
#include "local_ai/chat_template.hpp"

#include <algorithm>
#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gguf.h"
#include "job_process/utf8_stream.hpp"
#include "llama.h"
#include "local_ai/llama_support.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::local_ai {
namespace {

constexpr std::string_view k_target = "quill_mark_lib::local_ai::engine";

struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};

std::string trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Renders after the generation tags have been rewritten, and treats output that is not UTF-8 as a
// failure, so that render_chat_template moves on to the llama.cpp formatter.
Result<PromptParts> render_jinja(const std::string& tmpl, std::string_view bos, std::string_view eos,
                                 const std::vector<ChatMessage>& messages) {
    std::vector<llama_common::TemplateMessage> ms;
    ms.reserve(messages.size());
    for (const auto& m : messages) ms.push_back({m.role, m.content});
    auto parts = llama_common::render_jinja_chat_template(rewrite_generation_tags(tmpl), ms, bos, eos);
    if (!parts) return parts;
    if (!is_valid_utf8(prompt_text(*parts))) return fail("chat template render failed: output is not UTF-8");
    return parts;
}

// llama.cpp's formatter over one list of messages, as one text.
Result<std::string> apply_llama_template(const std::string& tmpl, const std::vector<ChatMessage>& messages) {
    // The entries hold bare pointers into the messages, so those strings must stay unchanged until
    // the last formatter call below.
    std::vector<llama_chat_message> chat;
    chat.reserve(messages.size());
    for (const auto& m : messages) {
        // The formatter takes C strings, which end at the first NUL: text after one would be lost
        // without an error.
        if (m.role.find('\0') != std::string::npos || m.content.find('\0') != std::string::npos)
            return fail("invalid chat message: a role or content holds a NUL character");
        chat.push_back({m.role.c_str(), m.content.c_str()});
    }
    // A first guess at the output size. One message with role "user" and content "Hello" gives 256
    // + 2 * (4 + 5) + 64 = 338 bytes. A guess that is too small costs a second call, not a wrong
    // result.
    std::size_t guess = 256;
    for (const auto& m : messages) guess += 2 * (m.role.size() + m.content.size()) + 64;
    std::vector<char> buf(guess);
    // The true asks for the opening of the assistant's turn at the end. The return value is the
    // full length needed, even if the buffer is too small, or negative for an unsupported
    // template. The buffer length is a 32-bit number, hence the cap.
    int32_t n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), true, buf.data(),
                                          static_cast<int32_t>(std::min<std::size_t>(buf.size(), INT32_MAX)));
    if (n < 0) return fail("chat template failed: llama.cpp does not support this template");
    if (static_cast<std::size_t>(n) > buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), true, buf.data(), n);
        if (n < 0) return fail("chat template failed: llama.cpp does not support this template");
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The formatter's text in parts: the messages are rendered once with a
// marker in place of each content, and the contents are put where the
// markers landed; the result must equal the real rendering (the contents
// as given, or trimmed, as some formats do).
Result<PromptParts> format_with_llama(const std::optional<std::string>& llama_template,
                                      const std::vector<ChatMessage>& messages) {
    // With no template from the model, the formatter's "chatml" layout is used.
    const std::string tmpl = llama_template.value_or("chatml");
    auto real = apply_llama_template(tmpl, messages);
    if (!real) return fail(std::move(real.error()));

    std::vector<ChatMessage> marked = messages;
    std::vector<std::string> markers(messages.size());
    for (std::size_t i = 0; i < marked.size(); ++i) {
        // An empty content gets no marker, so the formatter sees it as empty in both renderings
        // and it adds no part of its own.
        if (marked[i].content.empty()) continue;
        // The marker is the message index between the private-use characters U+E000 and U+E001.
        // The closing character keeps the marker of message 1 from matching the start of the
        // marker of message 10.
        markers[i] = "\xee\x80\x80" + std::to_string(i) + "\xee\x80\x81";
        marked[i].content = markers[i];
    }
    auto skeleton = apply_llama_template(tmpl, marked);
    if (!skeleton) return fail(std::move(skeleton.error()));

    // The first pass takes the contents as given, the second trims them. If a format turns " Hi "
    // into "Hi", the first pass gives a text longer than the real one and the second gives the
    // match.
    for (bool trimmed : {false, true}) {
        PromptParts parts;
        std::size_t at = 0;
        bool found_all = true;
        for (std::size_t i = 0; i < messages.size() && found_all; ++i) {
            if (markers[i].empty()) continue;
            // Searching onward from the last hit requires the contents to appear in message order.
            const std::size_t hit = skeleton->find(markers[i], at);
            if (hit == std::string::npos) {
                found_all = false;
                break;
            }
            if (hit > at) parts.push_back({skeleton->substr(at, hit - at), false});
            std::string content = trimmed ? trim(messages[i].content) : messages[i].content;
            if (!content.empty()) parts.push_back({std::move(content), true});
            at = hit + markers[i].size();
        }
        // Both passes search the same skeleton, so a marker missing in this one would be missing
        // in the next.
        if (!found_all) break;
        if (at < skeleton->size()) parts.push_back({skeleton->substr(at), false});
        // A format may react to the content itself, which the markers would hide. Comparing whole
        // texts catches that: parts are returned only if they join to the real prompt byte for
        // byte.
        if (prompt_text(parts) == *real) return parts;
    }
    return fail("chat template failed: the messages could not be told apart from the template's text");
}

}  // namespace

std::string prompt_text(const PromptParts& parts) {
    std::string out;
    for (const auto& p : parts) out += p.text;
    return out;
}

// Turns a generation block into an if block that is always true, so its body is still rendered and
// the pair stays balanced: "{%- generation %}" becomes "{%- if true %}". A tag that has more in it
// than the bare word is copied as it stands.
std::string rewrite_generation_tags(std::string_view tmpl) {
    if (tmpl.find("generation") == std::string_view::npos) return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t open = tmpl.find("{%", at);
        if (open == std::string_view::npos) break;
        const std::size_t close = tmpl.find("%}", open + 2);
        // An opening without a close ends the loop, and the text from there on is copied
        // unchanged.
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(at, open - at));
        std::string tag(tmpl.substr(open, close + 2 - open));
        // White-space control marks stay as they are, so that both tags of a
        // pair are rewritten whichever way each is written.
        std::string_view inner = tmpl.substr(open + 2, close - open - 2);
        if (!inner.empty() && (inner.front() == '-' || inner.front() == '+')) inner.remove_prefix(1);
        if (!inner.empty() && (inner.back() == '-' || inner.back() == '+')) inner.remove_suffix(1);
        const std::string word = trim(inner);
        if (word == "generation") tag.replace(tag.find("generation"), 10, "if true");
        else if (word == "endgeneration") tag.replace(tag.find("endgeneration"), 13, "endif");
        out += tag;
        at = close + 2;
    }
    out.append(tmpl.substr(at));
    return out;
}

// Joins the system contents with blank lines and puts them before the first user message: system
// "A", system "B" and user "Hi" become one user message "A\n\nB\n\nHi". Other messages keep their
// order. If the joined text is empty, the system messages are simply dropped.
std::vector<ChatMessage> fold_system_messages(const std::vector<ChatMessage>& messages) {
    std::string system;
    bool first = true;
    for (const auto& m : messages) {
        if (m.role != "system") continue;
        if (!first) system += "\n\n";
        system += m.content;
        first = false;
    }
    std::vector<ChatMessage> out;
    bool placed = false;
    for (const auto& m : messages) {
        if (m.role == "system") continue;
        if (!placed && m.role == "user" && !system.empty()) {
            out.push_back({"user", system + "\n\n" + m.content});
            placed = true;
        } else {
            out.push_back(m);
        }
    }
    // With no user message to join, the system text opens the list as a user message of its own.
    if (!placed && !system.empty()) out.insert(out.begin(), ChatMessage{"user", system});
    return out;
}

Result<PromptParts> render_chat_template(const std::optional<std::string>& tmpl, std::string_view bos_token,
                                         std::string_view eos_token, const std::optional<std::string>& llama_template,
                                         const std::vector<ChatMessage>& messages) {
    if (tmpl) {
        auto parts = render_jinja(*tmpl, bos_token, eos_token, messages);
        if (parts) return parts;
        // The Jinja error goes to the log only; if the formatter fails too, the caller sees the
        // formatter's error.
        log::debug(k_target, "local-ai: jinja template render failed: {}", parts.error());
    }
    return format_with_llama(llama_template, messages);
}

// Gives nothing when the file cannot be opened as GGUF, lacks the key, or holds a value there that
// is not a string. With no_alloc set, no tensor data is loaded.
std::optional<std::string> read_chat_template(const std::filesystem::path& path) {
    llama_support::route_log();
    gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
    std::unique_ptr<gguf_context, GgufFree> g(gguf_init_from_file(path.c_str(), params));
    if (!g) return std::nullopt;
    const int64_t id = gguf_find_key(g.get(), "tokenizer.chat_template");
    // The type is checked first because gguf_get_val_str aborts on a value of another type.
    if (id < 0 || gguf_get_kv_type(g.get(), id) != GGUF_TYPE_STRING) return std::nullopt;
    // The text belongs to the GGUF context, so it is copied before the context is freed.
    return std::string(gguf_get_val_str(g.get(), id));
}

Result<PromptParts> build_chat_prompt(const llama_model* model, const std::filesystem::path& path,
                                      const std::vector<ChatMessage>& messages) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // Token pieces can be arbitrary bytes; decoding them here keeps a bad one from failing the
    // UTF-8 check in render_jinja.
    const std::string bos = decode_utf8_lossy(llama_support::token_piece(vocab, llama_vocab_bos(vocab), true));
    const std::string eos = decode_utf8_lossy(llama_support::token_piece(vocab, llama_vocab_eos(vocab), true));
    std::optional<std::string> llama_template;
    if (const char* t = llama_model_chat_template(model, nullptr)) llama_template = t;
    return build_chat_prompt(read_chat_template(path), bos, eos, llama_template, messages);
}

// The second attempt serves templates that reject a system role. Without a system message it would
// repeat the first, so the first error is returned; otherwise the outcome of the second attempt
// stands.
Result<PromptParts> build_chat_prompt(const std::optional<std::string>& tmpl, std::string_view bos,
                                      std::string_view eos, const std::optional<std::string>& llama_template,
                                      const std::vector<ChatMessage>& messages) {
    auto first = render_chat_template(tmpl, bos, eos, llama_template, messages);
    if (first) return first;
    const bool any_system =
        std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.role == "system"; });
    if (!any_system) return first;
    return render_chat_template(tmpl, bos, eos, llama_template, fold_system_messages(messages));
}

}  // namespace quill::local_ai
