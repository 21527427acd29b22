/*
 * Finds the byte ranges where a regex or a literal matches and cuts a text along them. Compiling
 * sets up Oniguruma once and puts the handle in a shared owner, so copies of a Regex share it and
 * the last one frees it. A Pattern searches with its regex if it has one and by plain string
 * search otherwise. Its ranges come out in ascending order without overlap, which the splitting
 * step relies on.
 */
#include "regex.hpp"

#include <oniguruma.h>

#include <mutex>

#include "unicode.hpp"

namespace quill::ml::tok {

struct Regex::Compiled {
    OnigRegex regex = nullptr;
    ~Compiled() {
        if (regex) onig_free(regex);
    }
};

namespace {

// Has to run before onig_new; the shared flag makes concurrent first compiles wait for a single
// setup.
void initialize_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionDeleter {
    void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
    initialize_once();
    auto c = std::make_shared<Compiled>();
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&c->regex, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        // Keeps ~Compiled from freeing a handle after a failed compile.
        c->regex = nullptr;
        return fail(std::string(reinterpret_cast<const char*>(message)));
    }
    Regex r;
    r.compiled_ = std::move(c);
    return r;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // One region per thread, reused: the search itself allocates nothing.
    thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // The whole text is passed with a start position, not a substring, so look-behind and
        // anchors see what precedes pos and the offsets stay relative to text.
        const int r = onig_search(compiled_->regex, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
        if (r < 0) break;  // ONIG_MISMATCH, or a limit of the engine
        const auto s = static_cast<std::size_t>(region->beg[0]);
        const auto e = static_cast<std::size_t>(region->end[0]);
        // With a* on "baa", the empty match at 0 moves pos to 1, the next match gives {1, 3} and
        // the empty one at 3 ends the loop.
        if (e == s) {
            // An empty match: keep none, move on by one character.
            if (s >= text.size()) break;
            pos = s + decode_at(text, s).len;
            continue;
        }
        out.emplace_back(s, e);
        pos = e;
    }
    return out;
}

Pattern Pattern::literal(std::string text) {
    Pattern p;
    p.literal_ = std::move(text);
    return p;
}

Result<Pattern> Pattern::regex(std::string_view pattern) {
    auto r = Regex::compile(pattern);
    if (!r) return fail(std::move(r.error()));
    Pattern p;
    p.regex_ = std::make_shared<const Regex>(std::move(*r));
    return p;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
    if (regex_) return regex_->find_all(text);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty literal would be found at the same place forever, as the search position would not
    // advance.
    if (literal_.empty()) return out;
    for (std::size_t at = text.find(literal_); at != std::string_view::npos; at = text.find(literal_, at + literal_.size()))
        out.emplace_back(at, at + literal_.size());
    return out;
}

// Expects matches sorted and not overlapping. For "abcde" and the match {1, 3} the result is {0,
// 1} false, {1, 3} true, {3, 5} false. Empty text still yields one unmatched piece.
std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> split_by_matches(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> out;
    if (text.empty()) {
        out.push_back({{0, 0}, false});
        return out;
    }
    std::size_t prev = 0;
    for (auto [s, e] : matches) {
        if (prev != s) out.push_back({{prev, s}, false});
        out.push_back({{s, e}, true});
        prev = e;
    }
    if (prev != text.size()) out.push_back({{prev, text.size()}, false});
    return out;
}

}  // namespace quill::ml::tok
