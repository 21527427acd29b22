// Models: BPE, Unigram and WordPiece.
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>

#include "byte_trie.hpp"
#include "components.hpp"
#include "core/utf8.hpp"
#include "unicode.hpp"
#include "vocab.hpp"

namespace quill::ml::tok {
namespace {

// The byte-fallback tokens "<0x00>" .. "<0xFF>" a vocab has.
class ByteIds {
public:
    // Looks each byte token up once and copies the ids, so v must already be filled.
    explicit ByteIds(const Vocab& v) {
        for (int b = 0; b < 256; ++b) ids_[b] = v.id(byte_token(static_cast<std::uint8_t>(b)));
    }
    // Spelling is all or nothing: callers test the whole text first, since spell dereferences each
    // id unchecked.
    bool has_all(std::string_view text) const {
        for (char c : text)
            if (!ids_[static_cast<unsigned char>(c)]) return false;
        return true;
    }
    // The byte tokens of `text`, which has_all.
    template <class Add>
    void spell(std::string_view text, Add&& add) const {
        for (char c : text) add(*ids_[static_cast<unsigned char>(c)]);
    }

private:
    std::array<std::optional<std::uint32_t>, 256> ids_{};
};

// A model over a token-to-id vocab.
class VocabModel : public Model {
public:
    std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.id(t); }
    const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }
protected:
    // Filled by the make functions of the derived classes before the model is handed out.
    Vocab vocab_;
};

std::optional<std::string> optional_string(const Json& j, std::string_view key) {
    auto it = j.find(std::string(key));
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Splits a piece into characters, then keeps joining the neighbouring pair whose merge stands
// earliest in the list until no pair has a merge. Results are cached per piece; the cache is the
// one part that changes after make, and cache_mutex_ guards it.
class Bpe final : public VocabModel {
public:
    struct Options {
        std::optional<std::string> unk;
        std::string prefix;
        std::string suffix;
        bool fuse_unk = false;
        bool byte_fallback = false;
        bool ignore_merges = false;
    };

    static Result<std::unique_ptr<Bpe>> make(const Json& j) {
        auto bpe = std::make_unique<Bpe>();
        auto vocab = j.find("vocab");
        if (vocab == j.end()) return fail("BPE model: no vocab");
        auto v = Vocab::from_object(*vocab, "BPE model");
        if (!v) return fail(std::move(v.error()));
        bpe->vocab_ = std::move(*v);
        Options& o = bpe->options_;
        o.unk = optional_string(j, "unk_token");
        o.prefix = optional_string(j, "continuing_subword_prefix").value_or("");
        o.suffix = optional_string(j, "end_of_word_suffix").value_or("");
        o.fuse_unk = bool_member(j, "fuse_unk", false);
        o.byte_fallback = bool_member(j, "byte_fallback", false);
        o.ignore_merges = bool_member(j, "ignore_merges", false);
        // merge_word looks this token up and dereferences the result, which this check makes
        // valid.
        if (o.unk && !bpe->vocab_.id(*o.unk))
            return fail("BPE model: the unknown token \"" + *o.unk + "\" is not in the vocab");

        auto merges = j.find("merges");
        if (merges == j.end() || !merges->is_array()) return fail("BPE model: \"merges\" must be a list");
        bpe->merges_.reserve(merges->size());
        std::uint32_t rank = 0;
        for (const auto& m : *merges) {
            std::string a, b;
            if (m.is_string()) {
                const auto& s = m.get_ref<const std::string&>();
                // Splits at the first space, so a left token that contains a space needs the
                // two-element list form.
                const auto space = s.find(' ');
                if (space == std::string::npos) return fail("BPE model: the merge \"" + s + "\" has no space");
                a = s.substr(0, space);
                b = s.substr(space + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                a = m[0].get<std::string>();
                b = m[1].get<std::string>();
            } else {
                return fail("BPE model: merge " + std::to_string(rank) + " is neither \"a b\" nor [\"a\", \"b\"]");
            }
            auto ia = bpe->vocab_.id(a), ib = bpe->vocab_.id(b);
            // The right token loses its continuing prefix in the joined text: with prefix "##",
            // "un" and "##able" give "unable", which has to be in the vocab.
            const std::string joined = a + (b.size() >= o.prefix.size() ? b.substr(o.prefix.size()) : b);
            auto in = bpe->vocab_.id(joined);
            if (!ia || !ib || !in)
                return fail("BPE model: the merge of \"" + a + "\" and \"" + b + "\" names a token not in the vocab");
            // emplace leaves an existing pair alone, so a repeated merge keeps its first, lower
            // rank.
            bpe->merges_.emplace(key(*ia, *ib), std::pair{rank, *in});
            ++rank;
        }
        bpe->byte_ids_.emplace(bpe->vocab_);
        return bpe;
    }

    Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
        if (piece.empty()) return {};
        // With ignore_merges a piece that is itself a token is taken whole; the others still go
        // through the merges.
        if (options_.ignore_merges)
            if (auto id = vocab_.id(piece)) {
                ids.push_back(*id);
                return {};
            }
        {
            // The enclosing block releases the shared lock before the merging, which runs
            // unlocked; asking for the exclusive lock below while still holding this one would
            // deadlock.
            std::shared_lock lock(cache_mutex_);
            if (auto it = cache_.find(piece); it != cache_.end()) {
                ids.insert(ids.end(), it->second.begin(), it->second.end());
                return {};
            }
        }
        // A vector of its own, because ids may already hold earlier pieces and the cache entry
        // must cover this one alone.
        std::vector<std::uint32_t> word;
        if (auto s = merge_word(piece, word); !s) return s;
        ids.insert(ids.end(), word.begin(), word.end());
        std::unique_lock lock(cache_mutex_);
        // Two threads may work out the same piece; their results are equal and emplace keeps the
        // first. At 65536 entries the cache stops growing, and nothing is evicted.
        if (cache_.size() < k_cache_entries) cache_.emplace(std::string(piece), std::move(word));
        return {};
    }

private:
    static constexpr std::size_t k_cache_entries = 1 << 16;
    // Puts a in the high and b in the low 32 bits, so distinct pairs have distinct keys: (1, 2)
    // gives 4294967298.
    static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

    // A node of a doubly linked list laid over a vector. Positions stay fixed: a merge reuses the
    // left node and marks the right one gone, and -1 ends the list on both sides.
    struct Symbol {
        std::uint32_t id;
        int prev;
        int next;
        bool gone;
    };
    // A merge that was possible when queued. Entries are not withdrawn when a neighbour changes,
    // so they are checked again on popping. std::priority_queue pops the greatest element, hence
    // the reversed comparisons.
    struct Candidate {
        std::uint32_t rank;
        int pos;
        std::uint32_t new_id;
        // The queue pops the lowest rank first, then the leftmost position.
        bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };

    Status merge_word(std::string_view w, std::vector<std::uint32_t>& out) const {
        std::vector<Symbol> symbols;
        symbols.reserve(w.size());
        std::optional<std::uint32_t> unk_pending;
        auto add = [&](std::uint32_t id) {
            const int n = static_cast<int>(symbols.size());
            symbols.push_back({id, n - 1, n + 1, false});
        };
        // The 0 is a filler that goes unused: unk_pending is set only when options_.unk is.
        const std::uint32_t unk_id = options_.unk ? *vocab_.id(*options_.unk) : 0;
        std::string s;
        for (std::size_t i = 0; i < w.size();) {
            const std::size_t len = decode_utf8_at(w, i).len;
            const bool first = i == 0, last = i + len == w.size();
            s.clear();
            // With prefix "##" and suffix "</w>", the word "ab" looks up "a" and "##b</w>"; a
            // one-character word gets the suffix but no prefix.
            if (!first) s += options_.prefix;
            s.append(w.substr(i, len));
            if (last) s += options_.suffix;
            i += len;
            if (auto id = vocab_.id(s)) {
                // A held-back unknown token stands before this character, so it must be added
                // first.
                if (unk_pending) add(*std::exchange(unk_pending, std::nullopt));
                add(*id);
                continue;
            }
            if (options_.byte_fallback && byte_ids_->has_all(s)) {
                if (unk_pending) add(*std::exchange(unk_pending, std::nullopt));
                byte_ids_->spell(s, add);
                continue;
            }
            if (options_.unk) {
                // With fuse_unk a run of unknown characters leaves one pending token. Without it,
                // the pending one is added before the next takes its place, so two unknown
                // characters give two tokens.
                if (unk_pending && !options_.fuse_unk) add(*unk_pending);
                unk_pending = unk_id;
            }
            // Without an unknown token, a character the vocab cannot spell
            // is left out, as the format's reference does.
        }
        if (unk_pending) add(*unk_pending);
        // add pointed the last node one past the end, where offer would read outside the vector.
        if (!symbols.empty()) symbols.back().next = -1;

        std::priority_queue<Candidate> queue;
        // Queues the merge of the symbol at pos with its right neighbour, if there is one in
        // merges_.
        auto offer = [&](int pos) {
            const int next = symbols[pos].next;
            if (next < 0) return;
            if (auto it = merges_.find(key(symbols[pos].id, symbols[next].id)); it != merges_.end())
                queue.push({it->second.first, pos, it->second.second});
        };
        for (int p = 0; p + 1 < static_cast<int>(symbols.size()); ++p) offer(p);
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            Symbol& left = symbols[top.pos];
            // The left symbol was swallowed by another merge, or its own merges have used up
            // everything to its right.
            if (left.gone || left.next < 0) continue;
            const int right_pos = left.next;
            Symbol& right = symbols[right_pos];
            // Looks the pair up afresh, as either side may have changed since. Take a, b, c with
            // the merge "b c" ranked before "a b" and no others: once b and c have joined, the
            // entry for "a b" finds a beside bc and is dropped.
            auto it = merges_.find(key(left.id, right.id));
            if (it == merges_.end() || it->second.second != top.new_id) continue;  // a stale entry
            left.id = top.new_id;
            right.gone = true;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = top.pos;
            // Two pairs are new, the merged symbol with each of its neighbours; the other pairs
            // are unchanged and keep their entries.
            if (left.prev >= 0) offer(left.prev);
            offer(top.pos);
        }
        for (const auto& sym : symbols)
            if (!sym.gone) out.push_back(sym.id);
        return {};
    }

    Options options_;
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // -> (rank, new id)
    std::optional<ByteIds> byte_ids_;
    mutable std::shared_mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> cache_;
};

// Chooses the split of a text whose piece scores add up to the most. A piece's id is its position
// in the vocab list, which also indexes scores_ and is the value stored in the trie.
class Unigram final : public VocabModel {
public:
    static Result<std::unique_ptr<Unigram>> make(const Json& j) {
        auto u = std::make_unique<Unigram>();
        auto vocab = j.find("vocab");
        if (vocab == j.end() || !vocab->is_array()) return fail("Unigram model: \"vocab\" must be a list");
        u->scores_.reserve(vocab->size());
        std::uint32_t id = 0;
        for (const auto& e : *vocab) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
                return fail("Unigram model: vocab entry " + std::to_string(id) + " is not [piece, score]");
            const std::string& piece = e[0].get_ref<const std::string&>();
            const double score = e[1].get<double>();
            if (!std::isfinite(score)) return fail("Unigram model: the score of \"" + piece + "\" is not finite");
            u->vocab_.add(piece, id);
            u->trie_.insert(piece, id);
            u->scores_.push_back(score);
            u->min_score_ = std::min(u->min_score_, score);
            ++id;
        }
        if (auto unk = j.find("unk_id"); unk != j.end() && !unk->is_null()) {
            if (!unk->is_number_unsigned() || unk->get<std::uint64_t>() >= u->scores_.size())
                return fail("Unigram model: unk_id is not the id of a piece");
            u->unk_ = static_cast<std::uint32_t>(unk->get<std::uint64_t>());
        }
        u->byte_fallback_ = bool_member(j, "byte_fallback", false);
        u->byte_ids_.emplace(u->vocab_);
        return u;
    }

    // Appends to ids only after the whole search has succeeded, so a failure leaves the vector as
    // it was.
    Status tokenize(std::string_view s, std::vector<std::uint32_t>& ids) const override {
        if (s.empty()) return {};
        // Viterbi over byte positions: the best score of a path ending at
        // each position, the piece that ends it and where that piece starts.
        struct Best {
            double score = 0;
            std::size_t start = 0;
            std::uint32_t id = 0;
            bool set = false;
        };
        constexpr double k_unknown_penalty = 10.0;
        // Ten below the worst piece, so an unknown character is a last resort: with a lowest score
        // of -12 it counts -22.
        const double unk_score = min_score_ - k_unknown_penalty;
        std::vector<Best> best(s.size() + 1);
        best[0].set = true;
        // Visits character starts in ascending order. A one-character piece or the unknown step
        // below leads from each character to the next, so best[at] is set, and final, when it is
        // read.
        for (std::size_t at = 0; at < s.size();) {
            const std::size_t char_len = decode_utf8_at(s, at).len;
            const double base = best[at].score;
            bool single = false;
            trie_.prefixes(s.substr(at), [&](std::size_t len, std::uint32_t id) {
                Best& b = best[at + len];
                const double cand = base + scores_[id];
                // Strictly greater, so on a tie the candidate with the earlier start stays. With
                // "a" at -2, "b" at -3 and "ab" at -4, position 2 keeps "ab", since -2 - 3 = -5
                // does not beat -4.
                if (!b.set || cand > b.score) b = {cand, at, id, true};
                if (len == char_len) single = true;
            });
            // Longer pieces from here may skip the next character's start, so without a
            // one-character piece the unknown step has to bridge the gap. It competes on score
            // like any other candidate.
            if (!single) {
                if (!unk_) return fail("Unigram model: a character has no piece and the model has no unk_id");
                Best& b = best[at + char_len];
                const double cand = base + unk_score;
                if (!b.set || cand > b.score) b = {cand, at, *unk_, true};
            }
            at += char_len;
        }
        // Walk back; consecutive unknown pieces become one.
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // byte ranges, last first
        bool previous_unknown = false;
        for (std::size_t end = s.size(); end > 0;) {
            const Best& b = best[end];
            const bool unknown = unk_ && b.id == *unk_;
            // The walk goes right to left, so joining an unknown piece to the one on its right
            // means moving that range's start back.
            if (unknown && previous_unknown)
                pieces.back().first = b.start;
            else
                pieces.emplace_back(b.start, end);
            previous_unknown = unknown;
            end = b.start;
        }
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            const std::string_view text = s.substr(it->first, it->second - it->first);
            // Looked up by text rather than by the id found above, since a joined run of unknown
            // pieces is a new text that may also be spelled in byte tokens.
            if (auto id = vocab_.id(text)) {
                ids.push_back(*id);
                continue;
            }
            if (byte_fallback_ && byte_ids_->has_all(text)) {
                byte_ids_->spell(text, [&](std::uint32_t id) { ids.push_back(id); });
                continue;
            }
            // Text that is no piece came from the unknown step, which fails without unk_, so unk_
            // holds a value here.
            ids.push_back(*unk_);
        }
        return {};
    }

private:
    ByteTrie trie_;
    std::vector<double> scores_;
    double min_score_ = std::numeric_limits<double>::max();
    std::optional<std::uint32_t> unk_;
    bool byte_fallback_ = false;
    std::optional<ByteIds> byte_ids_;
};

// Takes the longest vocab entry at each position, left to right and without going back: with "un"
// and "##able" in the vocab, "unable" is tried whole, then shortened to "un", and the rest matches
// as "##able".
class WordPiece final : public VocabModel {
public:
    static Result<std::unique_ptr<WordPiece>> make(const Json& j) {
        auto w = std::make_unique<WordPiece>();
        auto vocab = j.find("vocab");
        if (vocab == j.end()) return fail("WordPiece model: no vocab");
        auto v = Vocab::from_object(*vocab, "WordPiece model");
        if (!v) return fail(std::move(v.error()));
        w->vocab_ = std::move(*v);
        auto unk = string_member(j, "unk_token", "WordPiece model");
        if (!unk) return fail(std::move(unk.error()));
        auto unk_id = w->vocab_.id(*unk);
        if (!unk_id) return fail("WordPiece model: the unknown token \"" + *unk + "\" is not in the vocab");
        w->unk_ = *unk_id;
        w->prefix_ = optional_string(j, "continuing_subword_prefix").value_or("##");
        // A value that is not an unsigned number is ignored and leaves the limit at 100.
        if (auto m = j.find("max_input_chars_per_word"); m != j.end() && m->is_number_unsigned())
            w->max_chars_ = m->get<std::uint64_t>();
        return w;
    }

    Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (word.empty()) return {};
        // The limit counts characters, not bytes, and a word of exactly max_chars_ characters is
        // still split.
        if (utf8_char_count(word) > max_chars_) {
            ids.push_back(unk_);
            return {};
        }
        // Held apart until the whole word is covered: a word that fails halfway gives a single
        // unknown token and none of its pieces.
        std::vector<std::uint32_t> found;
        std::string candidate;
        for (std::size_t start = 0; start < word.size();) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> hit;
            while (start < end) {
                candidate.clear();
                if (start > 0) candidate += prefix_;
                candidate.append(word.substr(start, end - start));
                if ((hit = vocab_.id(candidate))) break;
                // Steps back by a whole character, so that a candidate does not end inside one;
                // when end reaches start, nothing matches at this position.
                end = utf8_char_start(word, end - 1, start);
            }
            if (!hit) {
                ids.push_back(unk_);
                return {};
            }
            found.push_back(*hit);
            start = end;
        }
        ids.insert(ids.end(), found.begin(), found.end());
        return {};
    }

private:
    std::uint32_t unk_ = 0;
    std::string prefix_;
    std::uint64_t max_chars_ = 100;
};

}  // namespace

Result<std::unique_ptr<Model>> make_model(const Json& j) {
    std::string type = type_of(j);
    // Files written by older versions leave the type out; their members tell.
    if (type.empty()) {
        // A file with merges counts as BPE whatever else it holds. The contains test must come
        // before j["vocab"], because indexing a const object by an absent key is undefined. When
        // no sign fits, the type stays empty and is refused at the end.
        if (j.contains("merges")) type = "BPE";
        else if (j.contains("unk_id") || (j.contains("vocab") && j["vocab"].is_array())) type = "Unigram";
        else if (j.contains("max_input_chars_per_word")) type = "WordPiece";
    }
    if (type == "BPE") {
        auto m = Bpe::make(j);
        if (!m) return fail(std::move(m.error()));
        return std::unique_ptr<Model>(std::move(*m));
    }
    if (type == "Unigram") {
        auto m = Unigram::make(j);
        if (!m) return fail(std::move(m.error()));
        return std::unique_ptr<Model>(std::move(*m));
    }
    if (type == "WordPiece") {
        auto m = WordPiece::make(j);
        if (!m) return fail(std::move(m.error()));
        return std::unique_ptr<Model>(std::move(*m));
    }
    return fail("unknown model type \"" + type + "\"");
}

}  // namespace quill::ml::tok
