// Pictures and video through a fake `quillmark-sd`: the exact command line,
// the request's checks in their order, LoRAs, input pictures and the
// word-list folder in the environment.
#include <gmock/gmock.h>

#include "core/strict_json.hpp"
#include "local_media/picture_video.hpp"
#include "media_fixture.hpp"

namespace quill::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the picture and video generator against a shell script that takes the place of
// `quillmark-sd`. Tests alter the JSON from base() and pass it to generate() when they expect an
// error, or to run_args() when they want the command line of a run that should succeed. md() and
// wd() build the absolute paths expected for model files and for files in the work folder. SetUp()
// leaves a complete model and its word lists on disk, so a test that wants something missing has
// to take it away or name it wrongly.
class PictureVideoTest : public MediaFixture {
protected:
    void SetUp() override {
        MediaFixture::SetUp();
        write_program("quillmark-sd", "printf 'OUT' > \"$out\"");
        // base() names the first two files; tok.json lies ready for the tests that add a
        // tokenizer.
        add_model_files("flux-dev", {"f.gguf", "ae.safetensors", "tok.json"});
        add_word_lists();
    }
    json::Json base() const {
        return json::Json::parse(R"({"model": "flux-dev", "mode": "image",
            "files": [{"role": "diffusion_model", "file": "f.gguf"}, {"role": "vae", "file": "ae.safetensors"}],
            "prompt": "a cat", "width": 1024, "height": 768})");
    }
    Result<Bytes> generate(const json::Json& request_json) {
        auto request = json::decode<local_media::MediaRequest>(request_json);
        if (!request) return fail("decode: " + request.error());
        return local_media::generate_media(*app_, *state_, *request, std::make_shared<shell::testing::RecordingChannel>(1),
                              std::nullopt);
    }
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT can't be used in a function that
    // returns a value. After a failed run the test therefore goes on and compares whatever
    // arguments were recorded.
    std::vector<std::string> run_args(const json::Json& request_json) {
        auto r = generate(request_json);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return argv_of("quillmark-sd");
    }
    std::string md(const std::string& f) const { return (model_dir("flux-dev") / f).string(); }
    std::string wd(const std::string& f) const { return (work_dir() / f).string(); }
    // The arguments that follow `flag`, or none.
    static std::optional<std::string> after(const std::vector<std::string>& args, const std::string& flag) {
        // Writing the bound as i + 1 keeps args[i + 1] in range and also holds for an empty list,
        // where size() - 1 would wrap round. A flag in the last place counts as having no value,
        // and the first match wins.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == flag) return args[i + 1];
        return std::nullopt;
    }
};

TEST_F(PictureVideoTest, GoldenCommandLine) {
    auto request = base();
    request["steps"] = 20;
    request["cfgScale"] = 1;
    request["sampler"] = "euler";
    // The request names no seed and no switches, yet "--seed -1", "--flash-attn off" and
    // "--conv-direct off" are expected: these defaults are always spelled out to the program here.
    // A whole scale of 1 is written "1", not "1.0".
    const std::vector<std::string> expected{
        "--mode", "img_gen", "--diffusion-model", md("f.gguf"), "--vae", md("ae.safetensors"), "--prompt-file",
        wd("prompt.txt"), "--width", "1024", "--height", "768", "--steps", "20", "--cfg-scale", "1",
        "--sampling-method", "euler", "--seed", "-1", "--flash-attn", "off", "--conv-direct", "off", "--output",
        wd("out.png"), "--disable-image-metadata"};
    EXPECT_EQ(run_args(request), expected);
    const auto env = read_text(log_dir("quillmark-sd") / "env");
    // The newline in the expected text pins the end of the value, so a longer path that merely
    // starts the same way doesn't match.
    EXPECT_THAT(env, HasSubstr("QUILLMARK_SD_WORD_LISTS=" + word_lists().string() + "\n"));
}

TEST_F(PictureVideoTest, EveryOptionInItsPlace) {
    auto request = base();
    request["files"].push_back({{"role", "tokenizer"}, {"file", "tok.json"}});
    request["negativePrompt"] = "  blurry ";
    request["highNoiseSteps"] = 4;
    request["highNoiseCfgScale"] = 3.5;
    request["highNoiseSampler"] = "lcm";
    request["rng"] = "cpu";
    // A value this small would come out as 1e-07 from many formatters; the expected text is the
    // plain decimal 0.0000001.
    request["guidance"] = 0.0000001;
    request["flowShift"] = -7.25;
    request["scheduler"] = "karras";
    request["seed"] = 42;
    // Blanks and line ends around the base64 text are tolerated. The end picture below is a JPEG,
    // so its file is end.jpg while this one is init.png.
    request["initImage"] = " " + png_base64() + "\n";
    request["strength"] = 0.75;
    request["endImage"] = jpeg_base64();
    // The three switches turn into three different shapes: a bare --offload-to-cpu, a value merged
    // into --flash-attn as "off,diffusion=on", and the negative --batched-cfg off.
    request["switches"] = {"offload_to_cpu", "diffusion_fa", "no_batched_cfg"};
    // The whole list is compared, so order counts as well as content. With the switches set,
    // --flash-attn comes after --conv-direct and --offload-to-cpu, whereas in the plain command
    // line it stands before --conv-direct.
    const std::vector<std::string> expected{
        "--mode", "img_gen", "--diffusion-model", md("f.gguf"), "--vae", md("ae.safetensors"), "--tokenizer",
        md("tok.json"), "--prompt-file", wd("prompt.txt"), "--negative-prompt-file", wd("negative.txt"), "--width",
        "1024", "--height", "768", "--high-noise-steps", "4", "--high-noise-cfg-scale", "3.5",
        "--high-noise-sampling-method", "lcm", "--rng", "cpu", "--guidance", "0.0000001", "--flow-shift", "-7.25",
        "--scheduler", "karras", "--seed", "42", "--init-img", wd("init.png"), "--strength", "0.75", "--end-img",
        wd("end.jpg"), "--conv-direct", "off", "--offload-to-cpu", "--flash-attn", "off,diffusion=on",
        "--batched-cfg", "off", "--output", wd("out.png"), "--disable-image-metadata"};
    EXPECT_EQ(run_args(request), expected);
}

TEST_F(PictureVideoTest, VideoFramesAndFps) {
    struct Case {
        std::optional<int> frames, fps;
        std::string want_frames, want_fps;
    };
    // Missing values become 33 frames at 24 fps. An fps outside the range is pulled to the nearest
    // end, 0 to 1 and 500 to 120, while frames are passed as given: 1 and 1025 are the two ends
    // that are still accepted.
    const Case cases[] = {{std::nullopt, std::nullopt, "33", "24"}, {1, 0, "1", "1"}, {1025, 500, "1025", "120"}};
    for (const auto& c : cases) {
        auto request = base();
        request["mode"] = "video";
        if (c.frames) request["frames"] = *c.frames;
        if (c.fps) request["fps"] = *c.fps;
        const auto args = run_args(request);
        EXPECT_EQ(after(args, "--mode"), "vid_gen");
        EXPECT_EQ(after(args, "--video-frames"), c.want_frames);
        EXPECT_EQ(after(args, "--fps"), c.want_fps);
        EXPECT_EQ(after(args, "--output"), wd("out.webm"));
    }
    auto image = base();
    // Zero frames is refused in video mode. In image mode the field is neither checked nor passed
    // on, so this run must succeed.
    image["frames"] = 0;
    const auto args = run_args(image);
    EXPECT_FALSE(after(args, "--video-frames"));
    EXPECT_FALSE(after(args, "--fps"));
}

TEST_F(PictureVideoTest, RefusedRequestsInTheirOrder) {
    struct Case {
        std::function<void(json::Json&)> change;
        std::string message;
    };
    // Each change makes an otherwise good request fail for the reason beside it. Numbers sit just
    // outside their range where that is practical: 63 and 4097 for the sides, 0 and 201 for steps,
    // 1026 for frames. Names are matched by case, so "Euler" is unknown although "euler" is fine.
    // Picture data must be bare base64, without a "data:" prefix, and byte strings holding zeros
    // are given an explicit length because a plain literal would end at the first one.
    const Case cases[] = {
        {[](json::Json& r) { r["files"] = json::Json::array(); }, "the model lists no files"},
        {[](json::Json& r) { r["width"] = 63; }, "width and height must be between 64 and 4096"},
        {[](json::Json& r) { r["height"] = 4097; }, "width and height must be between 64 and 4096"},
        {[](json::Json& r) { r["steps"] = 0; }, "steps must be between 1 and 200"},
        {[](json::Json& r) { r["highNoiseSteps"] = 201; }, "steps must be between 1 and 200"},
        {[](json::Json& r) { r["mode"] = "video"; r["frames"] = 0; }, "frames must be between 1 and 1025"},
        {[](json::Json& r) { r["mode"] = "video"; r["frames"] = 1026; }, "frames must be between 1 and 1025"},
        {[](json::Json& r) { r["initImage"] = png_base64(); r["strength"] = 0; }, "strength must be between 0 and 1"},
        {[](json::Json& r) { r["initImage"] = png_base64(); r["strength"] = 1.5; }, "strength must be between 0 and 1"},
        {[](json::Json& r) { r["sampler"] = "Euler"; }, "unknown sampler: Euler"},
        {[](json::Json& r) { r["scheduler"] = "linear"; }, "unknown scheduler: linear"},
        {[](json::Json& r) { r["rng"] = "gpu"; }, "unknown rng: gpu"},
        {[](json::Json& r) { r["cfgScale"] = 1000.5; }, "cfg scale is out of range"},
        {[](json::Json& r) { r["flowShift"] = -2000; }, "flow shift is out of range"},
        {[](json::Json& r) { r["files"][0]["file"] = "missing.gguf"; }, std::string(local_media::k_not_downloaded)},
        {[](json::Json& r) { r["files"][0]["file"] = "../f.gguf"; }, "invalid model file name: ../f.gguf"},
        {[](json::Json& r) { r["model"] = "Flux"; }, "invalid model id: Flux"},
        {[](json::Json& r) { r["initImage"] = encode_base64(std::string("RIFF\0\0\0\0WEBP", 12)); },
         "pictures must be PNG, JPEG or WebP"},
        {[](json::Json& r) { r["initImage"] = "data:image/jpeg;base64," + jpeg_base64(); },
         "a picture wasn't valid base64"},
        {[](json::Json& r) { r["initImage"] = encode_base64(std::string("GIF89a-----", 11)); },
         "pictures must be PNG, JPEG or WebP"},
        {[](json::Json& r) {
             r["loras"] = json::Json::array();
             // Five entries are one over the limit. They all name a LoRA that is on disk with a
             // normal weight, so the count is the one thing left to object to.
             for (int i = 0; i < 5; ++i) r["loras"].push_back({{"model", "custom-a"}, {"file", "a.safetensors"}, {"weight", 1}});
         },
         "at most 4 LoRAs at once"},
        {[](json::Json& r) { r["loras"] = {{{"model", "flux-dev"}, {"file", "f.gguf"}, {"weight", 1}}}; },
         "not a LoRA you added: flux-dev"},
        {[](json::Json& r) { r["loras"] = {{{"model", "custom-a"}, {"file", "a.ckpt"}, {"weight", 1}}}; },
         "a LoRA is a .safetensors or .gguf file: a.ckpt"},
        {[](json::Json& r) { r["loras"] = {{{"model", "custom-b"}, {"file", "b.gguf"}, {"weight", 1}}}; },
         "a LoRA in this request isn't on this device (Settings → AI)"},
        {[](json::Json& r) { r["loras"] = {{{"model", "custom-a"}, {"file", "a.safetensors"}, {"weight", 4.5}}}; },
         "LoRA strength is out of range"},
    };
    // a.ckpt has to exist, or its case could fail as a missing file instead of on its ending.
    // custom-b is left out on purpose, which makes its LoRA the one that isn't on this device.
    add_model_files("custom-a", {"a.safetensors", "a.ckpt"});
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change can't cause or hide the next refusal.
        auto request = base();
        c.change(request);
        auto r = generate(request);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(ran("quillmark-sd")) << c.message;
        // Holds whether a check fails before the work folder is made or after it: nothing may be
        // left behind in either case.
        EXPECT_FALSE(fs::exists(work_dir())) << c.message;
    }
}

TEST_F(PictureVideoTest, IgnoredFieldsAreNotChecked) {
    auto request = base();
    request["strength"] = 0;  // no initImage
    request["fps"] = 0;       // image mode
    const auto args = run_args(request);
    EXPECT_FALSE(after(args, "--strength"));
    request = base();
    // A negative prompt of blanks counts as none, so neither its file nor its flag is expected.
    request["negativePrompt"] = "   ";
    const auto args2 = run_args(request);
    EXPECT_FALSE(after(args2, "--negative-prompt-file"));
}

TEST_F(PictureVideoTest, LoraTagsAreReplacedByTheRequestsLoras) {
    // Removing a tag leaves the blanks on both sides, hence the two spaces before "cat". A tag
    // that is never closed takes the rest of the prompt with it.
    EXPECT_EQ(local_media::strip_lora_tags("a <lora:x:1> cat <lora:y"), "a  cat ");
    EXPECT_EQ(local_media::strip_lora_tags("no tags"), "no tags");
    // Tags whose removal joins the text around them into a new tag: none
    // survives to name a file outside the custom models.
    struct Case {
        std::string prompt, want;
    };
    // Each turn of the loop wraps the text so that cutting the inner tag leaves "<lo" and "ra:y>",
    // which join into a new tag. With 2000 layers the string is 8 + 2000 * 8 = 16,008 characters
    // long and must still shrink to nothing.
    std::string deep = "<lora:x>";
    for (int i = 0; i < 2000; ++i) deep = "<lo" + deep + "ra:y>";  // one layer a pass, were it cut pass by pass
    // A tag runs from "<lora:" to the next ">", so "<lora:a<lora:b>c>" loses everything up to the
    // first ">" and keeps "c>". In "<<lora:x>lora:y>>" the first cut leaves "<lora:y>>", the
    // second leaves ">". Text without the opening "<" or without the colon is no tag and stays.
    const Case cases[] = {
        {"a cat <lo<lora:x>ra:../../../../elsewhere/evil:1>", "a cat "},
        {"a <lo<lo<lora:x>ra:y>ra:../evil:1> cat", "a  cat"},
        {"<lor<lora:a>a:b> end", " end"},
        {"a <lo<lora:x>ra:unclosed", "a "},
        {"<lora:a<lora:b>c>", "c>"},
        {"<<lora:x>lora:y>>", ">"},
        {"lo<lora:x>ra: stays", "lora: stays"},
        {"<lo" + std::string("<lora:x>") + "ra", "<lora"},
        {deep, ""},
    };
    for (const auto& c : cases) {
        // The prompt is cut in the failure message because the nested one would fill the screen.
        EXPECT_EQ(local_media::strip_lora_tags(c.prompt), c.want) << c.prompt.substr(0, 60);
    }
    add_model_files("custom-a", {"a.safetensors"});
    add_model_files("custom-b", {"b.gguf"});
    fs::create_directories(log_dir("quillmark-sd"));
    // The prompt travels in a file, not on the command line. The script walks its arguments until
    // it meets --prompt-file and copies that file into the log folder, where the test can read it
    // after the run.
    write_program("quillmark-sd", "while [ $# -gt 0 ]; do [ \"$1\" = --prompt-file ] && cp \"$2\" \"$log/prompt\"; shift; done; "
                                  "printf x > \"$out\"");
    auto request = base();
    request["prompt"] = "a <lora:x:1> cat <lora:y";
    request["loras"] = {{{"model", "custom-a"}, {"file", "a.safetensors"}, {"weight", 0.8}},
                        {{"model", "custom-b"}, {"file", "b.gguf"}, {"weight", 1.0}}};
    const auto args = run_args(request);
    // The folder passed is the one above the models, which is why the tags below name each LoRA as
    // "custom-a/a.safetensors". The typed tags are gone, the request's own tags are appended with
    // a blank before each, and the weight 1.0 is written "1".
    EXPECT_EQ(after(args, "--lora-model-dir"), media_dir().string());
    EXPECT_EQ(read_text(log_dir("quillmark-sd") / "prompt"),
              "a  cat  <lora:custom-a/a.safetensors:0.8> <lora:custom-b/b.gguf:1>");
}

TEST_F(PictureVideoTest, OnlyTenReferencePicturesAreUsed) {
    auto request = base();
    request["refImages"] = json::Json::array();
    // Even positions are JPEG and odd ones PNG. The ten that are kept must run from ref0.jpg to
    // ref9.png, which shows that the first ten are taken and that each name carries its position
    // and type.
    for (int i = 0; i < 12; ++i) request["refImages"].push_back(i % 2 ? png_base64() : jpeg_base64());
    const auto args = run_args(request);
    std::vector<std::string> refs;
    // after() would return just the first value, and this flag is repeated once per picture.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--ref-image") refs.push_back(args[i + 1]);
    ASSERT_EQ(refs.size(), 10u);
    EXPECT_EQ(refs.front(), wd("ref0.jpg"));
    EXPECT_EQ(refs.back(), wd("ref9.png"));
}

TEST_F(PictureVideoTest, AMissingWordListCountsAsAMissingModelFile) {
    // A single list is enough to stop the run, with the same message the user gets for a missing
    // model file.
    fs::remove(word_lists() / "gemma_vocab.json");
    auto r = generate(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_not_downloaded);
}

TEST_F(PictureVideoTest, AbsentProgramAndArrayForm) {
    fs::remove(bin() / "quillmark-sd");
    auto r = generate(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_picture_not_built);
    // A request may also come as an array, but a two-entry one is too short and must be refused.
    // The object form below names the missing field instead.
    auto short_array = json::decode<local_media::MediaRequest>(json::Json::parse(R"(["flux-dev", "image"])"));
    ASSERT_FALSE(short_array);
    EXPECT_THAT(short_array.error(), HasSubstr("26"));
    auto missing = json::decode<local_media::MediaRequest>(json::Json::parse(R"({"model": "m", "mode": "image"})"));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("missing field `files`"));
}

// Folder names with blanks, quotes, ';' and "$( )" reach the program as
// single arguments, and the prompt reaches its file byte for byte.
class OddPathsTest : public PictureVideoTest {
protected:
    void SetUp() override {
        // Calls the grandparent's SetUp(), since what PictureVideoTest adds would land under the
        // app that is replaced on the next line. The program, the models and the word lists are
        // then added again for the new root.
        MediaFixture::SetUp();
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_ / "it's a \"root\"; $(touch pwned) `x`");
        // state_ points at what the app manages, so it has to be taken again whenever app_ is
        // replaced; the old pointer belongs to the old app.
        state_ = &app_->manage(std::make_shared<local_media::LocalMediaState>());
        write_program("quillmark-sd", "while [ $# -gt 0 ]; do [ \"$1\" = --prompt-file ] && cp \"$2\" \"$log/prompt\"; "
                                      "shift; done; printf x > \"$out\"");
        add_model_files("flux-dev", {"f.gguf", "ae.safetensors"});
        add_word_lists();
    }
};

TEST_F(OddPathsTest, ValuesReachTheProgramUnchanged) {
    auto request = base();
    // Starts like an option and holds both kinds of quotes and two command substitutions. If a
    // shell expanded it, the text read back would differ.
    const std::string prompt = "--rm -rf / ; $(touch pwned) 'q' \"dq\" `id`";
    request["prompt"] = prompt;
    const auto args = run_args(request);
    EXPECT_EQ(after(args, "--diffusion-model"), md("f.gguf"));
    EXPECT_EQ(read_text(log_dir("quillmark-sd") / "prompt"), prompt);
    // Both the folder name and the prompt contain $(touch pwned), so a file of that name would
    // betray that either one had been run as a command.
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(work_dir() / "pwned"));
}

TEST_F(PictureVideoTest, ATokenizerUnderACommaFolderIsRefused) {
    // The new root brings a comma into the path of the models. The fake program from SetUp() is
    // not written again; just the model files and word lists are.
    app_ = std::make_unique<shell::testing::HeadlessApp>(dir_ / "a,b");
    state_ = &app_->manage(std::make_shared<local_media::LocalMediaState>());
    add_model_files("flux-dev", {"f.gguf", "ae.safetensors", "tok.json"});
    add_word_lists();
    // The comma matters to the tokenizer argument alone, so the same folder works as long as the
    // request lists none.
    EXPECT_TRUE(generate(base())) << "no tokenizer, no problem";
    auto request = base();
    request["files"].push_back({{"role", "tokenizer"}, {"file", "tok.json"}});
    auto r = generate(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the models folder's path has a comma or '=' in it, which this model's tokenizer can't take");
}

TEST(FloatText, ShortestPlainDecimal) {
    EXPECT_EQ(local_media::float_text(7.5f), "7.5");
    // Floats are printed with as few digits as identify them: 0.8f is stored as roughly
    // 0.800000012, yet reads "0.8". Large and small values stay free of exponents, so 1e10f has
    // all eleven digits.
    EXPECT_EQ(local_media::float_text(1.0f), "1");
    EXPECT_EQ(local_media::float_text(0.0000001f), "0.0000001");
    EXPECT_EQ(local_media::float_text(0.8f), "0.8");
    EXPECT_EQ(local_media::float_text(-1000.0f), "-1000");
    EXPECT_EQ(local_media::float_text(1e10f), "10000000000");
}

}  // namespace
}  // namespace quill::testing
