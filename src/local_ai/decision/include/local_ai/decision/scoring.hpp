// Scoring a decision on the text engine's model: the state is decoded once
// and its sequence saved; each question restores it and decodes only its
// own tokens; the head projects the hidden states at the question's end and
// at each option's end, and a softmax over the scaled dot products gives one
// probability per option.
//
// score_decision runs on a model the caller keeps loaded (it holds the
// engine); run_decision is the whole request through the text engine
// service. Arithmetic is 32-bit float, sums in index order from -0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_ai/decision/decision_prompt.hpp"
#include "local_ai/decision/pointer_head.hpp"

struct llama_model;

namespace quill::local_ai {
class TextEngineService;
}

namespace quill::local_ai::decision {

struct DecideResult {
    std::vector<std::vector<float>> probs;  // per question, per option
    std::uint64_t state_tokens = 0;
};

// {"probs": [[...]], "stateTokens": n}, each probability as the shortest
// decimal of its 32-bit value.
json::Json encode_decide_result(const DecideResult& result);

// W (rows of h's width, row-major) times h, plus b: one value per row.
// Dot products run over the shorter of row and h.
std::vector<float> project_hidden_state(const std::vector<float>& weight, const std::vector<float>& bias,
                                        std::uint64_t row_width, const std::vector<float>& hidden);

// How each question after the first finds the state in the context.
enum class StateReuse {
    restore,    // the saved sequence is restored (the request's way)
    re_decode,  // the state is decoded again (the baseline the benchmark and tests compare with)
};

// Errors: "the head is for hidden size H, the model gives W (of E)",
// "context creation failed: ...", "batch: ...", "decode failed: ...",
// "hidden state: ...", "empty hidden state", "missing hidden state",
// "could not keep the state: ...", "reset: ...", "could not restore the
// state: ...".
Result<std::vector<std::vector<float>>> score_decision(llama_model* model, const PointerHead& head,
                                                       const DecisionPrompt& prompt, std::uint32_t n_ctx,
                                                       StateReuse reuse = StateReuse::restore);

// Threads of the scoring context: 0 (the default) keeps llama.cpp's default
// of 4. For tests and the benchmark.
void set_decision_threads(int threads);

// The whole request: reads the head (the engine is not touched when that
// fails), then with the engine held makes `model_name` (at `model_path`)
// the loaded model, builds and sizes the prompt, counts the scoring
// context's cache in the text kind's residency and scores. The service puts
// the residency figures back and clears busy however it ends.
Result<DecideResult> run_decision(const std::filesystem::path& head_path, const std::string& model_name,
                                  const std::filesystem::path& model_path, const TirnRecord& record,
                                  TextEngineService& engine);

}  // namespace quill::local_ai::decision
