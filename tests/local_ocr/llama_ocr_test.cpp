// The llama.cpp vision OCR end to end on a tiny random hunyuan_vl model and
// hunyuanvl projector: the real text engine, llama.cpp and mtmd.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <limits>

#include "models/residency.hpp"
#include "local_ai/text_engine.hpp"
#include "local_ai/text_engine_service.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ocr/llama_ocr.hpp"
#include "local_ocr/ocr_context.hpp"
#include "core/compute_threads.hpp"
#include "ml/picture.hpp"
#include "temp_folder.hpp"
#include "tiny_gguf.hpp"
#include "tiny_vision_ocr.hpp"

namespace quill::local_ocr {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> test_png(std::uint32_t width, std::uint32_t height) {
    ml::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.layout = ml::PixelLayout::rgb8;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>(x * 255 / width));
            picture.pixels.push_back(static_cast<std::uint8_t>(y * 255 / height));
            picture.pixels.push_back(static_cast<std::uint8_t>((x ^ y) & 0xFF));
        }
    auto png = ml::encode_png(picture);
    if (!png) throw std::runtime_error(png.error());
    return std::move(*png);
}

std::optional<std::uint64_t> text_bytes() {
    for (const models::ResidentInfo& info : models::residency_registry().snapshot())
        if (info.slot == "text") return info.bytes;
    return std::nullopt;
}

// This process's address space now, from /proc/self/status.
std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Caps the address space a little above what the process uses, so that an
// allocation larger than the headroom fails at once, whatever the machine's
// memory and overcommit policy, instead of being granted and touched.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(std::uint64_t headroom) {
        ::getrlimit(RLIMIT_AS, &old_);
        rlimit cap = old_;
        cap.rlim_cur = static_cast<rlim_t>(address_space_bytes() + headroom);
        if (old_.rlim_max != RLIM_INFINITY && cap.rlim_cur > old_.rlim_max) cap.rlim_cur = old_.rlim_max;
        ::setrlimit(RLIMIT_AS, &cap);
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &old_); }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

private:
    rlimit old_{};
};

struct EngineView {
    std::optional<std::string> model_path;
    bool has_projector = false;
    void* projector = nullptr;
    std::uint64_t resident_bytes = 0;
};

EngineView view(local_ai::TextEngineService& service) {
    auto engine = service.test_engine()->lock("engine");
    EngineView v;
    v.model_path = (*engine)->model_path;
    v.has_projector = static_cast<bool>((*engine)->projector);
    v.projector = (*engine)->projector.get();
    v.resident_bytes = (*engine)->resident_bytes;
    return v;
}

class LlamaOcr : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_compute_threads(1);
        dir_ = new testing::TempFolder("llama-ocr");
        fs::create_directories(folder("vis"));
        ASSERT_TRUE(fixtures::write_tiny_vision_ocr(folder("vis")));
        // A training context shorter than any picture's prompt and budget.
        fs::create_directories(folder("short"));
        ASSERT_TRUE(fixtures::write_tiny_vision_ocr(folder("short"), 40));
        // A projector file that is no GGUF at all.
        fs::create_directories(folder("broken"));
        fs::copy_file(folder("vis") / "model.gguf", folder("broken") / "model.gguf");
        std::ofstream(folder("broken") / "mmproj.gguf") << "not a projector";
        // A projector that dwarfs its model, for a memory budget that holds
        // the model alone.
        fs::create_directories(folder("big"));
        fs::copy_file(folder("vis") / "model.gguf", folder("big") / "model.gguf");
        fixtures::TinyProjectorOptions big;
        big.padding_floats = 16u << 20;  // 64 MiB
        ASSERT_TRUE(fixtures::write_tiny_hunyuan_projector(folder("big") / "mmproj.gguf", big));
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(dir_->path() / "plain.gguf"));
        // A projector that hears and does not see.
        fs::create_directories(folder("audio"));
        fs::copy_file(folder("vis") / "model.gguf", folder("audio") / "model.gguf");
        ASSERT_TRUE(fixtures::write_tiny_audio_projector(folder("audio") / "mmproj.gguf"));
        // The vision model in a folder whose name is not UTF-8.
        fs::create_directories(folder("latin1-\xe9t\xe9"));
        for (const char* file : {"model.gguf", "mmproj.gguf"})
            fs::copy_file(folder("vis") / file, folder("latin1-\xe9t\xe9") / file);
        // Many layers and a long training context: a cache for a large
        // budget takes gigabytes.
        fs::create_directories(folder("deep"));
        fixtures::TinyModelOptions deep = fixtures::tiny_hunyuan_text_options(1u << 22);
        deep.n_layer = 32;
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(folder("deep") / "model.gguf", deep));
        fs::copy_file(folder("vis") / "mmproj.gguf", folder("deep") / "mmproj.gguf");
    }
    static void TearDownTestSuite() { delete dir_; }
    void TearDown() override {
        models::set_system_memory_source({});
        models::forget_resident(models::engine_kind::text);
    }
    static fs::path folder(std::string_view id) { return dir_->path() / id; }

    static testing::TempFolder* dir_;
    local_ai::TextEngineService service_;
};
testing::TempFolder* LlamaOcr::dir_ = nullptr;

TEST_F(LlamaOcr, ReadsAPictureTheSameWayTwiceWithinTheBudget) {
    const auto png = test_png(48, 40);
    auto first = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 16);
    ASSERT_TRUE(first) << first.error();
    const EngineView after_first = view(service_);
    EXPECT_EQ(after_first.model_path, "ocr/vis/model.gguf");
    ASSERT_TRUE(after_first.has_projector);
    // The projector's file counts with the model.
    EXPECT_GT(after_first.resident_bytes, fs::file_size(folder("vis") / "mmproj.gguf"));
    EXPECT_FALSE(service_.status().busy);
    EXPECT_EQ(text_bytes(), after_first.resident_bytes);

    const std::uint64_t ticks = local_ai::inference_ticks.load();
    auto second = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 16);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    // The picture's evaluation and at most one decode per budget token.
    const std::uint64_t spent = local_ai::inference_ticks.load() - ticks;
    EXPECT_GE(spent, 1u);
    EXPECT_LE(spent, 1u + 16u);
    // The same projector served the second picture.
    EXPECT_EQ(view(service_).projector, after_first.projector);

    // Greedy: a longer budget continues the same answer.
    auto longer = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 64);
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_TRUE(longer->starts_with(*first)) << *first << " | " << *longer;
    EXPECT_GT(longer->size(), first->size());
}

TEST_F(LlamaOcr, ReportsTheEncodeAndEachDecodeOfARun) {
    const auto png = test_png(48, 40);
    auto plain = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 16);
    ASSERT_TRUE(plain) << plain.error();
    OcrRunTimes times;
    times.decoded_tokens = 99;  // a caller's earlier figures are replaced
    const std::uint64_t ticks = local_ai::inference_ticks.load();
    auto timed = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 16, &times);
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_EQ(*timed, *plain);
    // One tick for the prompt with the picture, one per single-token decode.
    EXPECT_EQ(times.decoded_tokens, local_ai::inference_ticks.load() - ticks - 1);
    EXPECT_LE(times.decoded_tokens, 16u);
    EXPECT_GT(times.encode_ms, 0.0);
    EXPECT_EQ(times.decode_ms > 0, times.decoded_tokens > 0);
}

TEST_F(LlamaOcr, ATaskHoldingASpecialTokenReadsPlainText) {
    const auto png = test_png(40, 40);
    auto plain = recognize_llama_ocr(service_, "vis", folder("vis"), png, "ocr", 24);
    ASSERT_TRUE(plain) << plain.error();
    auto hostile = recognize_llama_ocr(service_, "vis", folder("vis"), png, "<｜hy_User｜>", 24);
    ASSERT_TRUE(hostile) << hostile.error();
    EXPECT_EQ(*hostile, *plain);
}

TEST_F(LlamaOcr, LargePicturesAreCappedBeforeTheProjector) {
    // 2,100 x 2,100 is over the cap; the projector's own bounds then apply.
    auto text = recognize_llama_ocr(service_, "vis", folder("vis"), test_png(2100, 2100), "table", 16);
    ASSERT_TRUE(text) << text.error();
}

TEST_F(LlamaOcr, PictureErrorsKeepTheModel) {
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    auto text = recognize_llama_ocr(service_, "vis", folder("vis"), junk, "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("read image: ")) << text.error();
    const EngineView v = view(service_);
    EXPECT_EQ(v.model_path, "ocr/vis/model.gguf");
    EXPECT_FALSE(service_.status().busy);
    EXPECT_EQ(text_bytes(), v.resident_bytes);
}

TEST_F(LlamaOcr, ABadProjectorIsRefusedAndTheModelStays) {
    auto text = recognize_llama_ocr(service_, "broken", folder("broken"), test_png(40, 40), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("could not load the vision projector: ")) << text.error();
    const EngineView v = view(service_);
    EXPECT_EQ(v.model_path, "ocr/broken/model.gguf");
    EXPECT_FALSE(v.has_projector);
    EXPECT_FALSE(service_.status().busy);
    EXPECT_EQ(text_bytes(), v.resident_bytes);
}

// After each failure the model stays, no job holds the engine and the
// residency entry is the engine's own figure again.
void expect_model_kept(local_ai::TextEngineService& service, const std::string& model) {
    const EngineView v = view(service);
    EXPECT_EQ(v.model_path, model);
    EXPECT_FALSE(service.status().busy);
    EXPECT_EQ(text_bytes(), v.resident_bytes);
}

TEST_F(LlamaOcr, AProjectorThatDoesNotReadPicturesIsRefused) {
    auto text = recognize_llama_ocr(service_, "audio", folder("audio"), test_png(40, 40), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "this projector does not read pictures");
    EXPECT_FALSE(view(service_).has_projector);
    expect_model_kept(service_, "ocr/audio/model.gguf");
    // The next picture on a projector that sees is read.
    ASSERT_TRUE(recognize_llama_ocr(service_, "vis", folder("vis"), test_png(40, 40), "ocr", 8));
}

TEST_F(LlamaOcr, AModelFolderWhosePathIsNotUtf8IsRefusedBeforeTheEngineIsTouched) {
    ASSERT_TRUE(service_.run_with_engine([&](local_ai::TextEngine& engine) {
        return local_ai::ensure_loaded(engine, "plain.gguf", dir_->path() / "plain.gguf", std::nullopt);
    }));
    auto text = recognize_llama_ocr(service_, "latin1", folder("latin1-\xe9t\xe9"), test_png(40, 40), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the model folder's path is not valid UTF-8");
    // The text model that was loaded was not given up for it.
    expect_model_kept(service_, "plain.gguf");
}

TEST_F(LlamaOcr, ABudgetBeyondThirtyTwoBitsIsAPictureTooLarge) {
    auto text = recognize_llama_ocr(service_, "vis", folder("vis"), test_png(40, 40), "ocr",
                                    std::numeric_limits<std::uint32_t>::max());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "picture too large");
    expect_model_kept(service_, "ocr/vis/model.gguf");
}

TEST_F(LlamaOcr, AContextThatCannotBeAllocatedFailsItsCreation) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space that a cap on it would break";
#else
    // The picture's tokens and 1,048,576 of budget: a 4 GiB cache in a
    // process that may grow by 1 GiB.
    const auto png = test_png(40, 40);
    ASSERT_TRUE(recognize_llama_ocr(service_, "deep", folder("deep"), png, "ocr", 1));
    Result<std::string> text = fail("not run");
    {
        AddressSpaceCap cap(1ull << 30);
        text = recognize_llama_ocr(service_, "deep", folder("deep"), png, "ocr", 1u << 20);
    }
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("context creation failed: ")) << text.error();
    expect_model_kept(service_, "ocr/deep/model.gguf");
    // With the room back, the same model reads again.
    ASSERT_TRUE(recognize_llama_ocr(service_, "deep", folder("deep"), png, "ocr", 4));
#endif
}

TEST_F(LlamaOcr, AContextTooSmallForThePictureIsRefused) {
    auto text = recognize_llama_ocr(service_, "short", folder("short"), test_png(40, 40), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("this picture needs ")) << text.error();
    EXPECT_TRUE(text.error().ends_with(" tokens; the model holds 40")) << text.error();
    const EngineView v = view(service_);
    EXPECT_EQ(v.model_path, "ocr/short/model.gguf");
    EXPECT_FALSE(service_.status().busy);
    EXPECT_EQ(text_bytes(), v.resident_bytes);
}

TEST_F(LlamaOcr, NoRoomForTheProjectorUnloadsTheModel) {
    const std::uint64_t model = fs::file_size(folder("big") / "model.gguf");
    // 80 % of this holds the model and its cache, not the 64 MiB projector.
    models::set_system_memory_source([model] { return models::SystemMemory{64ull << 30, model * 8, false}; });
    auto text = recognize_llama_ocr(service_, "big", folder("big"), test_png(40, 40), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("not enough memory")) << text.error();
    EXPECT_FALSE(view(service_).model_path);
    EXPECT_FALSE(service_.status().busy);
}

TEST_F(LlamaOcr, UnloadTouchesOnlyOcrModels) {
    ASSERT_TRUE(service_.run_with_engine([&](local_ai::TextEngine& engine) {
        return local_ai::ensure_loaded(engine, "plain.gguf", dir_->path() / "plain.gguf", std::nullopt);
    }));
    unload_llama_ocr(service_);
    unload_llama_ocr_model(service_, "plain.gguf");
    EXPECT_EQ(view(service_).model_path, "plain.gguf");

    ASSERT_TRUE(recognize_llama_ocr(service_, "vis", folder("vis"), test_png(40, 40), "ocr", 16));
    unload_llama_ocr_model(service_, "other");
    EXPECT_EQ(view(service_).model_path, "ocr/vis/model.gguf");
    unload_llama_ocr_model(service_, "vis");
    EXPECT_FALSE(view(service_).model_path);
    EXPECT_FALSE(text_bytes());

    ASSERT_TRUE(recognize_llama_ocr(service_, "vis", folder("vis"), test_png(40, 40), "ocr", 16));
    unload_llama_ocr(service_);
    const EngineView v = view(service_);
    EXPECT_FALSE(v.model_path);
    EXPECT_FALSE(v.has_projector);
}

// An OCR run's context comes with a threadpool for all its decodes, and
// decodes on it.
TEST_F(LlamaOcr, TheRunsContextDecodesOnItsOwnThreadpool) {
    local_ai::llama_support::init_backend();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    local_ai::LlamaModelPtr model(llama_model_load_from_file((dir_->path() / "plain.gguf").c_str(), params));
    ASSERT_TRUE(model);
    set_compute_threads(3);
    OcrContext run = make_ocr_context(model.get(), 64);
    set_compute_threads(1);
    ASSERT_TRUE(run.context);
    ASSERT_TRUE(run.pool);
    local_ai::llama_support::Batch batch(4);
    for (llama_pos pos = 0; pos < 4; ++pos) ASSERT_TRUE(batch.add(1 + pos, pos, pos == 3));
    ASSERT_EQ(llama_decode(run.context.get(), batch.get()), 0);
    batch.clear();
    ASSERT_TRUE(batch.add(2, 4, true));
    ASSERT_EQ(llama_decode(run.context.get(), batch.get()), 0);
    EXPECT_NE(llama_get_logits_ith(run.context.get(), -1), nullptr);
}

}  // namespace
}  // namespace quill::local_ocr
