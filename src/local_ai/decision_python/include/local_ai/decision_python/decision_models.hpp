// The decision models the Python server may be started with: four
// repositories of the public model hub, one per size of the family.
//
// A setting: QUILLMARK_TIRN_MODELS holds the four ids separated by commas;
// unset, or not four non-empty ids, gives the defaults (README.md).
//
// Thread-safe; reads the environment at each call.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quill::local_ai::decision_python {

using DecisionModelIds = std::array<std::string, 4>;

DecisionModelIds default_decision_model_ids();
DecisionModelIds decision_model_ids();

// The text before the first '@' (all of it without one) is one of `ids`
// exactly, and after the '@' there is nothing or exactly 40 hexadecimal
// digits (either case).
bool is_known_decision_model(std::string_view run, const DecisionModelIds& ids);

}  // namespace quill::local_ai::decision_python
