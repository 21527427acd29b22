#include "regex.hpp"

#include <dlfcn.h>
#include <oniguruma.h>

#include <optional>
#include <string>

#include "unicode.hpp"

namespace quill::ml::tok {

namespace {

// Oniguruma is opened with its symbols kept private. Its library also
// exports POSIX regcomp and regexec, with flag values of its own; linked
// in the ordinary way it would take the C library's place for every other
// library in the process (Mesa's driconf among them), which then matched
// with the wrong options, or locked up where a sanitizer paired one
// library's regcomp with the other's regexec.
struct Onig {
    decltype(&onig_initialize) initialize = nullptr;
    decltype(&onig_new) compile = nullptr;
    decltype(&onig_free) free = nullptr;
    decltype(&onig_search_with_param) search = nullptr;
    decltype(&onig_new_match_param) match_param_new = nullptr;
    decltype(&onig_free_match_param) match_param_free = nullptr;
    decltype(&onig_set_retry_limit_in_search_of_match_param) set_search_limit = nullptr;
    decltype(&onig_region_new) region_new = nullptr;
    decltype(&onig_region_free) region_free = nullptr;
    decltype(&onig_error_code_to_str) error_text = nullptr;
    OnigEncoding utf8 = nullptr;
    OnigSyntaxType* syntax = nullptr;
    std::string failure;
};

template <typename T>
bool bind(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(library, name));
    return out != nullptr;
}

Onig open_onig() {
    Onig api;
    void* library = dlopen(QUILL_ONIG_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        api.failure = std::string("Oniguruma is not available: ") + (why ? why : QUILL_ONIG_SONAME);
        return api;
    }
    const bool complete = bind(library, "onig_initialize", api.initialize) && bind(library, "onig_new", api.compile) &&
                          bind(library, "onig_free", api.free) && bind(library, "onig_search_with_param", api.search) &&
                          bind(library, "onig_new_match_param", api.match_param_new) &&
                          bind(library, "onig_free_match_param", api.match_param_free) &&
                          bind(library, "onig_set_retry_limit_in_search_of_match_param", api.set_search_limit) &&
                          bind(library, "onig_region_new", api.region_new) &&
                          bind(library, "onig_region_free", api.region_free) &&
                          bind(library, "onig_error_code_to_str", api.error_text) &&
                          bind(library, "OnigEncodingUTF8", api.utf8) &&
                          bind(library, "OnigSyntaxOniguruma", api.syntax);
    if (!complete) {
        api = Onig{};
        api.failure = "Oniguruma is not available: " QUILL_ONIG_SONAME " lacks a function it needs";
        return api;
    }
    OnigEncoding encodings[] = {api.utf8};
    api.initialize(encodings, 1);
    return api;  // the library stays open for the life of the process
}

const Onig& onig() {
    static const Onig api = open_onig();
    return api;
}

struct RegionDeleter {
    void operator()(OnigRegion* r) const { onig().region_free(r, 1); }
};

struct MatchParamDeleter {
    void operator()(OnigMatchParam* p) const { onig().match_param_free(p); }
};

// The backtracking a search may do, per byte of the text it searches. The
// patterns tokenizers ship retry a few times a byte; one that backtracks
// without end (such as (.|.)*x) would otherwise spend up to Oniguruma's
// limit per match (ten million retries) at every search, so a file with
// many of them took seconds or hours on a short text.
constexpr unsigned long k_retries_per_byte = 1000;

}  // namespace

struct Regex::Compiled {
    OnigRegex regex = nullptr;
    ~Compiled() {
        if (regex) onig().free(regex);
    }
};

Result<Regex> Regex::compile(std::string_view pattern) {
    const Onig& api = onig();
    if (!api.failure.empty()) return fail(api.failure);
    auto c = std::make_shared<Compiled>();
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = api.compile(&c->regex, p, p + pattern.size(), ONIG_OPTION_NONE, api.utf8, api.syntax, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        api.error_text(message, rc, &info);
        c->regex = nullptr;
        return fail(std::string(reinterpret_cast<const char*>(message)));
    }
    Regex r;
    r.compiled_ = std::move(c);
    return r;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // One region and match parameter per thread, reused: the search itself
    // allocates nothing.
    thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig().region_new());
    thread_local std::unique_ptr<OnigMatchParam, MatchParamDeleter> param(onig().match_param_new());
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::size_t pos = 0;
    std::optional<std::size_t> last_match_end;
    while (pos <= text.size()) {
        onig().set_search_limit(param.get(), k_retries_per_byte * (text.size() - pos + 1));
        const int r =
            onig().search(compiled_->regex, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE, param.get());
        if (r < 0) break;  // ONIG_MISMATCH, or a limit of the engine
        const auto s = static_cast<std::size_t>(region->beg[0]);
        const auto e = static_cast<std::size_t>(region->end[0]);
        if (e == s && last_match_end == e) {
            // An empty match right where the last one ended: not taken
            // again; the search moves on by one character.
            if (pos >= text.size()) break;
            pos += decode_utf8_at(text, pos).len;
            continue;
        }
        // Empty matches count: a look-ahead such as (?=[A-Z]) splits there.
        out.emplace_back(s, e);
        pos = e;
        last_match_end = e;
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
    if (literal_.empty()) return out;
    for (std::size_t at = text.find(literal_); at != std::string_view::npos; at = text.find(literal_, at + literal_.size()))
        out.emplace_back(at, at + literal_.size());
    return out;
}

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
