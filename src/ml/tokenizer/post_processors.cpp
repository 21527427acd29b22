// Post-processors: TemplateProcessing, RobertaProcessing, BertProcessing,
// ByteLevel (offsets only, so nothing to do for ids) and Sequence.
#include "components.hpp"

namespace quill::ml::tok {
namespace {

// Puts fixed ids around the sequence. It serves TemplateProcessing as well as the Roberta and Bert
// forms, which are templates with one id on either side.
class Template final : public PostProcessor {
public:
    // The single-sequence template flattened: ids before and after it.
    Template(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
        : before_(std::move(before)), after_(std::move(after)) {}
    void process(std::vector<std::uint32_t>& ids) const override {
        // With before {1}, after {2} and ids {7, 8} the result is {1, 7, 8, 2}. Empty ids still
        // receive both parts.
        ids.insert(ids.begin(), before_.begin(), before_.end());
        ids.insert(ids.end(), after_.begin(), after_.end());
    }
    // Must list exactly what process inserts, so a change to one needs the same change in the
    // other.
    std::vector<std::uint32_t> added_ids() const override {
        std::vector<std::uint32_t> all = before_;
        all.insert(all.end(), after_.begin(), after_.end());
        return all;
    }

private:
    std::vector<std::uint32_t> before_, after_;
};

// A real object that adds no ids, so that ByteLevel can stand in a Sequence like any other step.
class Nothing final : public PostProcessor {
public:
    void process(std::vector<std::uint32_t>&) const override {}
    std::vector<std::uint32_t> added_ids() const override { return {}; }
};

class Sequence final : public PostProcessor {
public:
    explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> s) : steps_(std::move(s)) {}
    void process(std::vector<std::uint32_t>& ids) const override {
        // A later step wraps the output of the earlier ones. Templates 1..2 and then 3..4 turn {7}
        // into {3, 1, 7, 2, 4}.
        for (const auto& s : steps_) s->process(ids);
    }
    // Joins the lists step by step. For the same two templates it gives {1, 2, 3, 4}, so the count
    // matches process but the order need not.
    std::vector<std::uint32_t> added_ids() const override {
        std::vector<std::uint32_t> all;
        for (const auto& s : steps_) {
            auto ids = s->added_ids();
            all.insert(all.end(), ids.begin(), ids.end());
        }
        return all;
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> steps_;
};

Result<std::uint32_t> pair_id(const Json& j, std::string_view key, std::string_view component) {
    auto it = j.find(std::string(key));
    // The array and size tests come before [1], because reading past the end of a const JSON array
    // is undefined. Negative and fractional ids fail the unsigned test. The token text in [0] is
    // not checked.
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_unsigned())
        return fail(std::string(component) + ": \"" + std::string(key) + "\" must be [token, id]");
    return token_id((*it)[1], "the id of \"" + std::string(key) + "\"", component);
}

// Reads "single" from left to right and sorts the ids of its special tokens by the side of the
// Sequence piece they stand on. A token may carry several ids, which keep their order.
Result<std::unique_ptr<PostProcessor>> make_template(const Json& j) {
    auto single = j.find("single");
    if (single == j.end() || !single->is_array()) return fail("TemplateProcessing: \"single\" must be a list");
    auto specials = j.find("special_tokens");
    std::vector<std::uint32_t> before, after;
    // Switches the target list: ids go to before until the Sequence piece is met and to after from
    // then on.
    bool seen_sequence = false;
    for (const auto& piece : *single) {
        if (piece.contains("Sequence")) {
            // process receives one list of ids, so a second sequence would have nothing to fill
            // it.
            if (seen_sequence) return fail("TemplateProcessing: the single template holds two sequences");
            seen_sequence = true;
            continue;
        }
        auto st = piece.find("SpecialToken");
        if (st == piece.end() || !st->is_object() || !st->contains("id") || !(*st)["id"].is_string())
            return fail("TemplateProcessing: a template piece is neither a Sequence nor a SpecialToken");
        const std::string name = (*st)["id"].get<std::string>();
        // Checked per token, so a template made of the Sequence alone needs no special_tokens. The
        // contains test must precede the lookup below, as operator[] on a const object requires
        // the key to exist.
        if (specials == j.end() || !specials->is_object() || !specials->contains(name))
            return fail("TemplateProcessing: the special token \"" + name + "\" is not described");
        const Json& d = (*specials)[name];
        auto ids = d.find("ids");
        if (ids == d.end() || !ids->is_array()) return fail("TemplateProcessing: \"" + name + "\" has no ids");
        for (const auto& id : *ids) {
            auto n = token_id(id, "an id of \"" + name + "\"", "TemplateProcessing");
            if (!n) return fail(std::move(n.error()));
            (seen_sequence ? after : before).push_back(*n);
        }
    }
    // Without a Sequence piece there is no telling where the text's ids belong.
    if (!seen_sequence) return fail("TemplateProcessing: the single template has no sequence");
    return std::make_unique<Template>(std::move(before), std::move(after));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& j) {
    const std::string type = type_of(j);
    if (type == "TemplateProcessing") return make_template(j);
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        const std::string component = type;
        auto cls = pair_id(j, "cls", component);
        if (!cls) return fail(std::move(cls.error()));
        auto sep = pair_id(j, "sep", component);
        if (!sep) return fail(std::move(sep.error()));
        // cls goes in front and sep behind, each as a one-element list.
        return std::make_unique<Template>(std::vector{*cls}, std::vector{*sep});
    }
    if (type == "ByteLevel") return std::make_unique<Nothing>();
    if (type == "Sequence") {
        // Builds the steps through this same function, so Sequences can nest.
        auto steps = component_list<PostProcessor>(j, "processors", "Sequence post-processor", make_post_processor);
        if (!steps) return fail(std::move(steps.error()));
        return std::make_unique<Sequence>(std::move(*steps));
    }
    return fail("unknown post-processor type \"" + type + "\"");
}

}  // namespace quill::ml::tok
