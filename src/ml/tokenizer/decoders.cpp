// Decoders: ByteLevel, Metaspace, ByteFallback, Fuse, Strip, Replace,
// WordPiece, BPE, CTC and Sequence. Each rewrites the list of token texts.
#include "byte_level.hpp"
#include "components.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

// Joins the bytes of all tokens before decoding them, because one character may be spread over
// several tokens: bytes E2 82 in one token and AC in the next make a single character only once
// joined. The list becomes one text, even when it was empty.
class ByteLevel final : public Decoder {
public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (const auto& t : tokens) {
            std::string mapped;
            bool all = true;
            for (std::size_t i = 0; i < t.size() && all;) {
                const Utf8Char d = decode_utf8_at(t, i);
                if (auto b = byte_of_char(d.cp)) mapped += static_cast<char>(*b);
                else all = false;
                i += d.len;
            }
            // A token with any character outside the byte alphabet, such as one holding a plain
            // space, goes in as it stands rather than half mapped.
            bytes += all ? mapped : t;
        }
        tokens.assign(1, decode_utf8_lossy(bytes));
    }
};

// Turns the replacement mark back into spaces. With strip_first_ set, marks in the first token are
// dropped instead, so with "_" as the mark the tokens "_a", "_b" give "a", " b".
class Metaspace final : public Decoder {
public:
    Metaspace(std::string r, bool strip_first) : replacement_(std::move(r)), strip_first_(strip_first) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            const std::string& t = tokens[i];
            for (std::size_t k = 0; k < t.size();) {
                // An empty replacement would match everywhere and advance k by 0, so the loop
                // would not end; the second test rules that out.
                if (t.compare(k, replacement_.size(), replacement_) == 0 && !replacement_.empty()) {
                    if (!(i == 0 && strip_first_)) out += ' ';
                    k += replacement_.size();
                } else {
                    out += t[k++];
                }
            }
            tokens[i] = std::move(out);
        }
    }

private:
    std::string replacement_;
    bool strip_first_;
};

// Reads tokens of the exact form "<0xHH>": "<0x0A>" gives 0 * 16 + 10 = 10. Other texts give none
// and count as ordinary tokens.
std::optional<std::uint8_t> fallback_byte(const std::string& t) {
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
    const int hi = hex_digit_value(t[3]), lo = hex_digit_value(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Collects runs of byte tokens and turns each run into text as a whole, since the bytes of one
// character arrive as separate tokens. One bad byte spoils its run: "<0x41>" followed by "<0xFF>"
// gives two U+FFFD, not "A" and one U+FFFD.
class ByteFallback final : public Decoder {
public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        std::string pending;
        auto flush = [&] {
            if (pending.empty()) return;
            if (is_valid_utf8(pending)) {
                out.push_back(pending);
            } else {
                // Bytes that make no UTF-8: one replacement character each.
                for (std::size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
        };
        for (auto& t : tokens) {
            if (auto b = fallback_byte(t)) {
                pending += static_cast<char>(*b);
                continue;
            }
            // The run so far must come out before the ordinary token, or the text would change
            // order.
            flush();
            out.push_back(std::move(t));
        }
        // A run at the end of the list has no ordinary token after it to flush it.
        flush();
        tokens = std::move(out);
    }
};

// Later steps of a Sequence then see one text, so their tests for the first or last token apply to
// the whole of it.
class Fuse final : public Decoder {
public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::string all;
        for (const auto& t : tokens) all += t;
        tokens.assign(1, std::move(all));
    }
};

// Removes up to start_ copies of content_ from the front of each token and up to stop_ copies from
// its back. With content "a", start 1 and stop 1, "aaa" becomes "a".
class Strip final : public Decoder {
public:
    Strip(std::string c, std::size_t start, std::size_t stop) : content_(std::move(c)), start_(start), stop_(stop) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        if (content_.empty()) return;
        for (auto& t : tokens) {
            std::size_t begin = 0, end = t.size();
            for (std::size_t k = 0; k < start_ && t.compare(begin, content_.size(), content_) == 0; ++k)
                begin += content_.size();
            // The length test keeps the back from cutting into what the front already removed: for
            // the token "a" with start 1 and stop 1, begin is 1, so end stays 1 and the result is
            // empty.
            for (std::size_t k = 0; k < stop_ && end >= begin + content_.size() &&
                                    t.compare(end - content_.size(), content_.size(), content_) == 0;
                 ++k)
                end -= content_.size();
            t = t.substr(begin, end - begin);
        }
    }

private:
    std::string content_;
    std::size_t start_, stop_;
};

class Replace final : public Decoder {
public:
    Replace(Pattern p, std::string c) : pattern_(std::move(p)), content_(std::move(c)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) {
            const auto matches = pattern_.find_all(t);
            if (matches.empty()) continue;
            std::string out;
            std::size_t prev = 0;
            // Matches are byte ranges [s, e) in t and must come in ascending order without
            // overlap, or s - prev would wrap around.
            for (auto [s, e] : matches) {
                out.append(t, prev, s - prev);
                out += content_;
                prev = e;
            }
            out.append(t, prev, std::string::npos);
            t = std::move(out);
        }
    }

private:
    Pattern pattern_;
    std::string content_;
};

// Every `from` in `s` replaced by `to`; an empty `from` matches nothing.
std::string replace_text(const std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    std::string out;
    out.reserve(s.size());
    std::size_t prev = 0;
    // The search runs on over s, not out, so text put in by a replacement is not matched again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, prev)) {
        out.append(s, prev, at - prev);
        out.append(to);
        prev = at + from.size();
    }
    out.append(s, prev, std::string::npos);
    return out;
}

std::string cleanup(std::string s) {
    // The rules run in order, each over the result of the one before: "it 's fine ." first loses
    // the space before the period, then the one before 's.
    const std::pair<const char*, const char*> rules[] = {
        {" .", "."},    {" ?", "?"},     {" !", "!"},         {" ,", ","},    {" ' ", "'"}, {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (auto [from, to] : rules) s = replace_text(s, from, to);
    return s;
}

// Undoes the split into word pieces: a later token with the prefix loses it and joins on, and one
// without it gets a space in front. With prefix "##", the tokens "un", "##able", "to" become "un",
// "able", " to".
class WordPiece final : public Decoder {
public:
    WordPiece(std::string p, bool c) : prefix_(std::move(p)), cleanup_(c) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            if (i != 0) {
                t = t.starts_with(prefix_) ? t.substr(prefix_.size()) : ' ' + t;
            }
            // Must follow the added space: a later token "." has by now become " .", which the
            // cleanup turns back into ".".
            if (cleanup_) t = cleanup(std::move(t));
        }
    }

private:
    std::string prefix_;
    bool cleanup_;
};

// The suffix marks the end of a word, so it becomes a space, except in the last token, where it is
// dropped: "lo</w>", "you</w>" give "lo ", "you".
class Bpe final : public Decoder {
public:
    explicit Bpe(std::string s) : suffix_(std::move(s)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        if (suffix_.empty()) return;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            tokens[i] = replace_text(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }

private:
    std::string suffix_;
};

// Collapses runs of equal tokens and removes the pad from what is left, so a pad between two equal
// tokens keeps both: "l", "l", "<pad>", "l" give "l", "l".
class Ctc final : public Decoder {
public:
    Ctc(std::string pad, std::string delimiter, bool c) : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(c) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Compares the texts as they came in; results go to out, so tokens[i - 1] is still
            // unchanged.
            if (i > 0 && tokens[i] == tokens[i - 1]) continue;  // repeats collapse
            std::string t = replace_text(tokens[i], pad_, "");
            // Delimiters turn into spaces after the cleanup, so its rules do not touch the spaces
            // they make; without cleanup_ the delimiters stay in the text.
            if (cleanup_) t = replace_text(cleanup(std::move(t)), delimiter_, " ");
            if (!t.empty()) out.push_back(std::move(t));
        }
        tokens = std::move(out);
    }

private:
    std::string pad_, delimiter_;
    bool cleanup_;
};

class Sequence final : public Decoder {
public:
    explicit Sequence(std::vector<std::unique_ptr<Decoder>> s) : steps_(std::move(s)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (const auto& s : steps_) s->decode_chain(tokens);
    }

private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

// An absent, negative or fractional count reads as 0, so Strip then removes nothing at that end.
std::size_t count_member(const Json& j, std::string_view key) {
    auto it = j.find(std::string(key));
    return it != j.end() && it->is_number_unsigned() ? static_cast<std::size_t>(it->get<std::uint64_t>()) : 0;
}

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(const Json& j) {
    const std::string type = type_of(j);
    if (type == "ByteLevel") return std::make_unique<ByteLevel>();
    if (type == "Metaspace") {
        auto r = string_member(j, "replacement", "Metaspace decoder");
        if (!r) return fail(std::move(r.error()));
        if (r->empty()) return fail("Metaspace decoder: \"replacement\" must not be empty");
        bool strip = bool_member(j, "add_prefix_space", true);
        // A prepend_scheme that is a string overrides add_prefix_space, and every value but
        // "never" strips.
        if (auto s = j.find("prepend_scheme"); s != j.end() && s->is_string()) strip = s->get<std::string>() != "never";
        return std::make_unique<Metaspace>(std::move(*r), strip);
    }
    if (type == "ByteFallback") return std::make_unique<ByteFallback>();
    if (type == "Fuse") return std::make_unique<Fuse>();
    if (type == "Strip") {
        auto c = string_member(j, "content", "Strip decoder");
        if (!c) return fail(std::move(c.error()));
        return std::make_unique<Strip>(std::move(*c), count_member(j, "start"), count_member(j, "stop"));
    }
    if (type == "Replace") {
        auto p = pattern_member(j, "Replace decoder");
        if (!p) return fail(std::move(p.error()));
        auto c = string_member(j, "content", "Replace decoder");
        if (!c) return fail(std::move(c.error()));
        return std::make_unique<Replace>(std::move(*p), std::move(*c));
    }
    if (type == "WordPiece") {
        std::string prefix = "##";
        if (auto p = j.find("prefix"); p != j.end() && p->is_string()) prefix = p->get<std::string>();
        return std::make_unique<WordPiece>(std::move(prefix), bool_member(j, "cleanup", true));
    }
    if (type == "BPEDecoder") {
        std::string suffix = "</w>";
        if (auto s = j.find("suffix"); s != j.end() && s->is_string()) suffix = s->get<std::string>();
        return std::make_unique<Bpe>(std::move(suffix));
    }
    if (type == "CTC") {
        std::string pad = "<pad>", delimiter = "|";
        if (auto p = j.find("pad_token"); p != j.end() && p->is_string()) pad = p->get<std::string>();
        if (auto d = j.find("word_delimiter_token"); d != j.end() && d->is_string()) delimiter = d->get<std::string>();
        if (pad.empty()) return fail("CTC decoder: \"pad_token\" must not be empty");
        if (delimiter.empty()) return fail("CTC decoder: \"word_delimiter_token\" must not be empty");
        return std::make_unique<Ctc>(std::move(pad), std::move(delimiter), bool_member(j, "cleanup", true));
    }
    if (type == "Sequence") {
        // Passes this function as the maker of the steps, so a Sequence may hold further
        // Sequences; the first step that fails ends the build with its own message.
        auto steps = component_list<Decoder>(j, "decoders", "Sequence decoder", make_decoder);
        if (!steps) return fail(std::move(steps.error()));
        return std::make_unique<Sequence>(std::move(*steps));
    }
    return fail("unknown decoder type \"" + type + "\"");
}

}  // namespace quill::ml::tok
