// Normalizers: NFC, NFD, NFKC, NFKD, Lowercase, Replace, Prepend, Strip,
// StripAccents, Precompiled, BertNormalizer and Sequence.
#include <algorithm>

#include "components.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "precompiled.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

class Unicode final : public Normalizer {
public:
    explicit Unicode(NormalForm f) : form_(f) {}
    // The tok:: qualifier is needed because a plain normalize would find this one-argument member
    // instead of the free function that returns the converted text.
    void normalize(std::string& t) const override { t = tok::normalize(t, form_); }

private:
    NormalForm form_;
};

// Each character on its own (one-to-one except U+0130, whose lower case is
// "i" and a combining dot).
void lowercase(std::string& t) {
    // The result is built aside because a lower-case form may differ in byte length from its
    // source. U+0130 takes two bytes and its replacement three, so the reserve is a hint and not a
    // limit.
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        const Utf8Char d = decode_utf8_at(t, i);
        // to_lower yields a single code point, so the one mapping that needs two is written out
        // here. The bytes CC 87 are U+0307, the combining dot above.
        if (d.cp == 0x130) {
            out += "i\xCC\x87";
        } else {
            append_utf8(out, to_lower(d.cp));
        }
        i += d.len;
    }
    t = std::move(out);
}

class Lowercase final : public Normalizer {
public:
    void normalize(std::string& t) const override { lowercase(t); }
};

// Copies the text between matches and puts the content in place of each match. It relies on
// find_all giving byte ranges in rising order without overlap. With text "a--b", match (1, 3) and
// content "_", it joins "a", "_" and "b" into "a_b". The content is inserted literally, with no
// group references expanded.
std::string replace_all(std::string_view text, const Pattern& pattern, std::string_view content) {
    const auto matches = pattern.find_all(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t prev = 0;
    for (auto [s, e] : matches) {
        out.append(text.substr(prev, s - prev));
        out.append(content);
        prev = e;
    }
    // The tail after the last match. When that match ends the text, prev equals the size and
    // substr gives an empty view rather than throwing.
    out.append(text.substr(prev));
    return out;
}

class Replace final : public Normalizer {
public:
    Replace(Pattern p, std::string c) : pattern_(std::move(p)), content_(std::move(c)) {}
    void normalize(std::string& t) const override { t = replace_all(t, pattern_, content_); }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string p) : prepend_(std::move(p)) {}
    void normalize(std::string& t) const override {
        // Empty text stays empty, so a Sequence step that removes everything is not followed by a
        // lone prefix.
        if (!t.empty()) t.insert(0, prepend_);
    }

private:
    std::string prepend_;
};

void strip(std::string& t, bool left, bool right) {
    std::string_view kept = t;
    if (left) kept = trim_unicode_white_space_start(kept);
    if (right) kept = trim_unicode_white_space_end(kept);
    // kept points into t's own buffer, so the text is copied to a new string before t is
    // overwritten.
    t = std::string(kept);
}

class Strip final : public Normalizer {
public:
    Strip(bool l, bool r) : left_(l), right_(r) {}
    void normalize(std::string& t) const override { strip(t, left_, right_); }

private:
    bool left_, right_;
};

// Drops marks that stand as separate code points. "e" followed by U+0301 becomes "e", but the
// single code point U+00E9 is not a mark and stays, so callers that want it reduced must decompose
// first.
void strip_accents(std::string& t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        const Utf8Char d = decode_utf8_at(t, i);
        // Kept characters are copied as their original bytes, not encoded again.
        if (!is_nonspacing_mark(d.cp)) out.append(t, i, d.len);
        i += d.len;
    }
    t = std::move(out);
}

// Does no decomposing itself. To reach precomposed letters it has to follow an NFD or NFKD step in
// a Sequence.
class StripAccents final : public Normalizer {
public:
    void normalize(std::string& t) const override { strip_accents(t); }
};

class Precompiled final : public Normalizer {
public:
    explicit Precompiled(CharsMap m) : map_(std::move(m)) {}
    void normalize(std::string& t) const override { t = map_.apply(t); }

private:
    CharsMap map_;
};

class Bert final : public Normalizer {
public:
    Bert(bool clean, bool chinese, bool accents, bool lower)
        : clean_(clean), chinese_(chinese), accents_(accents), lower_(lower) {}
    // Up to three passes in a fixed order: cleaning and ideograph spacing together, then accents,
    // then case.
    void normalize(std::string& t) const override {
        if (clean_ || chinese_) {
            std::string out;
            out.reserve(t.size());
            for (std::size_t i = 0; i < t.size();) {
                const Utf8Char d = decode_utf8_at(t, i);
                // Advanced before the tests because the continue statements below skip the rest of
                // the body.
                i += d.len;
                if (clean_) {
                    if (d.cp == 0 || d.cp == 0xFFFD) continue;
                    // Spaces are tested before is_other because tab and newline are control
                    // characters, which belong to Unicode's Other category. Dropping them there
                    // would turn "a\tb" into "ab" instead of "a b".
                    const bool space = d.cp == '\t' || d.cp == '\n' || d.cp == '\r' || is_unicode_white_space(d.cp);
                    if (space) {
                        out += ' ';
                        continue;
                    }
                    if (is_other(d.cp)) continue;
                }
                // Spaces on both sides let a later whitespace split make each ideograph a word.
                // Two in a row, X and Y, come out as " X  Y "; the doubled space does no harm
                // there, since a run of spaces is one boundary.
                if (chinese_ && is_cjk_ideograph(d.cp)) {
                    out += ' ';
                    append_utf8(out, d.cp);
                    out += ' ';
                    continue;
                }
                append_utf8(out, d.cp);
            }
            t = std::move(out);
        }
        if (accents_) {
            // Decomposing first turns U+00E9 into "e" and U+0301, which strip_accents can then
            // reduce to "e". The text is not composed again, so Hangul syllables, for instance,
            // stay split into their parts.
            t = tok::normalize(t, NormalForm::nfd);
            strip_accents(t);
        }
        // Runs on the stripped text, so with both flags on U+0130 has already become a plain "I"
        // and ends as "i". Without accent stripping it ends as "i" and a combining dot.
        if (lower_) lowercase(t);
    }

private:
    bool clean_, chinese_, accents_, lower_;
};

class Sequence final : public Normalizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> s) : steps_(std::move(s)) {}
    void normalize(std::string& t) const override {
        // Steps edit the same string in list order, so each sees the result of the one before.
        for (const auto& s : steps_) s->normalize(t);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j) {
    const std::string type = type_of(j);
    if (type == "NFC") return std::make_unique<Unicode>(NormalForm::nfc);
    if (type == "NFD") return std::make_unique<Unicode>(NormalForm::nfd);
    if (type == "NFKC") return std::make_unique<Unicode>(NormalForm::nfkc);
    if (type == "NFKD") return std::make_unique<Unicode>(NormalForm::nfkd);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "StripAccents") return std::make_unique<StripAccents>();
    if (type == "Strip") return std::make_unique<Strip>(bool_member(j, "strip_left", true), bool_member(j, "strip_right", true));
    if (type == "Replace") {
        auto p = pattern_member(j, "Replace normalizer");
        if (!p) return fail(std::move(p.error()));
        auto c = string_member(j, "content", "Replace normalizer");
        if (!c) return fail(std::move(c.error()));
        return std::make_unique<Replace>(std::move(*p), std::move(*c));
    }
    if (type == "Prepend") {
        auto p = string_member(j, "prepend", "Prepend normalizer");
        if (!p) return fail(std::move(p.error()));
        return std::make_unique<Prepend>(std::move(*p));
    }
    if (type == "Precompiled") {
        auto text = string_member(j, "precompiled_charsmap", "Precompiled normalizer");
        if (!text) return fail(std::move(text.error()));
        auto blob = decode_base64(*text);
        // The base64 and map errors do not come from a helper that was given the component name,
        // so it is added here.
        if (!blob) return fail("Precompiled normalizer: precompiled_charsmap: " + blob.error());
        auto map = CharsMap::parse(*blob);
        if (!map) return fail("Precompiled normalizer: " + map.error());
        return std::make_unique<Precompiled>(std::move(*map));
    }
    if (type == "BertNormalizer") {
        const bool lower = bool_member(j, "lowercase", true);
        auto accents = j.find("strip_accents");
        // An absent, null or non-boolean strip_accents follows lowercase. {"lowercase": false}
        // alone keeps accents, while {"strip_accents": false} alone lowercases and keeps them.
        const bool strip = accents != j.end() && accents->is_boolean() ? accents->get<bool>() : lower;
        return std::make_unique<Bert>(bool_member(j, "clean_text", true), bool_member(j, "handle_chinese_chars", true),
                                      strip, lower);
    }
    if (type == "Sequence") {
        // Passing this function as the builder lets a Sequence hold further Sequences. An error
        // from the list fails the whole normalizer.
        auto steps = component_list<Normalizer>(j, "normalizers", "Sequence normalizer", make_normalizer);
        if (!steps) return fail(std::move(steps.error()));
        return std::make_unique<Sequence>(std::move(*steps));
    }
    return fail("unknown normalizer type \"" + type + "\"");
}

}  // namespace quill::ml::tok
