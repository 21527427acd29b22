// The transformer OCR end to end on a tiny random PaddleOCR-VL folder in the
// published layout: the conversion in memory, llama.cpp and the multimodal
// library's vision encoder, our tokenizer for the prompt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "local_ai/text_engine.hpp"
#include "local_ocr/ocr_engine.hpp"
#include "core/compute_threads.hpp"
#include "core/unique_fd.hpp"
#include "local_ocr/paddle_convert.hpp"
#include "local_ocr/projector_file.hpp"
#include "ml/picture.hpp"
#include "ml/safetensors.hpp"
#include "temp_folder.hpp"
#include "tiny_paddle_ocr.hpp"

namespace quill::local_ocr {
namespace {

namespace fs = std::filesystem;

// Runs a whole OCR engine on a tiny generated model folder and checks what it reads, what it
// refuses and which files it leaves behind. The fixture writes the folder and loads one engine for
// the suite. The reading tests share that engine, while tests that damage a model first write a
// copy of their own under the same temporary folder. Pictures come from a fixed formula, so texts
// from separate runs can be compared exactly. Work is measured as the difference of a running tick
// counter taken around a call, so work done before it does not count.
std::vector<std::uint8_t> test_png(std::uint32_t width, std::uint32_t height) {
    ml::Picture picture;
    picture.width = width;
    picture.height = height;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>(x * 255 / width));
            picture.pixels.push_back(static_cast<std::uint8_t>(y * 255 / height));
            picture.pixels.push_back(static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF));
        }
    auto png = ml::encode_png(picture);
    // The helper returns plain bytes, so an encoding error leaves as an exception, which gtest
    // reports as a failure of the calling test.
    if (!png) throw std::runtime_error(png.error());
    return std::move(*png);
}

// Holds the folder and the engine in static members, because gtest builds a new fixture object for
// each test and loading per test would repeat the whole conversion.
class TransformerOcr : public ::testing::Test {
protected:
    // The order matters: the folder must exist before the fixture writes into it, and the model
    // must be written before the load. A failed ASSERT returns at once and leaves engine_ null,
    // which the delete in the teardown accepts.
    static void SetUpTestSuite() {
        set_compute_threads(1);
        dir_ = new testing::TempFolder("paddle-ocr");
        fs::create_directories(dir_->path() / "paddle");
        ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(dir_->path() / "paddle"));
        auto engine = load_ocr_engine("paddle", dir_->path() / "paddle", scratch());
        ASSERT_TRUE(engine) << engine.error();
        // Moved to the heap so that the engine outlives this function; the local result is left
        // moved-from.
        engine_ = new OcrEngine(std::move(*engine));
    }
    // The engine goes before the folder it was loaded from.
    static void TearDownTestSuite() {
        delete engine_;
        delete dir_;
    }
    // The suite never creates this folder itself; loading an engine has to make it.
    static fs::path scratch() { return dir_->path() / "cache"; }

    static testing::TempFolder* dir_;
    static OcrEngine* engine_;
};
testing::TempFolder* TransformerOcr::dir_ = nullptr;
OcrEngine* TransformerOcr::engine_ = nullptr;

// Since nothing in the set-up makes the scratch folder, its presence shows that loading created
// it, and its emptiness that the projector file did not outlive the load.
TEST_F(TransformerOcr, TheProjectorTemporaryIsGoneAfterLoading) {
    ASSERT_TRUE(fs::is_directory(scratch()));
    EXPECT_TRUE(fs::is_empty(scratch()));
    EXPECT_EQ(engine_->model_id, "paddle");
    EXPECT_EQ(engine_->config.merge(), 2u);
}

// Equal texts from two runs mean that the first picture leaves nothing in the engine that changes
// the second reading. The counter is read after the first run, so the second alone is measured.
TEST_F(TransformerOcr, ReadsAPictureTheSameWayTwiceWithinTheBudget) {
    const auto png = test_png(60, 44);
    auto first = recognize_ocr_engine(*engine_, png, "ocr", 16);
    ASSERT_TRUE(first) << first.error();
    const std::uint64_t ticks = local_ai::inference_ticks.load();
    auto second = recognize_ocr_engine(*engine_, png, "ocr", 16);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    // Three prompt evaluations (text, picture, text) and at most one decode
    // per budget token.
    const std::uint64_t spent = local_ai::inference_ticks.load() - ticks;
    // The lower bound leaves room for an answer that stops at once: three evaluations and no
    // decode. The upper one is 3 + 16 = 19.
    EXPECT_GE(spent, 3u);
    EXPECT_LE(spent, 3u + 16u);
    auto longer = recognize_ocr_engine(*engine_, png, "ocr", 48);
    ASSERT_TRUE(longer) << longer.error();
    // The budget may cut the answer but not change it, so the shorter text must be a prefix of the
    // longer one.
    EXPECT_TRUE(longer->starts_with(*first)) << *first << " | " << *longer;
    // An empty first answer would pass the prefix check trivially, so the longer one must hold
    // some text.
    EXPECT_FALSE(longer->empty());
}

// The untimed run comes first as the reference: asking for times must not change the text. The
// decode count is then checked against the tick counter, so 19 ticks would mean 16 decoded tokens.
TEST_F(TransformerOcr, ReportsTheEncodeAndEachDecodeOfARun) {
    const auto png = test_png(60, 44);
    auto plain = recognize_ocr_engine(*engine_, png, "ocr", 16);
    ASSERT_TRUE(plain) << plain.error();
    OcrRunTimes times;
    times.decoded_tokens = 99;  // a caller's earlier figures are replaced
    const std::uint64_t ticks = local_ai::inference_ticks.load();
    auto timed = recognize_ocr_engine(*engine_, png, "ocr", 16, &times);
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_EQ(*timed, *plain);
    // Three prompt evaluations (text, picture, text), then one tick per
    // single-token decode.
    EXPECT_EQ(times.decoded_tokens, local_ai::inference_ticks.load() - ticks - 3);
    EXPECT_LE(times.decoded_tokens, 16u);
    EXPECT_GT(times.encode_ms, 0.0);
    // Compares two truth values: decode time is reported exactly when at least one token was
    // decoded.
    EXPECT_EQ(times.decode_ms > 0, times.decoded_tokens > 0);
}

// Task names are matched with their case, so "Table" falls back to plain text and must give the
// same answer as "ocr".
TEST_F(TransformerOcr, EveryTaskReadsAndAnUnknownTaskReadsText) {
    const auto png = test_png(40, 40);
    auto plain = recognize_ocr_engine(*engine_, png, "ocr", 16);
    ASSERT_TRUE(plain) << plain.error();
    auto capital = recognize_ocr_engine(*engine_, png, "Table", 16);
    ASSERT_TRUE(capital) << capital.error();
    EXPECT_EQ(*capital, *plain);
    // The weights are random, so the texts of these tasks mean nothing; success is all that can be
    // checked.
    for (const char* task : {"table", "formula", "chart"})
        EXPECT_TRUE(recognize_ocr_engine(*engine_, png, task, 16)) << task;
}

// The three refusals come from successive stages, told apart by their message: bytes of no image
// format, a picture that breaks off while decoding, and a sound picture of a shape the model does
// not take.
TEST_F(TransformerOcr, PictureShapesAndBytesThatAreRefused) {
    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
    auto text = recognize_ocr_engine(*engine_, junk, "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("read image: ")) << text.error();
    auto png = test_png(40, 40);
    // Half the file keeps the PNG signature and header, so the format is still recognized and the
    // failure moves on to decoding.
    png.resize(png.size() / 2);
    text = recognize_ocr_engine(*engine_, png, "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("decode image: ")) << text.error();
    // 30,000 / 100 = 300, over the limit of 200.
    text = recognize_ocr_engine(*engine_, test_png(100, 30'000), "ocr", 16);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "image aspect ratio 300.0 exceeds maximum of 200");
}

// By the rule of fit_to_model with merge 2, 900 x 500 rounds to 896 x 504, which is 32 x 18 = 576
// image tokens.
TEST_F(TransformerOcr, ALargePictureIsSizedBeforeTheEncoder) {
    auto text = recognize_ocr_engine(*engine_, test_png(900, 500), "ocr", 16);
    ASSERT_TRUE(text) << text.error();
}

// Reading a picture after the load matters here, because it makes the model produce token scores
// without an output matrix of its own.
TEST_F(TransformerOcr, TiedEmbeddingsLoadWithoutAnOutputMatrix) {
    const fs::path folder = dir_->path() / "tied";
    fs::create_directories(folder);
    fixtures::TinyPaddleOptions options;
    options.tie_word_embeddings = true;
    ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(folder, options));
    auto engine = load_ocr_engine("tied", folder, scratch());
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE(recognize_ocr_engine(*engine, test_png(40, 40), "ocr", 8));
}

// Each case starts from a complete folder and spoils it, so the error prefix must name the step
// that met the damage. The first case removes three files and still reports config.json, which
// shows that the configuration is read first.
TEST_F(TransformerOcr, LoadFailuresNameTheirStep) {
    // The name also serves as the folder's name under dir_, so it must differ from case to case.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* prefix;
    };
    const Case cases[] = {
        {"only-gguf",
         [](const fs::path& f) {
             for (const char* n : {"config.json", "tokenizer.json", "model.safetensors"}) fs::remove(f / n);
             std::ofstream(f / "model.gguf") << "x";
         },
         "read config.json: "},
        {"bad-config", [](const fs::path& f) { std::ofstream(f / "config.json") << "{\"hidden_size\": 1"; },
         "parse config.json: "},
        {"no-vision", [](const fs::path& f) { std::ofstream(f / "config.json") << R"({"hidden_size": 64})"; },
         "parse config.json: "},
        {"no-tokenizer", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }, "load tokenizer.json: "},
        {"bad-tokenizer", [](const fs::path& f) { std::ofstream(f / "tokenizer.json") << R"({"model":{"type":"Nope"}})"; },
         "load tokenizer.json: "},
        {"no-weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, "load weights: "},
        {"short-weights", [](const fs::path& f) { fs::resize_file(f / "model.safetensors", 4); }, "load weights: "},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir_->path() / c.name;
        fs::create_directories(folder);
        ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(folder));
        // Runs after the folder is written, since writing it later would undo the damage. A 4-byte
        // weights file, for example, cannot even hold the 8-byte header length that opens a
        // safetensors file.
        c.spoil(folder);
        auto engine = load_ocr_engine(c.name, folder, scratch());
        ASSERT_FALSE(engine) << c.name;
        EXPECT_TRUE(engine.error().starts_with(c.prefix)) << c.name << ": " << engine.error();
    }
}

// Sets the file-creation mask for one scope.
class Umask {
public:
    // umask returns the previous mask while setting the new one, so one call does both. The mask
    // belongs to the whole process, not to the thread.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    // A copy would restore the old mask a second time, possibly after another scope had set its
    // own.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST_F(TransformerOcr, TheProjectorTemporaryIsPrivateWhateverTheMaskAndGoesWithItsOwner) {
    // Mask 0277 is the telling one: a file created with 0600 under it comes out as 0400, so
    // exactly 0600 requires setting the mode after creation. Mask 0 comes first, so the folder is
    // made while nothing is masked; under 0277 a new folder could lose its owner's write
    // permission.
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
        Umask scoped(mask);
        auto temporary = ProjectorTemporary::make(dir_->path() / "masks");
        ASSERT_TRUE(temporary) << temporary.error();
        struct stat st {};
        ASSERT_EQ(::stat(temporary->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "mask " << mask;
    }
    // Each temporary went at the end of its round, so none may be left.
    EXPECT_TRUE(fs::is_empty(dir_->path() / "masks"));

    // Stays in force until the test ends, so the private modes below cannot come from the mask.
    Umask open_to_all(0);
    const fs::path folder = dir_->path() / "private" / "made";
    // Kept outside the block so that the path can still be checked once its owner is gone.
    fs::path name;
    {
        auto temporary = ProjectorTemporary::make(folder);
        ASSERT_TRUE(temporary) << temporary.error();
        name = temporary->path();
        EXPECT_EQ(name.parent_path(), folder);
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // What goes through the descriptor is the file under the name.
        auto weights = ml::SafetensorsFile::open(dir_->path() / "paddle" / "model.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        ASSERT_TRUE(write_paddle_projector(engine_->config, *weights, temporary->fd()));
        EXPECT_GT(fs::file_size(name), 1024u);
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Moved, the file stays until its new owner goes.
        ProjectorTemporary moved(std::move(*temporary));
        // The moved-from object must no longer own the file: both objects are destroyed at the end
        // of this block, and the file goes with the new owner.
        EXPECT_TRUE(fs::exists(name));
    }
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(fs::is_empty(folder));

    // A scratch folder that cannot be made fails the load at that step.
    std::ofstream(dir_->path() / "a-file") << "x";
    // A regular file stands where a parent folder is needed, so the scratch folder cannot be
    // created.
    auto engine = load_ocr_engine("paddle", dir_->path() / "paddle", dir_->path() / "a-file" / "cache");
    ASSERT_FALSE(engine);
    EXPECT_TRUE(engine.error().starts_with("build model: projector file: ")) << engine.error();
}

TEST_F(TransformerOcr, AMissingTensorFailsTheBuild) {
    const fs::path folder = dir_->path() / "missing-tensor";
    fs::create_directories(folder);
    ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(folder));
    // The configuration asks for a second vision layer the weights lack
    // (the language model has two layers, the vision encoder one).
    std::ifstream in(folder / "config.json");
    std::string config((std::istreambuf_iterator<char>(in)), {});
    // The language model's count is 2, so this text finds the vision encoder's entry. The search
    // text is 22 characters long, the length replaced below.
    const auto at = config.find("\"num_hidden_layers\": 1");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 22, "\"num_hidden_layers\": 2");
    std::ofstream(folder / "config.json") << config;
    auto engine = load_ocr_engine("missing", folder, scratch());
    ASSERT_FALSE(engine);
    // Layers are numbered from 0, so the second one is layers.1.
    EXPECT_TRUE(engine.error().starts_with("build model: missing tensor visual.vision_model.encoder.layers.1."))
        << engine.error();
    // The scratch folder must be empty after a failed build too.
    EXPECT_TRUE(fs::is_empty(scratch()));
}

TEST_F(TransformerOcr, TheProjectorWrittenToAPathIsTheOneThroughADescriptorAndPrivate) {
    auto weights = ml::SafetensorsFile::open(dir_->path() / "paddle" / "model.safetensors");
    ASSERT_TRUE(weights) << weights.error();
    const fs::path folder = dir_->path() / "projector-path";
    fs::create_directories(folder);
    const fs::path through_fd = folder / "fd.gguf", at_path = folder / "path.gguf";
    {
        // The block closes the descriptor before the file is compared. O_EXCL makes the open fail
        // if the name is already taken.
        UniqueFd fd(::open(through_fd.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_paddle_projector(engine_->config, *weights, fd.get()));
    }
    Umask open_to_all(0);
    ASSERT_TRUE(write_paddle_projector(engine_->config, *weights, at_path));
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_GT(fs::file_size(at_path), 1024u);
    // Byte equality also requires that the output holds nothing that varies by run or by
    // destination.
    EXPECT_EQ(read(at_path), read(through_fd));
    struct stat st {};
    ASSERT_EQ(::stat(at_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Written again, it replaces the file whole and leaves no temporary.
    ASSERT_TRUE(write_paddle_projector(engine_->config, *weights, at_path));
    EXPECT_EQ(read(at_path), read(through_fd));
    // The two entries are fd.gguf and path.gguf; a leftover temporary would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// The weights file cut short after it was opened (another program rewriting
// it in place): the conversion fails naming the tensor past the cut instead
// of faulting on the file's mapping, and a projector written to a path
// leaves nothing there, neither the file nor a temporary.
TEST_F(TransformerOcr, AWeightsFileCutShortAfterItWasOpenedFailsTheConversion) {
    struct Case {
        const char* tensor;  // cut in the middle of its bytes
        bool projector;      // the projector is written, else the language model built
    };
    const Case cases[] = {
        {"mlp_AR.linear_1.weight", true},   // kept in its stored type
        {"mlp_AR.pre_norm.weight", true},   // widened to F32
        {"model.norm.weight", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tensor);
        const fs::path folder = dir_->path() / "cut";
        // The previous round left its weights cut, so every round starts from a fresh folder.
        fs::remove_all(folder);
        fs::create_directories(folder / "out");
        ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(folder));
        // Must be opened while the file is whole, so that the tensor table is accepted and the
        // shortage is met during the copy.
        auto weights = ml::SafetensorsFile::open(folder / "model.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        const ml::TensorInfo* info = weights->find(c.tensor);
        ASSERT_NE(info, nullptr);
        // Keeps half of the tensor's bytes: with an offset of 1,000 and a size of 400 the file
        // would end at 1,200.
        fs::resize_file(folder / "model.safetensors", info->offset + info->size / 2);
        const std::string shorter = "the file is shorter than when it was opened";
        if (c.projector) {
            const fs::path out = folder / "out" / "projector.gguf";
            auto written = write_paddle_projector(engine_->config, *weights, out);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), std::string(c.tensor) + ": " + shorter);
            // The output has a folder of its own, so emptiness can be checked apart from the
            // model's files.
            EXPECT_TRUE(fs::is_empty(folder / "out"));
        } else {
            std::ifstream in(folder / "tokenizer.json");
            const std::string tokenizer((std::istreambuf_iterator<char>(in)), {});
            auto model = build_paddle_language_model(engine_->config, tokenizer, *weights);
            ASSERT_FALSE(model);
            // The language model's error wraps the name in "copy tensor", so its beginning and end
            // are checked and the name between them is left open.
            EXPECT_TRUE(model.error().starts_with("copy tensor \"") && model.error().ends_with("\": " + shorter))
                << model.error();
        }
    }
}

}  // namespace
}  // namespace quill::local_ocr
