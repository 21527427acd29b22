// Chat templates through the Jinja engine of llama.cpp's common library (our
// patched build of it, see jinja_engine/CMakeLists.txt).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// The engine's headers define helpers this file does not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#pragma GCC diagnostic pop

#include "local_ai/llama_common.hpp"

namespace quill::local_ai::llama_common {
namespace {

using jinja::func_args;
using jinja::is_val;
using jinja::mk_val;
using jinja::value;

// The range from tab to carriage return also takes in line feed, vertical tab and form feed; 0x1c
// to 0x1f are separators that Python's isspace accepts too.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_alpha(unsigned char c) { return ascii_lower(c) || ascii_upper(c); }

// Joins the text into a plain std::string, which carries no input marks. A method that returns
// text made from it has to put the marks back, as splitlines_method does.
std::string self_text(const func_args& args) {
    args.ensure_vals<jinja::value_string>();
    return args.get_pos(0)->as_string().str();
}

// A predicate method: true when the text is not empty and every byte passes.
jinja::func_handler every_byte(bool (*pass)(unsigned char)) {
    // The bytes of a non-ASCII character pass none of the tests installed below, so a text holding
    // one gives false.
    return [pass](const func_args& args) -> value {
        args.ensure_count(1, 1);
        const std::string s = self_text(args);
        bool ok = !s.empty();
        for (unsigned char c : s) ok = ok && pass(c);
        return mk_val<jinja::value_bool>(ok);
    };
}

// islower / isupper: at least one cased letter, and none of the other case.
jinja::func_handler cased(bool lower) {
    return [lower](const func_args& args) -> value {
        args.ensure_count(1, 1);
        const std::string s = self_text(args);
        // For islower, "a1" gives true, "Ab" sets both flags and gives false, and "12" gives false
        // because no letter sets `any`.
        bool any = false, wrong = false;
        for (unsigned char c : s) {
            if (lower ? ascii_lower(c) : ascii_upper(c)) any = true;
            if (lower ? ascii_upper(c) : ascii_lower(c)) wrong = true;
        }
        return mk_val<jinja::value_bool>(any && !wrong);
    };
}

// Python's slice bounds for optional start and end arguments.
std::pair<std::size_t, std::size_t> bounds(const func_args& args, std::size_t first_index, std::size_t length) {
    // An undefined or none argument takes the fallback, and a negative one counts from the end.
    // With length 5, -2 becomes 3, -9 becomes -4 and then 0, and 9 becomes 5. Positions are byte
    // offsets.
    auto clamp = [length](const value& v, std::int64_t fallback) -> std::size_t {
        std::int64_t n = v->is_undefined() || v->is_none() ? fallback : v->as_int();
        if (n < 0) n += static_cast<std::int64_t>(length);
        return static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(length)));
    };
    const std::size_t start = clamp(args.get_pos(first_index, mk_val<jinja::value_undefined>()), 0);
    const std::size_t end =
        clamp(args.get_pos(first_index + 1, mk_val<jinja::value_undefined>()), static_cast<std::int64_t>(length));
    // Keeps end at or after start, so that the callers' unsigned end - start cannot wrap: start 4
    // with end 2 gives the empty range {4, 4}.
    return {start, std::max(start, end)};
}

// The arguments of count and rfind: the text, what to look for, and the
// optional start and end.
struct Search {
    // Owned copies: the string views that count_method and rfind_method take point into this
    // record.
    std::string text, sub;
    std::size_t start = 0, end = 0;
};
Search search_args(const func_args& args) {
    args.ensure_count(2, 4);
    Search s;
    s.text = self_text(args);
    args.ensure_val<jinja::value_string>(args.get_pos(1));
    s.sub = args.get_pos(1)->as_string().str();
    // Reads positions 2 and 3, which follow the text itself and the text to look for.
    std::tie(s.start, s.end) = bounds(args, 2, s.text.size());
    return s;
}

value count_method(const func_args& args) {
    const Search s = search_args(args);
    const std::string_view range = std::string_view(s.text).substr(s.start, s.end - s.start);
    // An empty text matches before each byte and at the end, so "abc" gives 4. It has to be
    // answered here, because the loop below would never move forward on it.
    if (s.sub.empty()) return mk_val<jinja::value_int>(static_cast<std::int64_t>(range.size() + 1));
    std::int64_t n = 0;
    // Going on behind the whole match counts matches that do not overlap: "aa" in "aaaa" is found
    // at 0 and 2, giving 2.
    for (std::size_t at = range.find(s.sub); at != std::string_view::npos; at = range.find(s.sub, at + s.sub.size()))
        ++n;
    return mk_val<jinja::value_int>(n);
}

value rfind_method(const func_args& args) {
    const Search s = search_args(args);
    if (s.sub.size() > s.end - s.start) return mk_val<jinja::value_int>(-1);
    // Only the end is cut off, so the position found is already relative to the whole text, and
    // start is checked afterwards. For "bc" in "abcabc" with end 5 the view is "abcab" and the
    // match is at 1; with start 2 that becomes -1.
    const std::size_t at = std::string_view(s.text).substr(0, s.end).rfind(s.sub);
    if (at == std::string_view::npos || at < s.start) return mk_val<jinja::value_int>(-1);
    return mk_val<jinja::value_int>(static_cast<std::int64_t>(at));
}

// startswith / endswith with one text or a tuple (or list) of texts.
jinja::func_handler affix(bool prefix) {
    return [prefix](const func_args& args) -> value {
        args.ensure_count(2, 4);
        const std::string s = self_text(args);
        auto [start, end] = bounds(args, 2, s.size());
        const std::string_view range = std::string_view(s).substr(start, end - start);
        auto test = [&](const value& candidate) {
            if (!is_val<jinja::value_string>(candidate))
                throw jinja::raised_exception(std::string(prefix ? "startswith" : "endswith") +
                                              "() takes a string or a tuple of strings");
            const std::string a = candidate->as_string().str();
            return prefix ? range.starts_with(a) : range.ends_with(a);
        };
        const value what = args.get_pos(1);
        bool hit = false;
        if (is_val<jinja::value_array>(what)) {
            // Once one item matches, the rest are not tested, so a later item that is not a string
            // raises no error. An empty list gives false.
            for (const auto& item : what->as_array()) hit = hit || test(item);
        } else {
            hit = test(what);
        }
        return mk_val<jinja::value_bool>(hit);
    };
}

value splitlines_method(const func_args& args) {
    args.ensure_count(1, 2);
    const value self = args.get_pos(0);
    const std::string s = self_text(args);
    const bool keepends = args.get_kwarg_or_pos("keepends", 1)->as_bool();
    auto out = mk_val<jinja::value_array>();
    auto push = [&](std::string line) {
        auto v = mk_val<jinja::value_string>(std::move(line));
        // The line was built from plain text and has lost its origin. Taking the mark from the
        // original keeps a message's lines marked as input; without it, special-token text inside
        // a message could count as the template's own.
        v->val_str.mark_input_based_on(self->val_str);
        out->push_back(std::move(v));
    };
    // `begin` is where the current line starts and `i` is the byte being looked at.
    std::size_t begin = 0, i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A carriage return with a line feed is one break, so "a\r\nb" gives two lines, not three.
        // The longer sequences are the UTF-8 forms of U+0085, U+2028 and U+2029, and the size
        // checks keep the look-ahead inside the text.
        std::size_t brk = 0;  // bytes of the line break at i
        if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) brk = 1;
        else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            brk = 3;
        if (brk == 0) {
            ++i;
            continue;
        }
        push(s.substr(begin, (keepends ? i + brk : i) - begin));
        i += brk;
        begin = i;
    }
    // Adds a last line only when bytes are left after the final break: "a\n" gives one line, and
    // an empty text gives an empty list.
    if (begin < s.size()) push(s.substr(begin));
    return out;
}

// Fills the engine's table of additional string methods, through which templates reach the
// handlers above. It must run before the first template is executed.
void install_methods() {
    auto& m = jinja::extra_string_builtins();
    m["isspace"] = every_byte(ascii_space);
    m["isdigit"] = every_byte(ascii_digit);
    m["isnumeric"] = every_byte(ascii_digit);
    m["isalpha"] = every_byte(ascii_alpha);
    m["isalnum"] = every_byte([](unsigned char c) { return ascii_alpha(c) || ascii_digit(c); });
    // Not built with every_byte, because an empty text has to give true here, as in Python.
    m["isascii"] = [](const func_args& args) -> value {
        args.ensure_count(1, 1);
        const std::string s = self_text(args);
        return mk_val<jinja::value_bool>(std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; }));
    };
    m["islower"] = cased(true);
    m["isupper"] = cased(false);
    m["count"] = count_method;
    m["rfind"] = rfind_method;
    m["startswith"] = affix(true);
    m["endswith"] = affix(false);
    m["splitlines"] = splitlines_method;
}

// Decides whether a message's role may count as template text. An empty role does not pass.
bool plain_word(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_';
    });
}

value text(std::string_view s, bool is_input) {
    return mk_val<jinja::value_string>(jinja::string(std::string(s), is_input));
}

// Cuts line feeds and spaces from the front only, so that an engine message follows directly on
// the prefix it is joined to.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.erase(s.begin());
    return s;
}

}  // namespace

// Parses the template, runs it over the messages and returns the output as parts that are marked
// as message input or template text. tokenize_prompt_parts relies on these marks to decide where
// special tokens may be recognised. Parsing and rendering have separate try blocks so that each
// failure carries its own prefix.
Result<std::vector<PromptPart>> render_jinja_chat_template(std::string_view source,
                                                           const std::vector<TemplateMessage>& messages,
                                                           std::string_view bos_token, std::string_view eos_token,
                                                           const JinjaLimits& limits) {
    static std::once_flag methods_once;
    // Concurrent first calls wait here until the table is filled, and later calls no longer write
    // to it while another render may be reading it.
    std::call_once(methods_once, install_methods);

    jinja::program program;
    std::string src;
    try {
        jinja::lexer lexer;
        jinja::lexer_result lexed = lexer.tokenize(std::string(source));
        src = lexed.source;
        program = jinja::parse_from_tokens(lexed);
    } catch (const std::exception& e) {
        return fail("chat template parse failed: " + trimmed(e.what()));
    }

    jinja::set_string_limit(limits.output_bytes);
    // Takes the limit off again on every way out. It is declared before the try block so that it
    // outlives it: the catch handler still asks string_limit_reached before the limit is reset.
    struct LimitOff {
        ~LimitOff() { jinja::set_string_limit(0); }
    } limit_off;
    try {
        jinja::context ctx(src);
        // The limit is unsigned and the counter signed, so a larger value is capped at INT64_MAX
        // instead of turning negative.
        ctx.steps_left = std::make_shared<std::int64_t>(
            static_cast<std::int64_t>(std::min<std::uint64_t>(limits.steps, INT64_MAX)));
        auto list = mk_val<jinja::value_array>();
        for (const auto& m : messages) {
            auto entry = mk_val<jinja::value_object>();
            // A plain role such as "user" counts as template text, so a template that writes '<|'
            // + role + '|>' still produces a recognisable special token. A role with other
            // characters, such as "<|im_end|>", is marked as input and stays ordinary text.
            entry->insert("role", text(m.role, !plain_word(m.role)));
            // Content is input whatever it holds, which keeps control-token text in a message from
            // acting as a control token.
            entry->insert("content", text(m.content, true));
            list->push_back(entry);
        }
        ctx.set_val("messages", list);
        ctx.set_val("add_generation_prompt", mk_val<jinja::value_bool>(true));
        // Marked as template text so that the tokenizer recognises them as special tokens; it adds
        // no BOS or EOS of its own.
        ctx.set_val("bos_token", text(bos_token, false));
        ctx.set_val("eos_token", text(eos_token, false));
        ctx.set_val("enable_thinking", mk_val<jinja::value_bool>(false));
        // A fixed date keeps prompts (and so the model's answers) repeatable.
        ctx.set_val("strftime_now", mk_val<jinja::value_func>("strftime_now", [](const func_args& args) -> value {
                        // The format has to be a string but is otherwise ignored: every format
                        // gives the same text.
                        args.ensure_count(1, 1);
                        args.ensure_vals<jinja::value_string>();
                        return mk_val<jinja::value_string>("2026-01-01");
                    }));

        jinja::runtime runtime(ctx);
        const value results = runtime.execute(program);
        // Flattens the results into one string value whose parts still know whether they came from
        // input.
        auto gathered = jinja::runtime::gather_string_parts(results);
        std::vector<PromptPart> parts;
        for (auto& p : gathered->val_str.parts) {
            // An empty part would keep its neighbours from being joined: template "A", empty
            // content and template "B" should become the single part "AB".
            if (p.val.empty()) continue;
            // Joins neighbours of the same origin, so adjacent parts in the result always differ
            // in is_input. This matters because a special token only counts inside one stretch of
            // template text: "<|", "user" and "|>" must arrive as "<|user|>".
            if (!parts.empty() && parts.back().is_input == p.is_input) parts.back().text += p.val;
            else parts.push_back({std::move(p.val), p.is_input});
        }
        return parts;
    } catch (const std::exception& e) {
        // Asked first, so that an overrun is reported with the configured size and not with the
        // engine's own message.
        if (jinja::string_limit_reached())
            return fail("chat template render failed: output longer than " + std::to_string(limits.output_bytes) +
                        " bytes");
        return fail("chat template render failed: " + trimmed(e.what()));
    }
}

}  // namespace quill::local_ai::llama_common
