/*
 * Turns a prompt into llama tokens in one of two ways. tokenize_raw_prompt parses special tokens
 * wherever they appear. tokenize_prompt_parts honours control and unknown tokens only in the
 * template's own text: it joins the parts, cuts the result into fragments at those tokens, and
 * tokenizes the text between them with special parsing off. A control token spelled out in input
 * therefore stays ordinary text.
 */
#include "local_ai/prompt_tokens.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <list>
#include <string>

namespace quill::local_ai {
namespace {

// One piece of the prompt: a special token, or text still to tokenize.
struct Fragment {
    llama_token token = LLAMA_TOKEN_NULL;  // LLAMA_TOKEN_NULL: raw text
    std::size_t offset = 0, length = 0;
};

struct Special {
    llama_token id;
    std::string text;
    bool lstrip, rstrip;
};

// The special tokens llama.cpp cuts a text at when parsing specials:
// control and unknown ones here (user-defined tokens are matched by the
// tokenizer itself, also in message text), longest first.
std::vector<Special> special_tokens(const llama_vocab* vocab) {
    std::vector<Special> out;
    const int32_t n = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < n; ++id) {
        const auto attr = llama_vocab_get_attr(vocab, id);
        if (!(attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN))) continue;
        const char* text = llama_vocab_get_text(vocab, id);
        // Empty text must be left out: it would match at every position and the cutting loop below
        // would never advance.
        if (!text || !*text) continue;
        out.push_back({id, text, (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0, (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0});
    }
    // Longest first keeps a short token from cutting up a longer one that contains it. The stable
    // sort leaves equal lengths in id order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Special& a, const Special& b) { return a.text.size() > b.text.size(); });
    return out;
}

Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool parse_special) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return fail("prompt too long");
    // A first guess at the size. Ten bytes get 18 slots; if llama_tokenize needs 25 it returns
    // -25, and the second call runs with exactly that many.
    std::vector<llama_token> tokens(text.size() + 8);
    int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, parse_special);
    // Tested before the negation below, since -n would overflow for this value.
    if (n == std::numeric_limits<int32_t>::min()) return fail("prompt too long");
    if (n < 0) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), false, parse_special);
        if (n < 0) return fail("prompt too long");
    }
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

}  // namespace

Result<std::vector<llama_token>> tokenize_raw_prompt(const llama_vocab* vocab, const std::string& text) {
    return tokenize_text(vocab, text, /*parse_special=*/true);
}

Result<std::vector<llama_token>> tokenize_prompt_parts(const llama_vocab* vocab, const PromptParts& parts) {
    std::string text;
    // Ranges of the template's own text, in order.
    std::vector<std::pair<std::size_t, std::size_t>> own;
    for (const auto& p : parts) {
        if (!p.is_input && !p.text.empty()) own.emplace_back(text.size(), text.size() + p.text.size());
        text += p.text;
    }
    // True if the span lies wholly within one template range. With ranges 0-5 and 9-14, begin 5
    // selects the second, as range ends are exclusive, and fails because 9 > 5; the span 9-14
    // passes. A span crossing from one part into the next is refused.
    auto inside_own = [&](std::size_t begin, std::size_t end) {
        auto it = std::upper_bound(own.begin(), own.end(), begin,
                                   [](std::size_t v, const auto& range) { return v < range.second; });
        return it != own.end() && it->first <= begin && end <= it->second;
    };

    std::list<Fragment> fragments;
    if (!text.empty()) fragments.push_back({LLAMA_TOKEN_NULL, 0, text.size()});
    for (const Special& special : special_tokens(vocab)) {
        // New fragments go in before the current one, which shrinks to the text right of the hit.
        // The pass thus never revisits them, and later, shorter tokens still search the leftover
        // text.
        for (auto it = fragments.begin(); it != fragments.end(); ++it) {
            if (it->token != LLAMA_TOKEN_NULL) continue;
            std::size_t from = it->offset;
            const std::size_t end = it->offset + it->length;
            while (true) {
                // Cutting the view at end keeps a match inside this fragment, while hit remains an
                // offset into the whole text.
                std::size_t hit = std::string_view(text).substr(0, end).find(special.text, from);
                while (hit != std::string::npos && !inside_own(hit, hit + special.text.size()))
                    hit = std::string_view(text).substr(0, end).find(special.text, hit + 1);
                if (hit == std::string::npos) break;
                // Text to the left of the token, without the spaces it strips.
                std::size_t left_end = hit;
                // For "a  <s>b" with "<s>" stripping on its left, hit is 3 and left_end moves back
                // to 1. The list becomes "a", the token, and the rest from offset 6.
                if (special.lstrip)
                    while (left_end > from && std::isspace(static_cast<unsigned char>(text[left_end - 1]))) --left_end;
                if (left_end > from) fragments.insert(it, {LLAMA_TOKEN_NULL, from, left_end - from});
                fragments.insert(it, {special.id, 0, 0});
                from = hit + special.text.size();
                if (special.rstrip)
                    while (from < end && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
                it->offset = from;
                it->length = end - from;
            }
            // A fragment only becomes empty after a hit, so the token inserted before it is there
            // for prev to return to.
            if (it->length == 0) it = std::prev(fragments.erase(it));
        }
    }

    std::vector<llama_token> out;
    for (const auto& f : fragments) {
        if (f.token != LLAMA_TOKEN_NULL) {
            out.push_back(f.token);
            continue;
        }
        auto piece = tokenize_text(vocab, std::string_view(text).substr(f.offset, f.length), /*parse_special=*/false);
        if (!piece) return piece;
        out.insert(out.end(), piece->begin(), piece->end());
        if (out.size() > std::numeric_limits<std::uint32_t>::max()) return fail("prompt too long");
    }
    return out;
}

}  // namespace quill::local_ai
