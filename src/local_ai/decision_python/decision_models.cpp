/*
 * Supplies the decision model ids, from an environment variable or built in, and tests whether a
 * requested name, with or without a revision, is one of them.
 */
#include "local_ai/decision_python/decision_models.hpp"

#include <algorithm>
#include <cstdlib>

namespace quill::local_ai::decision_python {

DecisionModelIds default_decision_model_ids() {
    return {"quillmark/tirn-0.8b", "quillmark/tirn-4b", "quillmark/tirn-9b", "quillmark/tirn-27b"};
}

DecisionModelIds decision_model_ids() {
    const char* setting = std::getenv("QUILLMARK_TIRN_MODELS");
    if (!setting) return default_decision_model_ids();
    DecisionModelIds ids;
    std::string_view rest = setting;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t comma = rest.find(',');
        ids[i] = std::string(rest.substr(0, comma));
        // The list is taken whole or not at all: an empty entry, too few or too many give the
        // defaults. A comma must follow each entry but the last.
        if (ids[i].empty() || (comma == std::string_view::npos) != (i + 1 == ids.size()))
            return default_decision_model_ids();
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return ids;
}

// Accepts "id", "id@" and "id@" followed by exactly 40 hex digits in either case; a shortened
// revision is refused.
bool is_known_decision_model(std::string_view run, const DecisionModelIds& ids) {
    const std::size_t at = run.find('@');
    const std::string_view id = run.substr(0, at);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return false;
    if (at == std::string_view::npos) return true;
    const std::string_view revision = run.substr(at + 1);
    if (revision.empty()) return true;
    return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace quill::local_ai::decision_python
