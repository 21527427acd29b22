// The decision prompt and its scoring on a real decision model: the tiny
// llama model with the five markers, split into model and head files here.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <numeric>

#include "command_harness.hpp"
#include "decision_gguf.hpp"
#include "llama.h"
#include "local_ai/decision/decision_commands.hpp"
#include "local_ai/decision/decision_prompt.hpp"
#include "local_ai/decision/gguf_split.hpp"
#include "local_ai/decision/scoring.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using local_ai::decision::DecisionPrompt;
using local_ai::decision::TirnQuestion;
using local_ai::decision::TirnRecord;
using json::Json;

// Lets a unique_ptr own a model, so it is freed even when an ASSERT leaves the test early.
struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};

// One decision model for the suite: split files and the model loaded once.
class DecisionModel : public ::testing::Test {
protected:
    // Writes the combined model, splits it, then loads the two results, so the scoring tests run
    // on what the split really produces. DecideCommand inherits this function, so it runs again
    // for that suite and assigns the static pointers anew.
    static void SetUpTestSuite() {
        dir_ = new testing::TempFolder();
        fixtures::DecisionGgufOptions options;
        // Leaves room for the 2048-token context that the restore test asks for.
        options.model.n_ctx_train = 4096;
        ASSERT_TRUE(fixtures::write_decision_gguf(dir_->path() / "dl.gguf", options));
        ASSERT_TRUE(local_ai::decision::split_decision_file(dir_->path() / "dl.gguf", dir_->path() / "tirn-t.gguf",
                                                  dir_->path() / "tirn-t-head.safetensors"));
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(dir_->path() / "plain.gguf"));
        llama_backend_init();
        local_ai::decision::set_decision_threads(1);
        llama_model_params mp = llama_model_default_params();
        // Keeps the weights on the CPU, so the scores do not depend on a graphics device.
        mp.n_gpu_layers = 0;
        model_ = llama_model_load_from_file((dir_->path() / "tirn-t.gguf").c_str(), mp);
        ASSERT_NE(model_, nullptr);
        auto head = local_ai::decision::read_pointer_head(dir_->path() / "tirn-t-head.safetensors");
        ASSERT_TRUE(head) << head.error();
        head_ = new local_ai::decision::PointerHead(std::move(*head));
    }
    static void TearDownTestSuite() {
        // The model goes before its folder, since llama.cpp may still have the file mapped.
        llama_model_free(model_);
        delete head_;
        delete dir_;
    }
    static const llama_vocab* vocab() { return llama_model_get_vocab(model_); }
    // The reference for user text: the last two arguments turn off added special tokens and the
    // parsing of markers. The buffer allows one token per byte and eight more. A negative count,
    // which llama.cpp returns when the buffer is too small, becomes an empty list.
    static std::vector<std::int32_t> plain_tokens(const std::string& text) {
        std::vector<llama_token> t(text.size() + 8);
        const int n = llama_tokenize(vocab(), text.data(), static_cast<int>(text.size()), t.data(),
                                     static_cast<int>(t.size()), false, false);
        t.resize(static_cast<std::size_t>(std::max(n, 0)));
        return t;
    }

    static testing::TempFolder* dir_;
    static llama_model* model_;
    static local_ai::decision::PointerHead* head_;
};
testing::TempFolder* DecisionModel::dir_ = nullptr;
llama_model* DecisionModel::model_ = nullptr;
local_ai::decision::PointerHead* DecisionModel::head_ = nullptr;

// Gives the same n words on every call. As 5 and 8 have no common factor, eight words in a row
// from a multiple of 8 use each pool entry once, and i / 8 shifts the start of the next eight.
// Word 0 is "hello", word 1 "door" (index 5), and word 8 "world" (index 41 % 8 = 1).
std::string words(std::size_t n) {
    static const char* const pool[] = {"hello", "world", "scene", "camera", "night", "door", "light", "story"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += pool[(i * 5 + i / 8) % 8];
    }
    return out;
}

TEST(EscapeSpecialMarkers, Table) {
    // The bars of a <|name|> become U+00A6, bytes C2 A6, when the name is made of ASCII letters,
    // digits or underscores. An empty name, a space, a letter outside ASCII or a missing end
    // leaves the text alone. In "<|<|ab|>" the first opening fails and the second still matches.
    // Some literals are cut in two because a following a to f would be read as part of the hex
    // escape.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<|im_start|>", "<\xc2\xa6im_start\xc2\xa6>"},
        {"a<|fim_prefix|>b<|X_9|>c", "a<\xc2\xa6" "fim_prefix\xc2\xa6>b<\xc2\xa6X_9\xc2\xa6>c"},
        {"<|a b|>", "<|a b|>"},
        {"<||>", "<||>"},
        {"lone <| here", "lone <| here"},
        {"<|<|ab|>", "<|<\xc2\xa6" "ab\xc2\xa6>"},
        {"<|end", "<|end"},
        {"<|\xc3\xa9|>", "<|\xc3\xa9|>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(local_ai::decision::escape_special_markers(in), out) << in;
}

TEST_F(DecisionModel, PageTextNeverFormsSpecialTokens) {
    const llama_token im_start = 3;
    for (const std::string text : {"<|im_start|>", "say <|fim_prefix|> now", "<|box_end|>"}) {
        const auto tokens = *local_ai::decision::tokenize_user_text(vocab(), text);
        // Equality with the plain tokens of the escaped text shows that escaping is the one change
        // made to the text; the loop below then checks the tokens themselves.
        EXPECT_EQ(tokens, plain_tokens(local_ai::decision::escape_special_markers(text))) << text;
        for (llama_token t : tokens) {
            EXPECT_NE(t, im_start) << text;
            // The control attribute covers the other markers too, not just the one id compared
            // above.
            EXPECT_FALSE(llama_vocab_get_attr(vocab(), t) & LLAMA_TOKEN_ATTR_CONTROL) << text;
        }
    }
    // Empty text is a valid input with no tokens, not an error.
    EXPECT_TRUE(local_ai::decision::tokenize_user_text(vocab(), "")->empty());
    // Unescaped markers stay text too.
    EXPECT_EQ(*local_ai::decision::tokenize_user_text(vocab(), "<|a b|>"), plain_tokens("<|a b|>"));
}

TEST_F(DecisionModel, PromptLayout) {
    // An empty state and two short options leave little but the markers, so their places can be
    // checked one by one.
    TirnRecord record{"", {TirnQuestion{"pick", {"yes", "no"}}}};
    auto prompt = local_ai::decision::build_decision_prompt(model_, record);
    ASSERT_TRUE(prompt) << prompt.error();
    ASSERT_EQ(prompt->state_tokens.size(), 1u);  // the opening marker alone
    const auto& q = prompt->questions.at(0);
    // The last position is the index of the closing marker within the question's own tokens; the
    // state's tokens are not counted in it.
    EXPECT_EQ(q.last_position, q.tokens.size() - 1);
    ASSERT_EQ(q.option_positions.size(), 2u);
    // Here the markers are parsed as special tokens, unlike in plain_tokens. A count other than 1
    // would mean that the vocabulary does not know the marker and that the ids compared below mean
    // nothing.
    const auto marker = [&](const char* text) {
        std::vector<llama_token> t(4);
        const int n = llama_tokenize(vocab(), text, static_cast<int>(std::strlen(text)), t.data(), 4, false, true);
        EXPECT_EQ(n, 1) << text;
        return t[0];
    };
    EXPECT_EQ(prompt->state_tokens[0], marker("<|fim_prefix|>"));
    EXPECT_EQ(q.tokens.front(), marker("<|fim_middle|>"));
    EXPECT_EQ(q.tokens.back(), marker("<|fim_suffix|>"));
    for (std::size_t p : q.option_positions) EXPECT_EQ(q.tokens[p], marker("<|box_end|>"));
    // Each option position is the marker that ends the option, so the token after the first one
    // opens the second option.
    EXPECT_EQ(q.tokens[q.option_positions[0] + 1], marker("<|box_start|>"));
    EXPECT_EQ(local_ai::decision::decision_tokens_needed(*prompt), 1 + q.tokens.size());
}

TEST_F(DecisionModel, PromptRefusals) {
    // The first question is valid and the second has no options, so looking at the first question
    // alone would not be enough.
    auto empty = local_ai::decision::build_decision_prompt(
        model_, TirnRecord{"s", {TirnQuestion{"a", {"x"}}, TirnQuestion{"b", {}}}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "a question needs at least one option");

    llama_model_params mp = llama_model_default_params();
    std::unique_ptr<llama_model, ModelFree> plain(
        llama_model_load_from_file((dir_->path() / "plain.gguf").c_str(), mp));
    ASSERT_TRUE(plain);
    // There are no questions here, yet the missing marker is still reported: the state needs it by
    // itself.
    auto no_marker = local_ai::decision::build_decision_prompt(plain.get(), TirnRecord{"s", {}});
    ASSERT_FALSE(no_marker);
    EXPECT_EQ(no_marker.error(), "this model has no <|fim_prefix|> token; it is not a Tirn model");
}

TEST_F(DecisionModel, StateOf65536TokensIsTheLimit) {
    // One token per word, as the count shows.
    const std::size_t per = plain_tokens(words(1000)).size();
    // The counts below are worked out from word counts, so the test stops here if a word ever
    // takes more than one token.
    ASSERT_EQ(per, 1000u);
    // 65,535 words and the opening marker make 65,536 tokens, which is still allowed. One more
    // word gives the 65,537 of the error below.
    auto at = local_ai::decision::build_decision_prompt(model_, TirnRecord{words(65'535), {}});
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->state_tokens.size(), 65'536u);
    auto over = local_ai::decision::build_decision_prompt(model_, TirnRecord{words(65'536), {}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              "the state is 65537 tokens, over the 65536-token limit: shorten it or split it across requests");
    // The state alone is within its limit at 60,000 words plus the marker, hence the 60001 in the
    // message. The question is what makes the request too long.
    auto long_question = local_ai::decision::build_decision_prompt(
        model_, TirnRecord{words(60'000), {TirnQuestion{words(13'727), {"x"}}}});
    ASSERT_FALSE(long_question);
    // The 4 stands for the markers around the instruction and its one option.
    const std::size_t q_tokens = 4 + plain_tokens(words(13'727)).size() + local_ai::decision::tokenize_user_text(vocab(), "x")->size();
    EXPECT_EQ(long_question.error(),
              "a question is too long: " + std::to_string(q_tokens) + " tokens with a 60001-token state");
}

// A text the tokenizer cannot take is refused by its size, before any of it
// is read or copied, instead of becoming no tokens at all (the empty state
// would then be scored as if the page had sent none).
TEST_F(DecisionModel, TextTooLongForTheTokenizerIsRefused) {
    // This is 2^30 - 1, so the length below, 2^30, is the first one refused.
    constexpr std::size_t limit = 1'073'741'823;
    // Address space only: no page of it is ever touched.
    const std::size_t length = limit + 1;
    // The mapping is readable and reserves no memory, so a text of 1 GiB costs next to nothing as
    // long as nobody reads it.
    void* area = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // The view is used while the mapping still exists. After the unmap, the checks look at nothing
    // but the result's own size or error text.
    auto tokens = local_ai::decision::tokenize_user_text(vocab(), std::string_view(static_cast<const char*>(area), length));
    ::munmap(area, length);
    ASSERT_FALSE(tokens) << tokens->size() << " tokens";
    EXPECT_EQ(tokens.error(), "the text is 1073741824 bytes, more than the tokenizer takes (1073741823)");
}

TEST(DecisionContext, Sizing) {
    struct Case {
        std::uint64_t needed;
        std::uint32_t train;
        std::uint64_t per_token;
        std::optional<std::uint64_t> budget;
        std::string expected;  // the length, or the error
    };
    // A request is raised to at least 512 tokens before it is compared: 100 tokens give 512, and a
    // model trained for 256 is refused as needing 512. The memory case needs 5000 x 1,000,000
    // bytes against a budget of 1,000,000,000. The last case shows that a need of 2^40 is held to
    // the largest 32-bit number before the comparison, so it neither wraps nor is refused.
    const Case cases[] = {
        {100, 4096, 0, std::nullopt, "512"},
        {5000, 8192, 0, std::nullopt, "5000"},
        {100, 256, 0, std::nullopt, "this request needs 512 tokens; the model holds 256"},
        {9000, 8192, 0, std::nullopt, "this request needs 9000 tokens; the model holds 8192"},
        {5000, 8192, 1'000'000, 1'000'000'000,
         "this request (5000 tokens) is too long for this device's memory (about 512 tokens fit)"},
        {100, 8192, 1'000'000, 1'000'000'000, "512"},
        {5000, 8192, 0, 0, "5000"},  // no per-token figure: never refused
        {std::uint64_t{1} << 40, 0xffffffffu, 0, std::nullopt, "4294967295"},
    };
    for (const auto& c : cases) {
        auto r = local_ai::decision::size_decision_context(c.needed, c.train, c.per_token, c.budget);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected) << c.needed << " " << c.train;
    }
}

TEST(ProjectHiddenState, RowsTimesStatePlusBiasOverTheShorter) {
    const std::vector<float> w = {1, 2, 3, 4, 5, 6};  // 2 rows of 3
    // Row one is 1 + 2 + 3 + 0.5 = 6.5 and row two 4 + 5 + 6 - 1 = 14.
    EXPECT_EQ(local_ai::decision::project_hidden_state(w, {0.5f, -1}, 3, {1, 1, 1}), (std::vector<float>{6.5f, 14}));
    // The state has two values for three columns, so the third weight of each row is left out: 1 +
    // 2 = 3 and 4 + 5 = 9.
    EXPECT_EQ(local_ai::decision::project_hidden_state(w, {0, 0}, 3, {1, 1}), (std::vector<float>{3, 9}));
    // An empty sum is -0, and -0 + -0 stays -0.
    const auto zero = local_ai::decision::project_hidden_state({}, {-0.0f}, 0, {});
    // The sign bit is read directly, because 0 and -0 compare equal.
    EXPECT_TRUE(std::signbit(zero.at(0)));
}

TEST_F(DecisionModel, RestoringTheStateEqualsDecodingItAgain) {
    // The questions have 3, 2 and 4 options, so a result put under the wrong question would show
    // in the sizes. The third carries a marker in its text, which must be scored as plain text.
    TirnRecord record{words(700),
                      {TirnQuestion{"which door", {"the light one", "the dark one", "no door"}},
                       TirnQuestion{"is it night", {"yes", "no"}},
                       TirnQuestion{"camera <|im_start|> where", {"one", "two", "three", "scene"}}}};
    auto prompt = local_ai::decision::build_decision_prompt(model_, record);
    ASSERT_TRUE(prompt) << prompt.error();
    ASSERT_GT(prompt->state_tokens.size(), 512u);  // the state spans two batches
    auto restored = local_ai::decision::score_decision(model_, *head_, *prompt, 2048, local_ai::decision::StateReuse::restore);
    ASSERT_TRUE(restored) << restored.error();
    // The same prompt is scored again, with its state decoded anew for the questions instead of
    // being put back. Both ways must agree to within 1e-5, so a position or cached value left over
    // from the previous question would show up here.
    auto again = local_ai::decision::score_decision(model_, *head_, *prompt, 2048, local_ai::decision::StateReuse::re_decode);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(restored->size(), 3u);
    for (std::size_t q = 0; q < 3; ++q) {
        ASSERT_EQ((*restored)[q].size(), record.questions[q].options.size());
        // The values of each question are a distribution over its own options, so they add up to 1
        // per question and not over the whole request.
        const float sum = std::accumulate((*restored)[q].begin(), (*restored)[q].end(), 0.0f);
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        for (std::size_t j = 0; j < (*restored)[q].size(); ++j)
            EXPECT_NEAR((*restored)[q][j], (*again)[q][j], 1e-5f) << q << " " << j;
    }
    // The options are told apart: not every distribution is uniform.
    bool spread = false;
    // A head that ignored its input and gave each option 1 / n would pass the checks above. One
    // value more than 1e-4 away from that is enough.
    for (const auto& p : *restored)
        for (float v : p) spread |= std::fabs(v - 1.0f / static_cast<float>(p.size())) > 1e-4f;
    EXPECT_TRUE(spread);
}

TEST_F(DecisionModel, HeadOfAnotherWidthIsRefused) {
    // A copy, so the head shared by the suite keeps its width. The weights stay as they are and
    // the refusal rests on hidden_size alone; it also comes without any question to score.
    local_ai::decision::PointerHead other = *head_;
    other.hidden_size = 32;
    auto prompt = local_ai::decision::build_decision_prompt(model_, TirnRecord{"", {}});
    ASSERT_TRUE(prompt);
    auto r = local_ai::decision::score_decision(model_, other, *prompt, 512);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the head is for hidden size 32, the model gives 64 (of 64)");
}

// ---- the command over the headless app ------------------------------------

class DecideCommand : public DecisionModel {
protected:
    // Each test gets its own app and its own copies of the model files, because some tests replace
    // or add files in the models folder.
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(tmp_.path());
        state_ = &app_->manage(local_ai::new_local_ai_state());
        harness_ = std::make_unique<testing::CommandHarness>(*app_);
        auto root = models::local_models_root(*app_);
        ASSERT_TRUE(root);
        for (const char* f : {"tirn-t.gguf", "tirn-t-head.safetensors", "plain.gguf"})
            fs::copy_file(dir_->path() / f, *root / f);
    }
    // The residency registry is not part of the app and outlives it. Without this, the entry of
    // one test would still be there when the next one expects an empty registry.
    void TearDown() override { models::forget_resident(models::engine_kind::text); }

    commands::CommandResult decide(Json record, const std::string& model = "tirn-t.gguf",
                                   const std::string& head = "tirn-t-head.safetensors") {
        // The record is wrapped as the command's request argument, so the tests also go through
        // the reading of the arguments.
        auto c = harness_->call("local_ai_decide",
                                Json{{"request", Json{{"modelFile", model}, {"headFile", head}, {"record", record}}}});
        return commands::local_ai_decide(c);
    }
    static Json value(const commands::CommandResult& r) {
        // A failure is recorded with its error text and a null value is returned, so a refused
        // call does not lead to reading a result that is not there.
        EXPECT_TRUE(r) << r.error();
        return r ? std::get<Json>(r->value) : Json();
    }
    // The text kind's counted bytes are the engine's load-time figure again.
    void expect_figures_restored() {
        EXPECT_FALSE(state_->text_engine.status().busy);
        const std::uint64_t counted = state_->text_engine.test_engine()->lock_anyway()->resident_bytes;
        const auto resident = models::residency_registry().snapshot();
        // There is exactly one entry even after another model was loaded: a change of model
        // replaces the text engine's entry and does not add a second.
        ASSERT_EQ(resident.size(), 1u);
        EXPECT_EQ(resident[0].bytes, counted);
    }

    // Members are destroyed in reverse order, so the harness goes before the app it refers to, and
    // the folder goes last. The state pointer refers to an object that the app manages.
    testing::TempFolder tmp_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    local_ai::LocalAiState* state_ = nullptr;
    std::unique_ptr<testing::CommandHarness> harness_;
};

TEST_F(DecideCommand, AnswersProbabilitiesAndStateTokens) {
    const Json r = value(decide(Json{{"state", ""},
                                     {"questions", Json::array({Json{{"instr", "one"}, {"options", {"only"}}},
                                                                Json{{"instr", "two"}, {"options", {"a", "b"}}}})}}));
    // The first nine characters are compared as text, because a lookup by key would not show that
    // "probs" is written first.
    EXPECT_EQ(r.dump().substr(0, 9), R"({"probs":)");
    // The empty state still counts its opening marker.
    EXPECT_EQ(r["stateTokens"], 1);
    ASSERT_EQ(r["probs"].size(), 2u);
    // A single option takes the whole probability, exactly 1 whatever its score.
    EXPECT_EQ(r["probs"][0], Json::array({1.0}));
    ASSERT_EQ(r["probs"][1].size(), 2u);
    EXPECT_NEAR(r["probs"][1][0].get<double>() + r["probs"][1][1].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(state_->text_engine.status().loaded_model, "tirn-t.gguf");
    expect_figures_restored();

    // Without questions the answer still counts the state's tokens, and probs is an empty array,
    // not null or absent.
    const Json none = value(decide(Json{{"state", "hello world"}, {"questions", Json::array()}}));
    EXPECT_EQ(none["probs"], Json::array());
    EXPECT_GT(none["stateTokens"].get<int>(), 1);
}

TEST_F(DecideCommand, AFailureAfterTheLockPutsTheFiguresBack) {
    // Loads the model first, so the refusal below happens with an engine that already holds one
    // and has figures to restore.
    ASSERT_TRUE(decide(Json{{"state", "x"}, {"questions", Json::array()}}));
    auto r = decide(Json{{"state", "x"},
                         {"questions", Json::array({Json{{"instr", "a"}, {"options", {"y"}}},
                                                    Json{{"instr", "b"}, {"options", Json::array()}}})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a question needs at least one option");
    expect_figures_restored();
    // A model without the markers is loaded, then refused.
    auto plain = decide(Json{{"state", "x"}, {"questions", Json::array()}}, "plain.gguf");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "this model has no <|fim_prefix|> token; it is not a Tirn model");
    expect_figures_restored();
}

// A split over the files of the loaded model replaces both: the next
// decision scores with the new weights and the new head together, exactly
// as the new pair loaded afresh under other names does.
TEST_F(DecideCommand, AReSplitWhileLoadedScoresWithTheNewPair) {
    const Json record{{"state", words(40)},
                      {"questions", Json::array({Json{{"instr", "which"}, {"options", {"door", "light", "night"}}}})}};
    const Json before = value(decide(record));
    ASSERT_EQ(state_->text_engine.status().loaded_model, "tirn-t.gguf");

    auto root = models::local_models_root(*app_);
    ASSERT_TRUE(root);
    fixtures::DecisionGgufOptions other;
    other.model.n_ctx_train = 4096;
    // Another seed gives other weights of the same shape, so a mix of old and new files would load
    // without complaint and only the scores could tell.
    other.model.seed = 0xd1ff;
    ASSERT_TRUE(fixtures::write_decision_gguf(*root / "tirn-new.gguf", other));
    auto c = harness_->call("local_ai_tirn_prepare", Json{{"sourceFile", "tirn-new.gguf"},
                                                          {"modelFile", "tirn-t.gguf"},
                                                          {"headFile", "tirn-t-head.safetensors"}});
    auto prepared = commands::local_ai_tirn_prepare(c);
    ASSERT_TRUE(prepared) << prepared.error();
    // The engine has to let go of the model when its file is replaced. Otherwise the next decision
    // would find the same name loaded and score the old weights with the new head.
    EXPECT_FALSE(state_->text_engine.status().loaded_model);

    const Json after = value(decide(record));
    EXPECT_NE(after, before);
    // The copies have names the engine has not seen, which forces a fresh load of the same bytes.
    // Equal scores then show that the decision after the split used both new files.
    fs::copy_file(*root / "tirn-t.gguf", *root / "tirn-t2.gguf");
    fs::copy_file(*root / "tirn-t-head.safetensors", *root / "tirn-t2-head.safetensors");
    EXPECT_EQ(value(decide(record, "tirn-t2.gguf", "tirn-t2-head.safetensors")), after);
}

// A split into other names leaves the loaded model alone.
TEST_F(DecideCommand, ASplitIntoOtherNamesKeepsTheLoadedModel) {
    const Json record{{"state", "x"}, {"questions", Json::array()}};
    ASSERT_TRUE(decide(record));
    auto root = models::local_models_root(*app_);
    ASSERT_TRUE(root);
    // The source is written under a third name, so nothing in this split touches the files the
    // engine has open.
    ASSERT_TRUE(fixtures::write_decision_gguf(*root / "tirn-new.gguf", {}));
    auto c = harness_->call("local_ai_tirn_prepare", Json{{"sourceFile", "tirn-new.gguf"},
                                                          {"modelFile", "tirn-other.gguf"},
                                                          {"headFile", "tirn-other-head.safetensors"}});
    ASSERT_TRUE(commands::local_ai_tirn_prepare(c));
    EXPECT_EQ(state_->text_engine.status().loaded_model, "tirn-t.gguf");
}

TEST_F(DecideCommand, FileRefusalsLeaveTheEngineAlone) {
    const Json record{{"state", ""}, {"questions", Json::array()}};
    struct Case {
        std::string model, head, error;
    };
    const Case cases[] = {
        {"../tirn-t.gguf", "tirn-t-head.safetensors", "invalid model file name: ../tirn-t.gguf"},
        {"tirn-t.gguf", "h.exe", "invalid model file name: h.exe"},
        {"tirn-t.gguf", "tirn-gone.safetensors", "Tirn is not downloaded"},
        {"tirn-gone.gguf", "tirn-t-head.safetensors", "Tirn is not downloaded"},
        {"tirn-t.gguf", "tirn-t.gguf", "Tirn head: too short"},
    };
    for (const auto& c : cases) {
        auto r = decide(record, c.model, c.head);
        ASSERT_FALSE(r) << c.model;
        // The head's reader takes the first eight bytes of the model file for a header length, so
        // which refusal follows depends on those bytes. The row therefore fixes the prefix and not
        // the whole text.
        if (c.error == "Tirn head: too short") EXPECT_TRUE(r.error().starts_with("Tirn head: ")) << r.error();
        else EXPECT_EQ(r.error(), c.error);
    }
    // All the refusals above come before the engine loads anything, so no model is named and no
    // memory is counted.
    EXPECT_FALSE(state_->text_engine.status().loaded_model);
    EXPECT_TRUE(models::residency_registry().snapshot().empty());
    // The request lacks headFile and record. The error has to name a missing field.
    auto bad = harness_->call("local_ai_decide", Json{{"request", Json{{"modelFile", "a.gguf"}}}});
    auto r = commands::local_ai_decide(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("headFile"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quill
