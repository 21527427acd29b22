// GGUF facts from metadata-only files written with the gguf API, and the
// arithmetic that sizes loads and contexts.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "gguf.h"
#include "local_ai/generate.hpp"
#include "models/residency.hpp"
#include "local_ai/text_engine.hpp"
#include "temp_folder.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
// Decimal, not 2^30, so 9 * GB matches the "9.0 GB" in the refusal text checked below.
constexpr std::uint64_t GB = 1'000'000'000;

struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;

// Lets the library itself write the file, so the reader is tested on genuine headers. With
// only_meta no tensor data follows, which keeps a "32 layer" model tiny. The check is EXPECT
// because ASSERT needs a void function; the path comes back so callers can write and use it in one
// expression.
fs::path write_meta(const fs::path& path, const std::function<void(gguf_context*)>& fill) {
    Gguf g(gguf_init_empty());
    fill(g.get());
    EXPECT_TRUE(gguf_write_to_file(g.get(), path.c_str(), /*only_meta=*/true));
    return path;
}

// The baseline the cases alter. Its KV cost per token is 8 heads * 32 layers * 2 bytes * (128 +
// 128) = 131072. The explicit lengths equal 4096 / 32 = 128, so removing both must leave the
// result unchanged.
void llama_like(gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.block_count", 32);
    gguf_set_val_u32(g, "llama.context_length", 32768);
    gguf_set_val_u32(g, "llama.embedding_length", 4096);
    gguf_set_val_u32(g, "llama.attention.head_count", 32);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", 8);
    gguf_set_val_u32(g, "llama.attention.key_length", 128);
    gguf_set_val_u32(g, "llama.attention.value_length", 128);
}

TEST(GgufFactsTest, KvBytesPerTokenTable) {
    testing::TempFolder tmp;
    struct Case {
        const char* name;
        std::function<void(gguf_context*)> fill;
        std::string arch;
        std::uint32_t layers, ctx_train;
        std::uint64_t kv_per_token;
    };
    // Each fill starts from an empty context. Setting a key that llama_like already set replaces
    // it, even with another type, so a case changes just what it names.
    const std::vector<Case> cases = {
        {"32 layers, 8 KV heads, 128 + 128", llama_like, "llama", 32, 32768, 131072},
        {"one layer in four has full attention",
         [](gguf_context* g) {
             llama_like(g);
             // 32 / 4 = 8 layers hold a full cache: 8 * 8 * 2 * 256 = 32768, a quarter of the
             // baseline.
             gguf_set_val_u32(g, "llama.full_attention_interval", 4);
         },
         "llama", 32, 32768, 32768},
        {"an interval of 1 changes nothing",
         [](gguf_context* g) {
             llama_like(g);
             gguf_set_val_u32(g, "llama.full_attention_interval", 1);
         },
         "llama", 32, 32768, 131072},
        {"per-layer heads are summed and the interval ignored",
         [](gguf_context* g) {
             llama_like(g);
             std::vector<std::uint32_t> heads(32, 8);
             // A layer with 0 heads adds nothing, leaving 31 * 8 heads. Dividing by the interval
             // set below as well would discount such layers twice.
             heads[0] = 0;
             gguf_set_arr_data(g, "llama.attention.head_count_kv", GGUF_TYPE_UINT32, heads.data(), heads.size());
             gguf_set_val_u32(g, "llama.full_attention_interval", 4);
         },
         "llama", 32, 32768, 31 * 8 * 2 * 256},
        {"a short per-layer list: its first entry for every attention layer",
         [](gguf_context* g) {
             llama_like(g);
             // Two entries cannot describe 32 layers, so the 4 stands for all of them and the 8 is
             // not used: 4 * 32 * 2 * 256 = 65536.
             std::vector<std::int32_t> heads = {4, 8};
             gguf_set_arr_data(g, "llama.attention.head_count_kv", GGUF_TYPE_INT32, heads.data(), heads.size());
         },
         "llama", 32, 32768, 4 * 32 * 2 * 256},
        {"negative INT32 entries count 0",
         [](gguf_context* g) {
             llama_like(g);
             // Read as unsigned, -3 would become a number near 2^32 and swamp the sum. Counted as
             // 0, it leaves layer 5 alone with 2 heads, or 1024 bytes.
             std::vector<std::int32_t> heads(32, -3);
             heads[5] = 2;
             gguf_set_arr_data(g, "llama.attention.head_count_kv", GGUF_TYPE_INT32, heads.data(), heads.size());
         },
         "llama", 32, 32768, 2 * 2 * 256},
        {"lengths from the embedding and head count",
         [](gguf_context* g) {
             llama_like(g);
             gguf_remove_key(g, "llama.attention.key_length");
             gguf_remove_key(g, "llama.attention.value_length");
         },
         "llama", 32, 32768, 131072},
        {"no key length and no head count",
         [](gguf_context* g) {
             llama_like(g);
             // The value length is still present, but half a size is not used: with no head count
             // to derive the key length from, the cost is 0, meaning unknown.
             gguf_remove_key(g, "llama.attention.key_length");
             gguf_remove_key(g, "llama.attention.head_count");
         },
         "llama", 32, 32768, 0},
        {"no KV head count",
         [](gguf_context* g) {
             llama_like(g);
             // The plain head count of 32 is not taken as a substitute; the cost is reported as
             // unknown instead.
             gguf_remove_key(g, "llama.attention.head_count_kv");
         },
         "llama", 32, 32768, 0},
        {"a negative INT32 block count is no block count",
         [](gguf_context* g) {
             llama_like(g);
             gguf_set_val_i32(g, "llama.block_count", -1);
         },
         "llama", 0, 32768, 0},
        {"an INT32 block count of 0 or more counts",
         [](gguf_context* g) {
             llama_like(g);
             gguf_set_val_i32(g, "llama.block_count", 16);
         },
         "llama", 16, 32768, 8 * 16 * 2 * 256},
        {"a float context length is absent",
         [](gguf_context* g) {
             llama_like(g);
             gguf_set_val_f32(g, "llama.context_length", 4096.0f);
         },
         "llama", 32, 0, 131072},
        {"keys are read under the architecture's prefix",
         [](gguf_context* g) {
             llama_like(g);
             // The numbers stay under "llama.", so lookups under "qwen2." find none of them and
             // every count is 0, while the architecture itself is still reported.
             gguf_set_val_str(g, "general.architecture", "qwen2");
         },
         "qwen2", 0, 0, 0},
        {"no architecture", [](gguf_context* g) { gguf_set_val_u32(g, "llama.block_count", 4); }, "", 0, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name per case keeps the files apart, so the size compared below belongs to this
        // case's own header.
        const fs::path path = write_meta(tmp.path() / ("m" + std::to_string(n++) + ".gguf"), c.fill);
        auto facts = read_gguf_facts(path);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->architecture, c.arch);
        EXPECT_EQ(facts->n_layers, c.layers);
        EXPECT_EQ(facts->n_ctx_train, c.ctx_train);
        EXPECT_EQ(facts->kv_bytes_per_token, c.kv_per_token);
        EXPECT_EQ(facts->file_bytes, fs::file_size(path));
    }
}

TEST(GgufFactsTest, UnreadableFilesGiveNoFacts) {
    testing::TempFolder tmp;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(tmp.path() / "text.gguf") << "not a gguf file at all";
    EXPECT_FALSE(read_gguf_facts(tmp.path() / "text.gguf"));
    EXPECT_FALSE(read_gguf_facts(tmp.path() / "missing.gguf"));
    const fs::path bad_name = tmp.path() / "caf\xe9.gguf";  // not UTF-8
    // The contents are the same valid header that reads well in the table above, so the refusal
    // comes from the name alone.
    write_meta(bad_name, llama_like);
    EXPECT_FALSE(read_gguf_facts(bad_name));
}

// The context is the smaller of the request and the training length, the latter raised to at least
// 512; an unknown length of 0 is raised too. That is multiplied by the cost per token, or by 16384
// bytes per layer when the cost is unknown: 512 * 32 * 16384 is 256 MiB.
TEST(LoadEstimate, KvCountsAtLeast512AndFallsBackToLayers) {
    GgufFacts f;
    f.n_layers = 32;
    f.kv_bytes_per_token = 131072;
    f.n_ctx_train = 131072;
    EXPECT_EQ(kv_estimate(f, 8192), 8192ull * 131072);
    f.n_ctx_train = 256;  // counts as 512
    EXPECT_EQ(kv_estimate(f, 8192), 512ull * 131072);
    f.n_ctx_train = 0;
    EXPECT_EQ(kv_estimate(f, 8192), 512ull * 131072);
    f.kv_bytes_per_token = 0;
    EXPECT_EQ(kv_estimate(f, 8192), 512ull * 32 * 16384);
}

class WithMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // The source captures this fixture and reads the field at each call, so it must be removed
        // before the fixture is destroyed.
        models::set_system_memory_source([this] { return memory; });
    }
    void TearDown() override {
        models::set_system_memory_source({});
        // The switch is process-wide; left on, it would let later tests load what they expect to
        // be refused.
        models::set_memory_limits_off(false);
    }
    models::SystemMemory memory{16 * GB, 10 * GB, false};
};

TEST_F(WithMemory, PlanRefusesWhatDoesNotFitUnlessLimitsAreOff) {
    testing::TempFolder tmp;
    const fs::path path = write_meta(tmp.path() / "m.gguf", llama_like);
    auto plan = plan_model_load(path, 1 * GB);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(json::encode(*plan).dump(),
              R"({"nGpuLayers":0,"nLayers":32,"fullyOffloaded":false,"accelerator":null,"vramFreeBytes":0})");

    // 9 GB is below the 10 GB available and still refused: the check keeps a margin free rather
    // than comparing the two directly.
    auto refused = plan_model_load(path, 9 * GB);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "not enough memory: this model needs about 9.0 GB but only 10.0 GB is available. Try a smaller "
              "model or quantization.");
    models::set_memory_limits_off(true);
    EXPECT_TRUE(plan_model_load(path, 9 * GB));

    std::ofstream(tmp.path() / "junk.gguf") << "junk";
    // Limits are still off and the size is 0, so memory cannot be the cause: the header must be
    // readable in any case.
    auto unreadable = plan_model_load(tmp.path() / "junk.gguf", 0);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "could not read GGUF header: " + (tmp.path() / "junk.gguf").string());
}

TEST(ContextSizing, TokensThatFit) {
    EXPECT_EQ(tokens_that_fit(131072, std::nullopt), 4294967295u);
    // A cost of 0 is unknown, so it sets no limit, just like unknown memory, and is never used as
    // a divisor.
    EXPECT_EQ(tokens_that_fit(0, 8 * GB), 4294967295u);
    EXPECT_EQ(tokens_that_fit(1, 200ull << 20), 0u);  // less than the headroom
    // 256 MiB of the 1 GiB is held back, and the remaining 768 MiB is divided by 1.5 for slack:
    // 512 MiB / 131072 = 4096 tokens.
    EXPECT_EQ(tokens_that_fit(131072, (1ull << 30)), static_cast<std::uint32_t>((768.0 * (1 << 20)) / 1.5 / 131072));
    // The quotient is far beyond 32 bits and must stop at the maximum, not wrap to a small count.
    EXPECT_EQ(tokens_that_fit(1, std::numeric_limits<std::uint64_t>::max()), 4294967295u);
}

TEST(ContextSizing, LengthTable) {
    // The value tokens_that_fit gives for "no limit", so memory caps nothing in rows that use it.
    constexpr std::uint32_t any = 4294967295u;
    struct Case {
        const char* name;
        std::uint32_t prompt;
        std::optional<std::uint32_t> requested;
        std::uint32_t max_tokens, train, fit;
        // A number is the expected context length; a string is the exact error text.
        std::variant<std::uint32_t, std::string> want;
    };
    // The length starts from the request, or 8192 without one, and grows to hold the prompt and
    // some answer. It is then capped by the training context and by memory, each counted as at
    // least 512. At least 16 tokens must remain after the prompt: 496 + 16 = 512 fits, 497 + 16 =
    // 513 does not.
    const std::vector<Case> cases = {
        {"defaults on a long-context model", 100, std::nullopt, 1024, 32768, any, 8192u},
        {"a small request raised to prompt + answer", 100, 512u, 4000, 32768, any, 2156u},
        {"a large request", 100, 20000u, 1024, 32768, any, 20000u},
        {"capped by the training context", 100, std::nullopt, 1024, 4096, any, 4096u},
        {"a tiny training context counts as 512", 10, std::nullopt, 1024, 256, any, 512u},
        {"little memory still gives 512", 10, std::nullopt, 1024, 8192, 100, 512u},
        {"memory caps", 1000, std::nullopt, 1024, 32768, 3000, 3000u},
        {"the prompt does not fit the model",
         2040, std::nullopt, 1024, 2048, any,
         std::string("prompt (2040 tokens) does not fit the model context (2048)")},
        {"the prompt does not fit the memory",
         2040, std::nullopt, 1024, 8192, 1000,
         std::string("the prompt (2040 tokens) is too long for this device's memory (about 1000 tokens fit). Try a "
                     "smaller selection, or a smaller model.")},
        {"16 spare tokens are the least", 496, 512u, 1, 512, any, 512u},
        {"15 are not enough", 497, 512u, 1, 512, any,
         std::string("prompt (497 tokens) does not fit the model context (512)")},
        // A short answer limit leaves room for the spare tokens: the request's
        // own size does not refuse a prompt the model has room for.
        {"a long prompt with a one-token answer", 8180, std::nullopt, 1, 32768, any, 8196u},
        {"a small request and a one-token answer", 2000, 1u, 1, 32768, any, 2016u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = context_length(c.prompt, c.requested, c.max_tokens, c.train, c.fit);
        if (auto* n = std::get_if<std::uint32_t>(&c.want)) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *n);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), std::get<std::string>(c.want));
        }
    }
}

}  // namespace
}  // namespace quill::local_ai
