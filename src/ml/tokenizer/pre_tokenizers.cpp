// Pre-tokenizers: ByteLevel, Split, Metaspace, Whitespace, WhitespaceSplit,
// BertPreTokenizer, Digits, Punctuation and Sequence.
#include <algorithm>
#include <functional>

#include "components.hpp"
#include "byte_level.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

// What becomes of the matches in a split. With "-" matched in "the-final--countdown", removed
// gives the, final, countdown; isolated gives the, -, final, -, -, countdown; merged_with_previous
// gives the-, final-, -, countdown; merged_with_next gives the, -final, -, -countdown; contiguous
// gives the, -, final, --, countdown.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

using Marked = std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>>;

// The pieces of `text` by what the behavior keeps of the marked ranges;
// empty pieces are dropped. A piece is at the start when it begins the text
// of a split that was.
void split_marked(const Split& in, const Marked& marked, Behavior behavior, std::vector<Split>& out) {
    // The flag changes meaning here. In marked it says the range is a match, in keep that the
    // range is thrown away. For removed the two coincide, so the list is copied as it is.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> keep;  // (range, remove)
    switch (behavior) {
        case Behavior::removed: keep = marked; break;
        case Behavior::isolated:
            for (const auto& [r, m] : marked) keep.push_back({r, false});
            break;
        case Behavior::contiguous: {
            bool previous = false;
            for (const auto& [r, m] : marked) {
                // Neighbours of the same kind are joined by moving the end of the last range. This
                // is right only if marked covers the text in order and without gaps, which the
                // merging cases below need too.
                if (m == previous && !keep.empty())
                    keep.back().first.second = r.second;
                else
                    keep.push_back({r, false});
                previous = m;
            }
            break;
        }
        case Behavior::merged_with_previous: {
            bool previous = false;
            for (const auto& [r, m] : marked) {
                // A match joins the range before it only when that range is not a match, so of two
                // matches in a row the second stands alone. A match that opens the text has
                // nothing to join.
                if (m && !previous && !keep.empty())
                    keep.back().first.second = r.second;
                else
                    keep.push_back({r, false});
                previous = m;
            }
            break;
        }
        case Behavior::merged_with_next: {
            bool previous = false;
            // Walks backwards so that the range to the right of a match is already in keep and can
            // be extended to the left. The list is then in reverse order and has to be turned
            // round below.
            for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
                const auto& [r, m] = *it;
                if (m && !previous && !keep.empty())
                    keep.back().first.first = r.first;
                else
                    keep.push_back({r, false});
                previous = m;
            }
            std::reverse(keep.begin(), keep.end());
            break;
        }
    }
    for (const auto& [r, remove] : keep) {
        if (remove || r.second == r.first) continue;
        // Only a piece that begins at byte 0 inherits at_start. If leading text was removed, as
        // the space in " a", the remaining "a" begins at 1 and no piece is at the start.
        out.push_back({in.text.substr(r.first, r.second - r.first), in.at_start && r.first == 0});
    }
}

// Applies mark to the text of each split separately, so its ranges are byte offsets within that
// split. Pieces are gathered in a new list in the original order, and the old list is replaced
// once all are done.
void split_all(std::vector<Split>& splits, const std::function<Marked(std::string_view)>& mark, Behavior behavior) {
    std::vector<Split> out;
    out.reserve(splits.size());
    for (const auto& s : splits) split_marked(s, mark(s.text), behavior, out);
    splits = std::move(out);
}

// Swaps matches and gaps. Followed by Behavior::removed, it keeps what the pattern matched and
// drops the rest.
Marked invert(Marked m) {
    for (auto& e : m) e.second = !e.second;
    return m;
}

// Ranges of characters for which `pred` holds, as matches.
template <class Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(std::string_view t, Pred pred, bool each) {
    // Byte ranges, not character counts. For digits in "12a3" the result is (0, 2), (3, 4), or (0,
    // 1), (1, 2), (3, 4) when each is set.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < t.size();) {
        const Utf8Char d = decode_utf8_at(t, i);
        if (pred(d.cp)) {
            // The last range ending at i means that the character just before matched as well.
            if (!each && !out.empty() && out.back().second == i)
                out.back().second = i + d.len;
            else
                out.emplace_back(i, i + d.len);
        }
        i += d.len;
    }
    return out;
}

// A missing behavior is an error here. Callers with a default have to test for the key first, as
// Punctuation does.
Result<Behavior> behavior_of(const Json& j, std::string_view component) {
    auto b = string_member(j, "behavior", component);
    if (!b) return fail(std::move(b.error()));
    if (*b == "Removed") return Behavior::removed;
    if (*b == "Isolated") return Behavior::isolated;
    if (*b == "MergedWithPrevious") return Behavior::merged_with_previous;
    if (*b == "MergedWithNext") return Behavior::merged_with_next;
    if (*b == "Contiguous") return Behavior::contiguous;
    return fail(std::string(component) + ": unknown behavior \"" + *b + "\"");
}

// The order of alternatives matters. Contractions come first, and " ?" ties one space to the word
// after it. \s+(?!\S) leaves the last whitespace character of a run to what follows, so "a" and
// "b" with three spaces between them give "a", two spaces, and " b". The final \s+ takes what is
// left, such as a newline right before a letter.
const char* k_gpt2_pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool prefix, std::optional<Regex> re) : prefix_(prefix), re_(std::move(re)) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        // Done before the regex so that the added space joins the first word. It applies to every
        // split whatever its at_start, and an empty text becomes a single space.
        if (prefix_)
            for (auto& s : splits)
                if (!s.text.starts_with(' ')) s.text.insert(0, " ");
        // Without a regex the splits stay whole. Isolated keeps matches and gaps alike, so no text
        // is lost.
        if (re_)
            split_all(splits, [&](std::string_view t) { return split_by_matches(t, re_->find_all(t)); },
                      Behavior::isolated);
        // Must come last, because the pattern has to see the real characters and spaces rather
        // than their byte-level form.
        for (auto& s : splits) s.text = to_byte_level(s.text);
    }

private:
    bool prefix_;
    std::optional<Regex> re_;
};

class SplitPattern final : public PreTokenizer {
public:
    SplitPattern(Pattern p, Behavior b, bool inv) : pattern_(std::move(p)), behavior_(b), invert_(inv) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        split_all(splits, [&](std::string_view t) {
            auto m = split_by_matches(t, pattern_.find_all(t));
            // Inverting makes the pattern describe the pieces instead of the separators: with
            // Removed, the matches are what remains.
            return invert_ ? invert(std::move(m)) : m;
        }, behavior_);
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

// For first, the prefix goes only to a split that is still at_start.
enum class Prepend { always, first, never };

class Metaspace final : public PreTokenizer {
public:
    Metaspace(std::string r, Prepend p, bool split) : replacement_(std::move(r)), prepend_(p), split_(split) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        for (auto& s : splits) {
            std::string out;
            out.reserve(s.text.size() + replacement_.size());
            for (char c : s.text) {
                // Comparing single bytes is sound in UTF-8, where the space byte does not occur
                // inside a longer character. Tabs and other white space are left as they are.
                if (c == ' ')
                    out += replacement_;
                else
                    out += c;
            }
            // Tested after the replacement, so text that began with a space does not get a second
            // marker. With "_" and always, "a b" becomes "_a_b" and " a" becomes "_a". An empty
            // text becomes the marker alone.
            const bool add = !out.starts_with(replacement_) &&
                             (prepend_ == Prepend::always || (prepend_ == Prepend::first && s.at_start));
            if (add) out.insert(0, replacement_);
            s.text = std::move(out);
        }
        // Each marker is a match merged with the text after it, so "_a__b" splits into "_a", "_"
        // and "_b". Markers that were already in the input count too.
        if (split_)
            split_all(splits, [&](std::string_view t) {
                std::vector<std::pair<std::size_t, std::size_t>> m;
                for (std::size_t at = t.find(replacement_); at != std::string_view::npos;
                     at = t.find(replacement_, at + replacement_.size()))
                    m.emplace_back(at, at + replacement_.size());
                return split_by_matches(t, m);
            }, Behavior::merged_with_next);
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

class Whitespace final : public PreTokenizer {
public:
    explicit Whitespace(Regex re) : re_(std::move(re)) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        // Inverted and then removed: the pieces are the regex matches, and whatever lies between
        // them is dropped.
        split_all(splits, [&](std::string_view t) { return invert(split_by_matches(t, re_.find_all(t))); },
                  Behavior::removed);
    }

private:
    Regex re_;
};

class WhitespaceSplit final : public PreTokenizer {
public:
    void pre_tokenize(std::vector<Split>& splits) const override {
        split_all(splits, [](std::string_view t) {
            return split_by_matches(t, char_matches(t, is_unicode_white_space, false));
        }, Behavior::removed);
    }
};

// Both tests are needed. Characters such as "$" and "+" are symbols in Unicode and not
// punctuation, so the second test alone would miss them.
bool bert_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_punctuation(c); }

class BertPre final : public PreTokenizer {
public:
    // White space is removed first, then each punctuation character is cut out on its own. "hi,
    // you!!" becomes "hi," and "you!!", then "hi", ",", "you", "!", "!".
    void pre_tokenize(std::vector<Split>& splits) const override {
        split_all(splits, [](std::string_view t) {
            return split_by_matches(t, char_matches(t, is_unicode_white_space, false));
        }, Behavior::removed);
        split_all(splits, [](std::string_view t) {
            return split_by_matches(t, char_matches(t, bert_punctuation, true));
        }, Behavior::isolated);
    }
};

class Punctuation final : public PreTokenizer {
public:
    explicit Punctuation(Behavior b) : behavior_(b) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        split_all(splits, [](std::string_view t) {
            // Marks are matched one by one and the behavior decides about runs: in "a!!b" isolated
            // gives two pieces of "!", contiguous one "!!".
            return split_by_matches(t, char_matches(t, bert_punctuation, true));
        }, behavior_);
    }

private:
    Behavior behavior_;
};

class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        const bool each = individual_;
        split_all(splits, [each](std::string_view t) {
            // Only ASCII digits count; those of other scripts stay with the text around them.
            // "a12" gives "a", "1", "2" when individual and "a", "12" otherwise.
            return split_by_matches(t, char_matches(t, [](char32_t c) { return c >= '0' && c <= '9'; }, each));
        }, individual_ ? Behavior::isolated : Behavior::contiguous);
    }

private:
    bool individual_;
};

class Sequence final : public PreTokenizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> s) : steps_(std::move(s)) {}
    void pre_tokenize(std::vector<Split>& splits) const override {
        // Each step splits the pieces left by the one before, so the order matters, and at_start
        // carries over between them.
        for (const auto& s : steps_) s->pre_tokenize(splits);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j) {
    const std::string type = type_of(j);
    if (type == "ByteLevel") {
        std::optional<Regex> re;
        if (bool_member(j, "use_regex", true)) {
            // Compiled once here and then owned by the pre-tokenizer, so a bad pattern shows up at
            // load and not while splitting.
            auto r = Regex::compile(k_gpt2_pattern);
            if (!r) return fail("ByteLevel pre-tokenizer: " + r.error());
            re = std::move(*r);
        }
        return std::make_unique<ByteLevel>(bool_member(j, "add_prefix_space", true), std::move(re));
    }
    if (type == "Split") {
        auto p = pattern_member(j, "Split pre-tokenizer");
        if (!p) return fail(std::move(p.error()));
        auto b = behavior_of(j, "Split pre-tokenizer");
        if (!b) return fail(std::move(b.error()));
        return std::make_unique<SplitPattern>(std::move(*p), *b, bool_member(j, "invert", false));
    }
    if (type == "Metaspace") {
        auto r = string_member(j, "replacement", "Metaspace pre-tokenizer");
        if (!r) return fail(std::move(r.error()));
        // An empty replacement would make the search loop in Metaspace find the same position
        // again without end.
        if (r->empty()) return fail("Metaspace pre-tokenizer: \"replacement\" must not be empty");
        // add_prefix_space sets the starting value and a prepend_scheme string overrides it: false
        // together with "first" gives first. A prepend_scheme that is not a string is ignored.
        Prepend scheme = bool_member(j, "add_prefix_space", true) ? Prepend::always : Prepend::never;
        if (auto s = j.find("prepend_scheme"); s != j.end() && s->is_string()) {
            const auto v = s->get<std::string>();
            if (v == "always") scheme = Prepend::always;
            else if (v == "first") scheme = Prepend::first;
            else if (v == "never") scheme = Prepend::never;
            else return fail("Metaspace pre-tokenizer: unknown prepend_scheme \"" + v + "\"");
        }
        return std::make_unique<Metaspace>(std::move(*r), scheme, bool_member(j, "split", true));
    }
    if (type == "Whitespace") {
        // Word characters and runs of other visible characters form separate pieces: "it's ok"
        // gives "it", "'", "s", "ok".
        auto r = Regex::compile(R"(\w+|[^\w\s]+)");
        if (!r) return fail("Whitespace pre-tokenizer: " + r.error());
        return std::make_unique<Whitespace>(std::move(*r));
    }
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (type == "BertPreTokenizer") return std::make_unique<BertPre>();
    if (type == "Punctuation") {
        Behavior b = Behavior::isolated;
        // Isolated applies only when the key is absent. A behavior that is present but unknown is
        // an error.
        if (j.contains("behavior")) {
            auto r = behavior_of(j, "Punctuation pre-tokenizer");
            if (!r) return fail(std::move(r.error()));
            b = *r;
        }
        return std::make_unique<Punctuation>(b);
    }
    if (type == "Digits") return std::make_unique<Digits>(bool_member(j, "individual_digits", false));
    if (type == "Sequence") {
        // Builds the steps through this same function, so a Sequence may contain another, and a
        // failure in the list is passed up.
        auto steps = component_list<PreTokenizer>(j, "pretokenizers", "Sequence pre-tokenizer", make_pre_tokenizer);
        if (!steps) return fail(std::move(steps.error()));
        return std::make_unique<Sequence>(std::move(*steps));
    }
    return fail("unknown pre-tokenizer type \"" + type + "\"");
}

}  // namespace quill::ml::tok
