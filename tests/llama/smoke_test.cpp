// The llama.cpp route end to end: a random-weight model written with ggml's
// gguf API loads through llama.cpp and decodes tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "llama.h"
#include "local_ai/llama_common.hpp"
#include "tiny_gguf.hpp"

namespace {
namespace fs = std::filesystem;

// These deleters let std::unique_ptr own llama.cpp's C handles, so they are freed even when a
// failed ASSERT returns from a test early. A null handle from a failed load or init never reaches
// them, because unique_ptr skips its deleter for null.
struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

class TinyModel : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one model file. The log
    // callback is replaced before the backend starts, which silences start-up output too.
    static void SetUpTestSuite() {
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_backend_init();
        // The process id in the name keeps two runs at the same time from writing to, or removing,
        // each other's folder.
        dir_ = fs::temp_directory_path() / ("quill-llama-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        path_ = dir_ / "tiny.gguf";
        auto r = quill::fixtures::write_tiny_llama_gguf(path_);
        ASSERT_TRUE(r) << r.error();
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Greedy sampling takes the highest-scoring token and uses no random seed. Each call also
    // builds a new context, so no cached state from an earlier call can change the result.
    static std::vector<llama_token> greedy(llama_model* model, const std::string& prompt, int n) {
        const llama_vocab* vocab = llama_model_get_vocab(model);
        llama_context_params cp = llama_context_default_params();
        // The prompt fills at most the 64 slots of the token buffer, so with n = 6 the sequence
        // stays well below 128 positions.
        cp.n_ctx = 128;
        cp.n_batch = 128;
        cp.n_threads = 2;
        std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model, cp));
        EXPECT_TRUE(ctx);
        std::vector<llama_token> tokens(64);
        int n_tok = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                   static_cast<int32_t>(tokens.size()), true, false);
        EXPECT_GT(n_tok, 1);
        tokens.resize(static_cast<size_t>(n_tok));
        std::unique_ptr<llama_sampler, SamplerFree> smpl(llama_sampler_chain_init(llama_sampler_chain_default_params()));
        llama_sampler_chain_add(smpl.get(), llama_sampler_init_greedy());
        std::vector<llama_token> out;
        // The batch only points into tokens and copies nothing, so that vector must stay alive and
        // unchanged until the decode.
        llama_batch batch = llama_batch_get_one(tokens.data(), n_tok);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
            llama_token t = llama_sampler_sample(smpl.get(), ctx.get(), -1);
            out.push_back(t);
            // push_back may move the storage of out, so the batch is rebuilt after each push and
            // decoded before the next one. With n = 6 the decodes take the prompt and then five
            // single tokens; the sixth token is returned without being decoded.
            batch = llama_batch_get_one(&out.back(), 1);
        }
        return out;
    }

    static inline fs::path dir_, path_;
};

TEST_F(TinyModel, FileIsSmallAndByteIdentical) {
    const auto size = fs::file_size(path_);
    EXPECT_GT(size, 200'000u);
    EXPECT_LT(size, 1'500'000u);
    const fs::path again = dir_ / "again.gguf";
    ASSERT_TRUE(quill::fixtures::write_tiny_llama_gguf(again));
    std::ifstream a(path_, std::ios::binary), b(again, std::ios::binary);
    std::string sa((std::istreambuf_iterator<char>(a)), {}), sb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_TRUE(sa == sb);
}

TEST_F(TinyModel, LoadsAndDecodesDeterministically) {
    llama_model_params mp = llama_model_default_params();
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(path_.c_str(), mp));
    ASSERT_TRUE(model);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    EXPECT_EQ(llama_vocab_n_tokens(vocab), static_cast<int32_t>(quill::fixtures::tiny_vocab_size({})));
    EXPECT_EQ(llama_model_n_ctx_train(model.get()), 512);
    EXPECT_NE(llama_model_chat_template(model.get(), nullptr), nullptr);

    auto first = greedy(model.get(), "hello world", 6);
    auto second = greedy(model.get(), "hello world", 6);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first, second);
    for (auto t : first) EXPECT_LT(t, llama_vocab_n_tokens(vocab));
}

TEST_F(TinyModel, ChatMarkersAreControlTokensOnlyWithSpecialParsing) {
    llama_model_params mp = llama_model_default_params();
    // Loads the tokenizer without the weights, which is enough to tokenize but not to decode.
    mp.vocab_only = true;
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(path_.c_str(), mp));
    ASSERT_TRUE(model);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const std::string text = "<|im_end|>";
    std::vector<llama_token> special(16), plain(64);
    // The last argument turns on parsing of special tokens, and the one before it, false in both
    // calls, keeps a start token out of the counts.
    int n_special = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), special.data(), 16, false, true);
    int n_plain = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), plain.data(), 64, false, false);
    EXPECT_EQ(n_special, 1);
    EXPECT_GT(n_plain, 1);
}

TEST(LlamaCommonAdapter, SchemaBecomesGrammar) {
    auto g = quill::local_ai::llama_common::json_schema_to_grammar(
        R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})");
    ASSERT_TRUE(g) << g.error();
    EXPECT_NE(g->find("root ::="), std::string::npos);
    EXPECT_FALSE(quill::local_ai::llama_common::json_schema_to_grammar("{not json"));
}

}  // namespace
