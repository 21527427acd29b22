// Sound through fake helper programs: each engine's command line, standard
// input and input files, the two-step song with its phase events, and the
// request's and the result's checks.
#include <gmock/gmock.h>

#include "core/strict_json.hpp"
#include "decimal_comma_locale.hpp"
#include "local_media/sound.hpp"
#include "media_fixture.hpp"

namespace quill::testing {
namespace {

using ::testing::HasSubstr;

// A WAV header's worth of bytes.
std::string wav_bytes(std::size_t size = 44) {
    std::string b = "RIFF";
    // Built by count, because a literal of zero bytes would be read as an empty string.
    b += std::string(4, '\0');
    b += "WAVE";
    // The first 12 bytes are the fixed marks and the rest is filled with 'd', so the usual 44
    // bytes hold 32 of them. A size below 12 would cut into the marks.
    b.resize(size, 'd');
    return b;
}

// "RIFF" and a zero padded to 40 digits make 44 bytes, the smallest result the tests expect to be
// accepted; with 39 digits it is refused.
constexpr const char* k_write_wav = "printf 'RIFF%040d' 0 > \"$out\"";

// Runs each sound engine against shell scripts in place of the helper programs. Tests build a
// request from a file list with request() and files(), then use generate() for the result or
// error, or run_args() for the arguments one named program received. The engine in the request
// picks the program, so a test has to write the script that belongs to its engine. All engines
// share a single model folder, "voice", that holds the files for every role.
class SoundTest : public MediaFixture {
protected:
    void SetUp() override {
        MediaFixture::SetUp();
        // wrong.gguf is really on disk, so a case that uses it fails on the role or the name and
        // not as a missing download. "missing.gguf" is deliberately absent.
        add_model_files("voice", {"talker.gguf", "codec.gguf", "dit.gguf", "t5.gguf", "ae.gguf", "vocab.json",
                                  "cond.gguf", "same.gguf", "model.gguf", "flow.gguf", "cosyvoice3-hift.gguf",
                                  "voices.gguf", "cosyvoice3-campplus.gguf", "cosyvoice3-s3tok-f16.gguf",
                                  "lm.gguf", "synth.gguf", "te.gguf", "vae.gguf", "wrong.gguf"});
    }
    // Keeps the order and any repeated role as given. Tests depend on both: some change or erase
    // entries by position, and one lists two talkers.
    json::Json files(std::initializer_list<std::pair<const char*, const char*>> roles) {
        json::Json list = json::Json::array();
        for (auto [role, file] : roles) list.push_back({{"role", role}, {"file", file}});
        return list;
    }
    json::Json request(const char* engine, json::Json file_list, const std::string& text = "hello there") {
        return {{"model", "voice"}, {"engine", engine}, {"files", std::move(file_list)}, {"text", text}};
    }
    // The positions matter to RefusedRequests, which swaps the vocoder at index 2 and erases the
    // voice bank at index 3.
    json::Json cosy_files() {
        return files({{"talker", "talker.gguf"}, {"flow", "flow.gguf"}, {"vocoder", "cosyvoice3-hift.gguf"},
                      {"voice_bank", "voices.gguf"}, {"speaker_encoder", "cosyvoice3-campplus.gguf"},
                      {"speech_tokenizer", "cosyvoice3-s3tok-f16.gguf"}});
    }
    json::Json song_files() {
        return files({{"ace_lm", "lm.gguf"}, {"ace_synth", "synth.gguf"}, {"ace_text_encoder", "te.gguf"},
                      {"ace_vae", "vae.gguf"}});
    }
    // A test passes its own channel when it wants to read the events afterwards, and an id when
    // the run is to be matched with a cancellation.
    Result<Bytes> generate(const json::Json& j, std::shared_ptr<shell::testing::RecordingChannel> channel = nullptr,
                           std::optional<std::string> id = std::nullopt) {
        auto r = json::decode<local_media::AudioRequest>(j);
        if (!r) return fail("decode: " + r.error());
        if (!channel) channel = std::make_shared<shell::testing::RecordingChannel>(1);
        return local_media::generate_audio(*app_, *state_, *r, channel, id);
    }
    std::vector<std::string> run_args(const std::string& program, const json::Json& j) {
        auto r = generate(j);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return argv_of(program);
    }
    std::string md(const std::string& f) const { return (model_dir("voice") / f).string(); }
    std::string wd(const std::string& f) const { return (work_dir() / f).string(); }
};

TEST_F(SoundTest, QwenSpeechWithAVoiceSample) {
    // The script keeps copies of its standard input and of reference.txt in the log folder, so
    // that both can be read once the run is over.
    write_program("quillmark-qwen-tts", std::string("cp \"$log/stdin\" \"$log/line\"; ") +
                                            "cp \"$PWD/reference.txt\" \"$log/ref\"; " + k_write_wav);
    // The talker role is listed twice; the expected command line has the first file, so the later
    // entry is ignored.
    auto j = request("qwen_tts", files({{"talker", "talker.gguf"}, {"codec", "codec.gguf"}, {"talker", "wrong.gguf"}}),
                     "  Say it; $(rm -rf /) 'now'\n");
    // Zero is a real seed and is passed on. The second run below uses -1, which leaves the flag
    // out.
    j["seed"] = 0;
    // A voice sample outranks a named voice: there is no --speaker while the reference is present,
    // and "--speaker Vivian" appears as soon as it is erased.
    j["voice"] = "Vivian";
    j["instruct"] = "  whisper  ";
    j["reference"] = {{"wav", " " + encode_base64(wav_bytes()) + "\n"}, {"text", "  the words  "}};
    const std::vector<std::string> expected{"--model", md("talker.gguf"), "--codec", md("codec.gguf"), "--lang",
                                            "English", "-o", wd("out.wav"), "--seed", "0", "--ref-wav",
                                            wd("reference.wav"), "--ref-text", wd("reference.txt"), "--instruct",
                                            "whisper"};
    EXPECT_EQ(run_args("quillmark-qwen-tts", j), expected);
    // The spoken text arrives byte for byte, with its blanks and newline, while the instruction
    // and the words of the sample are trimmed.
    EXPECT_EQ(read_text(log_dir("quillmark-qwen-tts") / "stdin"), "  Say it; $(rm -rf /) 'now'\n");
    EXPECT_EQ(read_text(log_dir("quillmark-qwen-tts") / "ref"), "the words");
    const auto modes = read_text(log_dir("quillmark-qwen-tts") / "modes");
    // Mode 600 means that just the owner can read or write. The text and the voice sample are the
    // user's own words and sound, so all three files are checked.
    for (auto name : {"line.txt", "reference.txt", "reference.wav"})
        EXPECT_THAT(modes, HasSubstr("600 " + wd(name) + "\n")) << name;

    j.erase("reference");
    j["seed"] = -1;
    j["language"] = "German";
    const std::vector<std::string> speaker{"--model", md("talker.gguf"), "--codec", md("codec.gguf"), "--lang",
                                           "German", "-o", wd("out.wav"), "--speaker", "Vivian", "--instruct",
                                           "whisper"};
    EXPECT_EQ(run_args("quillmark-qwen-tts", j), speaker);
}

TEST_F(SoundTest, StableAudioCommandLines) {
    write_program("quillmark-sat", k_write_wav);
    write_program("quillmark-sa3", k_write_wav);
    // This engine takes the prompt as an argument instead of a file. It must stay one argument in
    // spite of its leading dashes, quotes and substitution.
    const std::string prompt = "--rm -rf ; $(touch pwned) \"rain\" on 'tin'";
    auto sat = request("stable_audio_open", files({{"dit", "dit.gguf"}, {"t5", "t5.gguf"}, {"autoencoder", "ae.gguf"}}),
                       prompt);
    // The length is capped per family: 120 seconds become 11.0 for the default "arc", and the same
    // 120 become 47.0 once the family is "sao1".
    sat["seconds"] = 120;
    sat["seed"] = 5;
    EXPECT_EQ(run_args("quillmark-sat", sat),
              (std::vector<std::string>{"--model", "arc", "--dit", md("dit.gguf"), "--t5", md("t5.gguf"), "--ae",
                                        md("ae.gguf"), "--prompt", prompt, "--seconds", "11.0", "--out",
                                        wd("out.wav"), "--seed", "5"}));
    sat["family"] = "sao1";
    // Steps are pulled into range too, 500 down to 200 and, further on, 0 up to 1.
    sat["steps"] = 500;
    sat.erase("seed");
    EXPECT_EQ(run_args("quillmark-sat", sat),
              (std::vector<std::string>{"--model", "sao1", "--dit", md("dit.gguf"), "--t5", md("t5.gguf"), "--ae",
                                        md("ae.gguf"), "--prompt", prompt, "--seconds", "47.0", "--out",
                                        wd("out.wav"), "--steps", "200"}));
    sat["steps"] = 0;
    sat["seconds"] = 0.5;
    auto args = run_args("quillmark-sat", sat);
    // Index 11 is the value after --seconds: five flags with their values fill places 0 to 9, and
    // the flag itself is at 10. Half a second is raised to 1.0. With the seed erased, the step
    // count comes last.
    EXPECT_EQ(args[11], "1.0");
    EXPECT_EQ(args.back(), "1");

    // A prompt of 1,200 characters is cut to 1,000 rather than refused, and a request without a
    // length gets 10.0 seconds. The arguments follow the program's own fixed order with a flag for
    // each role, such as --tok for the vocab file.
    auto sa3 = request("stable_audio3", files({{"vocab", "vocab.json"}, {"t5", "t5.gguf"}, {"conditioner", "cond.gguf"},
                                              {"dit", "dit.gguf"}, {"same", "same.gguf"}}),
                       std::string(1'200, 'x'));
    EXPECT_EQ(run_args("quillmark-sa3", sa3),
              (std::vector<std::string>{"--tok", md("vocab.json"), "--t5", md("t5.gguf"), "--cond", md("cond.gguf"),
                                        "--dit", md("dit.gguf"), "--same", md("same.gguf"), "--prompt",
                                        std::string(1'000, 'x'), "--duration", "10.0", "--out", wd("out.wav")}));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SoundTest, AudioCppVoiceModels) {
    write_program("quillmark-audiocpp", k_write_wav);
    auto j = request("audio_cpp", files({{"model", "model.gguf"}}), "  Hi there  ");
    // This family wants a script with speakers, so the text is trimmed and gets "Speaker 1: " in
    // front. The other two families below receive it untouched, blanks included.
    j["family"] = "vibevoice";
    // Giving a sample switches the task from "tts" to "clon". Here the sample goes in as a request
    // option and its words are dropped; for breeze_tts it has its own flag and the trimmed words
    // go along.
    j["reference"] = {{"wav", encode_base64(wav_bytes())}, {"text", "ignored for vibevoice"}};
    j["language"] = "en";
    EXPECT_EQ(run_args("quillmark-audiocpp", j),
              (std::vector<std::string>{"--task", "clon", "--family", "vibevoice", "--model", md("model.gguf"),
                                        "--text", "Speaker 1: Hi there", "--out", wd("out.wav"),
                                        "--language", "en", "--request-option",
                                        "voice_samples=" + wd("reference.wav")}));
    j["family"] = "breeze_tts";
    j["instruct"] = " calm ";
    j["reference"] = {{"wav", encode_base64(wav_bytes())}, {"text", " said words "}};
    j.erase("language");
    EXPECT_EQ(run_args("quillmark-audiocpp", j),
              (std::vector<std::string>{"--task", "clon", "--family", "breeze_tts", "--model", md("model.gguf"),
                                        "--text", "  Hi there  ", "--out", wd("out.wav"),
                                        "--voice-ref", wd("reference.wav"), "--reference-text", "said words",
                                        "--request-option", "instruct=calm"}));
    j["family"] = "chatterbox_turbo";
    // j still carries the instruction from the previous request, but nothing of it is expected on
    // this family's command line. Without a sample the task falls back to "tts".
    j.erase("reference");
    EXPECT_EQ(run_args("quillmark-audiocpp", j),
              (std::vector<std::string>{"--task", "tts", "--family", "chatterbox_turbo", "--model", md("model.gguf"),
                                        "--text", "  Hi there  ", "--out", wd("out.wav")}));
}

TEST_F(SoundTest, CosyVoiceCommandLines) {
    write_program("quillmark-crispasr", k_write_wav);
    // Six files are listed, yet the command names just the talker and the flow model. The program
    // finds the others by file name, which is why a vocoder with another name is refused in
    // RefusedRequests.
    auto j = request("cosyvoice", cosy_files());
    j["seed"] = 9;
    j["language"] = "en";
    EXPECT_EQ(run_args("quillmark-crispasr", j),
              (std::vector<std::string>{"--backend", "cosyvoice3-tts", "-m", md("talker.gguf"), "--codec-model",
                                        md("flow.gguf"), "--tts", "hello there", "--tts-output", wd("out.wav"),
                                        "--i-have-rights", "--no-spoken-disclaimer",
                                        "--accept-marking-responsibility", "--seed", "9", "-l", "en", "--voice",
                                        "fleurs-en"}));
    j.erase("seed");
    j.erase("language");
    // The sample takes the place of the built-in voice: --voice now holds the path of the WAV
    // instead of "fleurs-en", and the trimmed words follow in --ref-text.
    j["reference"] = {{"wav", encode_base64(wav_bytes())}, {"text", " what was said "}};
    EXPECT_EQ(run_args("quillmark-crispasr", j),
              (std::vector<std::string>{"--backend", "cosyvoice3-tts", "-m", md("talker.gguf"), "--codec-model",
                                        md("flow.gguf"), "--tts", "hello there", "--tts-output", wd("out.wav"),
                                        "--i-have-rights", "--no-spoken-disclaimer",
                                        "--accept-marking-responsibility", "--voice", wd("reference.wav"),
                                        "--ref-text", "what was said"}));
}

TEST_F(SoundTest, TheSongPlansThenRenders) {
    // The planner script saves its request for the test, leaves a plan in the work folder and
    // prints a progress line. The plan's name, song0.json, is what the second program is then told
    // to open.
    write_program("quillmark-ace-lm", "while [ $# -gt 0 ]; do [ \"$1\" = --request ] && cp \"$2\" \"$log/song.json\"; "
                                      "shift; done; echo '{\"plan\":1}' > \"$PWD/song0.json\"; echo '[1/2] Planning'");
    // Copies the plan before it writes anything, which proves that the planner ran first and that
    // both programs share a folder. The song is read from song00.wav there, not from a path given
    // on the command line.
    write_program("quillmark-ace-synth", "cp \"$PWD/song0.json\" \"$log/plan\"; echo 'step 4/8'; "
                                         "printf 'RIFF%040d' 0 > \"$PWD/song00.wav\"");
    auto j = request("ace_step", song_files(), "a sea shanty");
    // Lyrics of nothing but blanks count as none, and the planner is told "[Instrumental]"
    // instead.
    j["lyrics"] = "   ";
    // Cut to 600 seconds, and the 0 steps below are raised to 1, so out-of-range numbers are
    // adjusted here and not refused.
    j["seconds"] = 900;
    j["steps"] = 0;
    auto channel = std::make_shared<shell::testing::RecordingChannel>(4);
    auto r = generate(j, channel);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 44u);
    EXPECT_EQ(argv_of("quillmark-ace-lm"),
              (std::vector<std::string>{"--models", model_dir("voice").string(), "--request", wd("song.json")}));
    EXPECT_EQ(argv_of("quillmark-ace-synth"),
              (std::vector<std::string>{"--models", model_dir("voice").string(), "--request", wd("song0.json")}));
    EXPECT_EQ(read_text(log_dir("quillmark-ace-synth") / "plan"), "{\"plan\":1}\n");
    const auto song_text = read_text(log_dir("quillmark-ace-lm") / "song.json");
    const auto song = json::Json::parse(song_text);
    // Parsing and dumping again gives the same text just when the file was written without extra
    // spaces and with its keys in the order dump() uses.
    EXPECT_EQ(song_text, song.dump()) << "written compact";
    EXPECT_EQ(song["caption"], "a sea shanty");
    EXPECT_EQ(song["lyrics"], "[Instrumental]");
    EXPECT_EQ(song["duration"], 600.0);
    EXPECT_EQ(song["inference_steps"], 1);
    EXPECT_EQ(song["shift"], 3.0);
    EXPECT_EQ(song["output_format"], "wav16");
    // Plain file names, not paths, since the folder is already given by --models.
    EXPECT_EQ(song["lm_model"], "lm.gguf");
    EXPECT_EQ(song["synth_model"], "synth.gguf");
    // A seed or language that wasn't asked for is left out of the file altogether rather than
    // written as null.
    EXPECT_FALSE(song.contains("seed"));
    EXPECT_FALSE(song.contains("vocal_language"));
    // The fakes print just two lines: "[1/2] Planning" becomes the third event and "step 4/8" the
    // last. The load stage and the "writing" and "rendering" phases come from the generator
    // itself, and the order shows that each phase is announced before its program's own output.
    const std::vector<json::Json> events{
        json::Json::parse(R"({"type":"stage","stage":"load"})"),
        json::Json::parse(R"({"type":"phase","index":1,"total":2,"name":"writing"})"),
        json::Json::parse(R"({"type":"phase","index":1,"total":2,"name":"Planning"})"),
        json::Json::parse(R"({"type":"phase","index":2,"total":2,"name":"rendering"})"),
        json::Json::parse(R"({"type":"step","step":4,"steps":8})")};
    EXPECT_EQ(channel->messages(), events);

    j["seed"] = 3;
    j["language"] = "en";
    j["lyrics"] = "  la la  ";
    // The ceiling differs by engine: 500 steps become 100 for a song, against 200 for Stable Audio
    // Open.
    j["steps"] = 500;
    ASSERT_TRUE(generate(j));
    const auto second = json::Json::parse(read_text(log_dir("quillmark-ace-lm") / "song.json"));
    EXPECT_EQ(second["seed"], 3);
    EXPECT_EQ(second["vocal_language"], "en");
    EXPECT_EQ(second["lyrics"], "la la");
    EXPECT_EQ(second["inference_steps"], 100);
}

TEST_F(SoundTest, AFailedPlannerStopsTheSong) {
    // The message is printed on standard output and still becomes the error, because the exit
    // status is not zero.
    write_program("quillmark-ace-lm", "echo 'planner error: no tokens'; exit 1");
    write_program("quillmark-ace-synth", k_write_wav);
    auto r = generate(request("ace_step", song_files()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "planner error: no tokens");
    EXPECT_FALSE(ran("quillmark-ace-synth"));
    // A failed run must give up its hold on the media engine, or the registry would go on counting
    // it as loaded.
    EXPECT_FALSE(models::residency_registry().holds(models::engine_kind::media));
}

TEST_F(SoundTest, RefusedRequests) {
    // The programs exist here so that a refusal can't be mistaken for "not built", and so that the
    // check that none of them ran has a meaning.
    for (auto p : {"quillmark-qwen-tts", "quillmark-sat", "quillmark-audiocpp", "quillmark-crispasr", "quillmark-ace-lm",
                   "quillmark-ace-synth"})
        write_program(p, k_write_wav);
    // These are functions and not values, so that each case edits a new request.
    const auto qwen = [&] { return request("qwen_tts", files({{"talker", "talker.gguf"}, {"codec", "codec.gguf"}})); };
    const auto sat = [&] {
        return request("stable_audio_open", files({{"dit", "dit.gguf"}, {"t5", "t5.gguf"}, {"autoencoder", "ae.gguf"}}));
    };
    const auto acpp = [&] { return request("audio_cpp", files({{"model", "model.gguf"}})); };
    struct Case {
        json::Json request;
        std::string message;
    };
    std::vector<Case> cases;
    // Takes the request by value and changes that copy before storing it, which leaves the
    // caller's request alone.
    auto add = [&](json::Json j, std::function<void(json::Json&)> change, std::string message) {
        change(j);
        cases.push_back({std::move(j), std::move(message)});
    };
    add(qwen(), [](json::Json& j) { j["text"] = "   "; }, "there is nothing to make");
    add(sat(), [](json::Json& j) { j["text"] = std::string(20'001, 'a'); }, "that text is too long");
    // Zero and negative lengths are errors, unlike 0.5, which is raised to 1.0. The lower limit
    // therefore adjusts positive lengths only.
    add(sat(), [](json::Json& j) { j["seconds"] = 0; }, "length is out of range");
    add(sat(), [](json::Json& j) { j["seconds"] = -3; }, "length is out of range");
    add(sat(), [](json::Json& j) { j["family"] = "sao2"; }, "unknown Stable Audio Open model: sao2");
    add(sat(), [](json::Json& j) { j["family"] = "a b"; }, "invalid model: a b");
    add(qwen(), [](json::Json& j) { j["files"] = json::Json::array(); }, "the model lists no Talker file");
    add(qwen(), [](json::Json& j) { j["voice"] = "bad voice"; }, "invalid voice: bad voice");
    add(qwen(), [](json::Json& j) { j["language"] = std::string(40, 'e'); }, "invalid language: " + std::string(40, 'e'));
    add(qwen(), [](json::Json& j) { j["files"][0]["file"] = "missing.gguf"; }, "this model isn't fully downloaded yet (Settings → AI)");
    // With no family in the request the name in the message is empty, so the text ends after the
    // colon and blank.
    add(acpp(), [](json::Json&) {}, "invalid voice model: ");
    add(acpp(), [](json::Json& j) { j["family"] = "kokoro"; }, "unknown voice model: kokoro");
    // Plain "chatterbox" needs a sample, whereas "chatterbox_turbo" speaks without one in
    // AudioCppVoiceModels.
    add(acpp(), [](json::Json& j) { j["family"] = "chatterbox"; }, "Chatterbox speaks in a voice it is given: add a voice sample");
    add(request("cosyvoice", cosy_files()), [](json::Json& j) { j["voice"] = "fleurs-it"; }, "unknown CosyVoice 3 voice: fleurs-it");
    add(request("cosyvoice", cosy_files()), [](json::Json& j) { j["reference"] = {{"wav", encode_base64(wav_bytes())}, {"text", "  "}}; },
        "CosyVoice 3 needs the words said in the voice sample");
    add(request("cosyvoice", cosy_files()), [](json::Json& j) { j["files"][2]["file"] = "wrong.gguf"; },
        "CosyVoice 3 finds its Vocoder file by name, and wrong.gguf isn't one");
    add(request("cosyvoice", cosy_files()), [](json::Json& j) { j["files"].erase(3); }, "the model lists no VoiceBank file");
    // One byte short of the 44 that a WAV header takes.
    add(qwen(), [](json::Json& j) { j["reference"] = {{"wav", encode_base64(wav_bytes(43))}}; }, "the voice sample must be a WAV");
    add(qwen(), [](json::Json& j) {
            // 46 bytes leave one over after 15 groups of three, so the base64 text ends in two '='
            // signs. Stripping them leaves 62 characters, which is not a multiple of four, and the
            // decoder must insist on the padding.
            auto text = encode_base64(wav_bytes(46));
            while (text.back() == '=') text.pop_back();
            j["reference"] = {{"wav", text}};
        },
        "the voice sample wasn't valid base64");
    // The program for this engine isn't written above, and still the error is about the model, so
    // the file list is checked before the program is looked for.
    add(request("stable_audio3", files({{"vocab", "vocab.json"}})), [](json::Json&) {}, "the model lists no T5 file");
    add(request("ace_step", song_files()), [](json::Json& j) { j["language"] = "e n"; }, "invalid language: e n");
    for (const auto& c : cases) {
        auto r = generate(c.request);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
        // Voice samples are among the things refused, and whatever had been written for them must
        // be gone as well.
        EXPECT_FALSE(fs::exists(work_dir())) << c.message;
    }
    for (auto p : {"quillmark-qwen-tts", "quillmark-sat", "quillmark-audiocpp", "quillmark-crispasr", "quillmark-ace-lm"})
        EXPECT_FALSE(ran(p)) << p;
}

TEST_F(SoundTest, AbsentProgramsAndResults) {
    auto sa3 = request("stable_audio3", files({{"vocab", "vocab.json"}, {"t5", "t5.gguf"}, {"conditioner", "cond.gguf"},
                                              {"dit", "dit.gguf"}, {"same", "same.gguf"}}));
    auto r = generate(sa3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_sound_not_built);
    // The planner exists but the synthesiser doesn't. Both are looked for up front, so nobody
    // waits for a plan that can't be rendered.
    write_program("quillmark-ace-lm", "");
    r = generate(request("ace_step", song_files()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_sound_not_built) << "the synthesiser is missing";
    EXPECT_FALSE(ran("quillmark-ace-lm"));

    struct Case {
        std::string body, message;
    };
    // The result is judged in steps: a bad exit status, then no file, then a file that is too
    // short (4 + 39 = 43 bytes) or doesn't start with "RIFF". An empty message marks the one case
    // that should succeed; the "not built" marker on stderr, which fails a mesh run, has no effect
    // here.
    const Case cases[] = {
        {"echo nothing", "the generator made no sound file"},
        {"printf 'RIFF%039d' 0 > \"$out\"", "the generator's result wasn't a WAV"},
        {"printf 'RIFX%040d' 0 > \"$out\"", "the generator's result wasn't a WAV"},
        {"exit 4", "the generator stopped (exit 4)"},
        {std::string(k_write_wav) + "; echo 'quillmark media helper: not built' >&2", ""},
    };
    for (const auto& c : cases) {
        write_program("quillmark-sa3", c.body);
        r = generate(sa3);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << "the marker is not looked for in sound";
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.message);
        }
    }
}

TEST_F(SoundTest, CancelledBeforeItBeganRunsNothing) {
    write_program("quillmark-sat", k_write_wav);
    // The cancellation comes before the run with that id exists. It has to be remembered in the
    // state, so that the run is stopped when it does arrive.
    local_media::local_media_cancel(*state_, "s1");
    auto r = generate(request("stable_audio_open", files({{"dit", "dit.gguf"}, {"t5", "t5.gguf"}, {"autoencoder", "ae.gguf"}})),
                      nullptr, "s1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(ran("quillmark-sat"));
}

TEST_F(SoundTest, VoiceSampleLimits) {
    // write_voice_sample() is called directly here, without generate(), so the test has to make
    // the folder it writes to.
    fs::create_directories(dir_ / "w");
    // The limit is 20 * 1024 * 1024 = 20,971,520 bytes and counts the decoded sound, not the
    // base64 text, which is about a third longer. One byte more is refused.
    auto at_limit = local_media::write_voice_sample(dir_ / "w", encode_base64(wav_bytes(20'971'520)));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(fs::file_size(*at_limit), 20'971'520u);
    auto over = local_media::write_voice_sample(dir_ / "w", encode_base64(wav_bytes(20'971'521)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the voice sample is too long");
    EXPECT_TRUE(local_media::write_voice_sample(dir_ / "w", "\t " + encode_base64(wav_bytes()) + " \n"));
}

// GTK sets LC_NUMERIC from the desktop; the programs still read 12.5, and
// the song's request file holds the number 12.5, under a decimal comma.
TEST_F(SoundTest, NumbersIgnoreTheDesktopsDecimalComma) {
    DecimalCommaLocale comma;
    // Without the locale the numbers would be printed with a point anyway and the test would prove
    // nothing, so it stops instead of passing.
    ASSERT_TRUE(comma.active()) << "de_DE.UTF-8 is not installed: run scripts/setup.sh";
    local_media::AudioRequest r;
    r.seconds = 12.5f;
    EXPECT_EQ(local_media::audio_seconds(r, 30).value(), "12.5");

    write_program("quillmark-sa3", k_write_wav);
    auto sa3 = request("stable_audio3", files({{"vocab", "vocab.json"}, {"t5", "t5.gguf"}, {"conditioner", "cond.gguf"},
                                               {"dit", "dit.gguf"}, {"same", "same.gguf"}}));
    sa3["seconds"] = 12.5;
    const auto args = run_args("quillmark-sa3", sa3);
    const auto at = std::find(args.begin(), args.end(), "--duration");
    // Both checks are needed before the value is read: the flag has to be there and must not be
    // the last argument.
    ASSERT_NE(at, args.end());
    ASSERT_NE(at + 1, args.end());
    EXPECT_EQ(*(at + 1), "12.5");

    write_program("quillmark-ace-lm", "while [ $# -gt 0 ]; do [ \"$1\" = --request ] && cp \"$2\" \"$log/song.json\"; "
                                      "shift; done; echo '{\"plan\":1}' > \"$PWD/song0.json\"");
    write_program("quillmark-ace-synth", "printf 'RIFF%040d' 0 > \"$PWD/song00.wav\"");
    auto song_request = request("ace_step", song_files(), "a sea shanty");
    song_request["seconds"] = 12.5;
    auto song = generate(song_request);
    ASSERT_TRUE(song) << song.error();
    // 12.5 has an exact binary form, so the comparison holds even after a trip through a float.
    EXPECT_EQ(json::Json::parse(read_text(log_dir("quillmark-ace-lm") / "song.json"))["duration"], 12.5);
}

TEST(AudioSeconds, OneDecimalWithinTheCap) {
    local_media::AudioRequest r;
    // An untouched request has no length and gets the default of 10.0. The text keeps one decimal
    // in all cases, so 12.34 is written "12.3".
    EXPECT_EQ(local_media::audio_seconds(r, 30).value(), "10.0");
    r.seconds = 0.5f;
    EXPECT_EQ(local_media::audio_seconds(r, 30).value(), "1.0");
    r.seconds = 12.34f;
    EXPECT_EQ(local_media::audio_seconds(r, 30).value(), "12.3");
    // Infinity is refused and not cut to the cap of 30. NaN needs a check of its own kind, because
    // it compares false with both ends of a range and would slip through a simple "below or above"
    // test.
    r.seconds = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(local_media::audio_seconds(r, 30));
    r.seconds = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(local_media::audio_seconds(r, 30));
}

}  // namespace
}  // namespace quill::testing
