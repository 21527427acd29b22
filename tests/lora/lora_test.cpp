// The LoRA commands through the catalogue's rows: the training checks and
// their refusal, the support report, the cancel, and the save into a custom
// media model's folder.
#include <gmock/gmock.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "command_harness.hpp"
#include "core/durable_file.hpp"
#include "core/sha256.hpp"
#include "headless_app.hpp"
#include "lib/catalogue.hpp"
#include "models/residency.hpp"
#include "lora/lora_save.hpp"
#include "lora/lora_state.hpp"
#include "lora/lora_train.hpp"

namespace quill::testing {
namespace {

namespace fs = std::filesystem;

// A safetensors file: the head's length, the head, then `data` bytes.
std::string safetensors(const std::string& head, std::size_t data = 32) {
    // The head's length goes in front as eight bytes, least significant first, so a head of 300
    // bytes (0x12c) starts the file with 2c 01 and six zeros.
    std::string out(8, '\0');
    std::uint64_t n = head.size();
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    out += head;
    // The cast keeps the low byte of i * 7, so position 37 holds 259 - 256 = 3 and the pattern
    // repeats after 256 bytes.
    for (std::size_t i = 0; i < data; ++i) out.push_back(static_cast<char>(i * 7));
    return out;
}
// The one tensor is 4 x 4 F16 values of two bytes, 32 bytes in all, which matches both its offsets
// and the default `data`. Tests that pass another size still expect the save to succeed, so the
// offsets are not held against the real length.
const std::string k_head = R"({"__metadata__":{"format":"pt"},"unet.down.lora_A.weight":{"dtype":"F16","shape":[4,4],"data_offsets":[0,32]}})";

// Builds the raw body of a save: the JSON header's length in four bytes, the header, then the
// LoRA. This length has its most significant byte first, the reverse of the one inside the
// safetensors file; a header of 46 bytes gives 00 00 00 2e.
Bytes save_body(const std::string& header, const std::string& lora) {
    Bytes body;
    const auto h = static_cast<std::uint32_t>(header.size());
    for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<std::uint8_t>((h >> shift) & 0xff));
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), lora.begin(), lora.end());
    return body;
}

class LoraTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("quill-lora-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by a killed run could otherwise supply
        // files this test never wrote.
        fs::remove_all(dir_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_);
        state_ = &app_->manage(std::make_shared<lora::LoraTrainState>());
        harness_ = std::make_unique<CommandHarness>(*app_);
    }
    void TearDown() override {
        // The error code overload reports a failed removal without throwing, so cleaning up cannot
        // fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Looks the command up by the name in the call and runs its handler, the way through the
    // catalogue rather than a direct call. The row is used without a check, so the name must be in
    // the catalogue.
    commands::CommandResult run(commands::CommandCall c) { return commands::find_command(c.name())->handler(c); }
    commands::CommandResult save(const Bytes& body) { return run(harness_->call_bytes("local_lora_save", body)); }
    // Success becomes a text too, so a call that should have been refused shows up as "(ok)"
    // against the expected message.
    static std::string error_of(const commands::CommandResult& r) { return r ? "(ok)" : r.error(); }
    fs::path lora_dir(const std::string& id) const { return dir_ / "data" / "local-models" / "media" / id; }

    // A request that passes the checks while sitting on the lower limits: 100 steps, rank 8 and
    // four pictures. A case can therefore cross a limit with one small change, such as 99 steps or
    // one picture erased. The picture data is a mere "x", which the checks let through.
    json::Json train_request() {
        json::Json pictures = json::Json::array();
        for (int i = 0; i < 4; ++i) pictures.push_back({{"data", "x"}, {"caption", "y"}});
        return {{"base", "klein-4b"}, {"loraId", "custom-me"}, {"file", "me.safetensors"}, {"trigger", "qmk"},
                {"steps", 100}, {"rank", 8}, {"pictures", pictures}};
    }
    std::string train(const json::Json& request) {
        return error_of(run(harness_->call("local_lora_train", {{"request", request}, {"onEvent", "__CHANNEL__:1"}})));
    }

    fs::path dir_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    // Points at the state the app manages, so a test sees what a command changed there. It must
    // not be used once app_ is gone.
    lora::LoraTrainState* state_ = nullptr;
    // Declared after app_ and so destroyed before it, since the harness is built on the app.
    std::unique_ptr<CommandHarness> harness_;
};

TEST_F(LoraTest, TrainingChecksInOrderThenTheRefusal) {
    struct Case {
        std::function<void(json::Json&)> change;
        std::string message;
    };
    const std::string bad_trigger = "the trigger word must be one word (letters, digits, _ or -)";
    // k_training_not_built stands for a request that passed the checks, as it is the answer that
    // comes after them. The row with both a wrong id and a wrong file name fixes the order: the id
    // is judged first. The trigger rows show that outer blanks are dropped before the check, that
    // letters outside ASCII count, that 40 letters pass and 41 do not, and that the first
    // character may not be _ or -.
    const Case cases[] = {
        {[](json::Json&) {}, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["loraId"] = "custom-"; }, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["loraId"] = "mine"; r["file"] = "bad"; }, "a trained LoRA must be a custom model"},
        {[](json::Json& r) { r["loraId"] = "custom-A"; }, "invalid model id: custom-A"},
        {[](json::Json& r) { r["file"] = "me.gguf"; }, "a trained LoRA is a .safetensors file"},
        {[](json::Json& r) { r["file"] = "me.SAFETENSORS"; }, "invalid model file name: me.SAFETENSORS"},
        {[](json::Json& r) { r["trigger"] = "  qmk\t"; }, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["trigger"] = "Zoë_ß-9"; }, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["trigger"] = "東京"; }, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["trigger"] = std::string(40, 'a'); }, std::string(lora::k_training_not_built)},
        {[&](json::Json& r) { r["trigger"] = std::string(41, 'a'); }, bad_trigger},
        {[&](json::Json& r) { r["trigger"] = "-qmk"; }, bad_trigger},
        {[&](json::Json& r) { r["trigger"] = "_qmk"; }, bad_trigger},
        {[&](json::Json& r) { r["trigger"] = "two words"; }, bad_trigger},
        {[&](json::Json& r) { r["trigger"] = "   "; }, bad_trigger},
        {[&](json::Json& r) { r["trigger"] = "q.mk"; }, bad_trigger},
        {[](json::Json& r) { r["pictures"].erase(0); }, "train on 4 to 50 pictures"},
        {[](json::Json& r) { while (r["pictures"].size() < 50) r["pictures"].push_back(r["pictures"][0]); },
         std::string(lora::k_training_not_built)},
        {[](json::Json& r) { while (r["pictures"].size() < 51) r["pictures"].push_back(r["pictures"][0]); },
         "train on 4 to 50 pictures"},
        {[](json::Json& r) { r["steps"] = 99; }, "steps must be 100 to 3000"},
        {[](json::Json& r) { r["steps"] = 3000; }, std::string(lora::k_training_not_built)},
        {[](json::Json& r) { r["steps"] = 3001; }, "steps must be 100 to 3000"},
        {[](json::Json& r) { r["rank"] = 64; }, "rank must be 8, 16 or 32"},
        {[](json::Json& r) { r["rank"] = 32; }, std::string(lora::k_training_not_built)},
    };
    for (const auto& c : cases) {
        // A fresh request for each case, so one case's change cannot cause the next one's refusal.
        auto request = train_request();
        c.change(request);
        EXPECT_EQ(train(request), c.message) << request.dump();
    }
    // Kept out of the table because just part of this message is compared, not its whole text.
    auto bad_base = train_request();
    bad_base["base"] = "klein-2b";
    EXPECT_THAT(train(bad_base), ::testing::HasSubstr("expected one of `klein-4b`, `klein-9b`"));
}

TEST_F(LoraTest, SupportAndCancel) {
    auto support = run(harness_->call("local_lora_train_supported", json::Json::object()));
    ASSERT_TRUE(support);
    const auto& j = std::get<json::Json>(support->value);
    // The shift by 30 rounds down to whole GiB, so 15.5 GiB is reported as 15. Comparing the
    // dumped text also fixes the order of the fields.
    EXPECT_EQ(j.dump(), R"({"helper":false,"memoryGib":)" + std::to_string(models::system_memory().total_bytes >> 30) + "}");
    EXPECT_TRUE(run(harness_->call("local_lora_train_cancel", json::Json::object())));
    // The command's reply says nothing of the flag, so the shared state is read to see that the
    // cancel arrived.
    EXPECT_TRUE(state_->cancel.load());
}

TEST_F(LoraTest, ASaveKeepsExactlyTheLoraBytes) {
    const std::string lora = safetensors(k_head, 1000);
    // The unknown field "extra" is there to be ignored; it must not make the header invalid.
    auto r = save(save_body(R"({"loraId":"custom-me","file":"me.safetensors","extra":1})", lora));
    ASSERT_TRUE(r) << r.error();
    Sha256 hasher;
    hasher.update(lora);
    const auto reply = std::get<json::Json>(r->value);
    EXPECT_EQ(reply.dump(), R"({"file":"me.safetensors","sizeBytes":)" + std::to_string(lora.size()) +
                                R"(,"sha256":")" + hasher.hex_digest() + R"("})");
    std::ifstream in(lora_dir("custom-me") / "me.safetensors", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), lora);
    EXPECT_FALSE(fs::exists(lora_dir("custom-me") / "me.safetensors.part"));

    // Saving again replaces it.
    const std::string second = safetensors(k_head, 10);
    ASSERT_TRUE(save(save_body(R"({"loraId":"custom-me","file":"me.safetensors"})", second)));
    // The second file is 990 bytes shorter, so an overwrite in place that left the old tail would
    // show in the size.
    EXPECT_EQ(fs::file_size(lora_dir("custom-me") / "me.safetensors"), second.size());
}

// Large LoRAs are hashed on a second thread while they are written: the
// reply's hash and the file are those of the bytes, whatever their size.
TEST_F(LoraTest, ASaveOfManyChunksKeepsAndHashesEveryByteInOrder) {
    // One size is a whole number of MiB; the other, 9437191 bytes, is odd, so it leaves a short
    // last piece for any even chunk size.
    for (const std::size_t data : {std::size_t{4} << 20, (std::size_t{9} << 20) + 7}) {
        std::string lora = safetensors(k_head, 0);
        // A xorshift generator fills the file; its state must not start at zero, or it would stay
        // zero. The repeating pattern of safetensors() would not do here: chunks that are
        // multiples of 256 bytes could change places without changing the bytes or the hash.
        std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(data);
        // The loop counts the head as well, so `data` is the size of the whole file here.
        while (lora.size() < data) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            lora.push_back(static_cast<char>(x));
        }
        auto r = save(save_body(R"({"loraId":"custom-big","file":"big.safetensors"})", lora));
        ASSERT_TRUE(r) << r.error();
        Sha256 hasher;
        hasher.update(lora);
        EXPECT_EQ(std::get<json::Json>(r->value)["sha256"], hasher.hex_digest()) << data;
        std::ifstream in(lora_dir("custom-big") / "big.safetensors", std::ios::binary);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary.
        EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == lora) << data;
    }
}

// A write that fails part-way (the file size limit here) ends the save with
// the system's error and leaves neither the file nor its temporary.
TEST_F(LoraTest, AFailedWriteEndsTheSaveAndLeavesNothing) {
    std::string lora = safetensors(k_head, 0);
    lora.resize(6u << 20, 'x');
    const fs::path folder = lora_dir("custom-big");
    // The size limit holds for a whole process, so it is set in a child and the test process can
    // go on writing files.
    const pid_t pid = ::fork();
    // Exceeding the limit raises SIGXFSZ, which by default kills the process; once ignored, the
    // write returns an error instead. The child leaves through _exit, which runs no destructors or
    // test teardown, so the folder is still there for the parent to inspect.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 1 MiB against a LoRA of 6 MiB, so the write starts well and fails later.
        // Exit code 2 means the limit could not be set, 3 that the save gave another result.
        const struct rlimit limit{1u << 20, 1u << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        auto r = lora::store_lora_file(folder, "big.safetensors",
                                       std::span(reinterpret_cast<const std::uint8_t*>(lora.data()), lora.size()));
        ::_exit(!r && r.error() == "keep the LoRA: File too large (os error 27)" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // is_empty throws for a missing folder, so the save must have made the folder and then cleared
    // it.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(LoraTest, RefusedSaves) {
    const std::string header = R"({"loraId":"custom-me","file":"me.safetensors"})";
    struct Case {
        Bytes body;
        std::string message;
    };
    // The prefix promises a header of 10 bytes, but 13 - 4 leaves 9, one too few.
    Bytes ten{0, 0, 0, 10};
    ten.resize(13, '{');
    std::string big_n(8, '\0');
    big_n[3] = 0x10;  // 2^28, beyond the 100 MiB bound (and far beyond the file)
    // All ones is 2^64 - 1, and adding 8 gives 7, which would seem to fit in this file of 8 bytes.
    std::string wrapping(8, '\xff');  // n + 8 wraps around: the bound catches it first
    // The rows follow the body from front to back: the length prefix, the header's JSON and
    // fields, the LoRA's size, its head, then its tensor names. The last two show that "lora"
    // inside __metadata__ does not count as a tensor, and that the upper-case LORA_A is not
    // recognised.
    const Case cases[] = {
        {{1, 2, 3}, "empty LoRA"},
        {{0, 0, 0x10, 0x01}, "bad LoRA request"},
        {ten, "bad LoRA request"},
        {save_body("[1]", safetensors(k_head)), "bad LoRA request: invalid type: sequence, expected struct SaveHeader"},
        {save_body(R"({"loraId":"custom-me"})", safetensors(k_head)), "bad LoRA request: missing field `file`"},
        {save_body(R"({"loraId":"me","file":"me.safetensors"})", safetensors(k_head)), "a trained LoRA must be a custom model"},
        {save_body(R"({"loraId":"custom-me","file":"me.bin"})", safetensors(k_head)), "a trained LoRA is a .safetensors file"},
        {save_body(header, "1234567"), "the LoRA is empty or too large"},
        {save_body(header, safetensors("")), "the LoRA isn't a safetensors file"},
        {save_body(header, big_n + "{}"), "the LoRA isn't a safetensors file"},
        {save_body(header, wrapping), "the LoRA isn't a safetensors file"},
        {save_body(header, safetensors("[1,2]")), "the LoRA isn't a safetensors file"},
        {save_body(header, safetensors(R"({"__metadata__":{"lora":"yes"},"unet.weight":{}})")), "that file has no LoRA tensors"},
        {save_body(header, safetensors(R"({"unet.LORA_A":{}})")), "that file has no LoRA tensors"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(save(c.body)), c.message) << c.message;
    EXPECT_FALSE(fs::exists(lora_dir("custom-me") / "me.safetensors"));
    // JSON arguments instead of a byte body get their own message.
    EXPECT_EQ(error_of(run(harness_->call("local_lora_save", json::Json::object()))), "expected the LoRA's bytes");
}

TEST_F(LoraTest, AHeadOfLengthNWithTooFewBytesBehindIt) {
    std::string lora = safetensors(k_head, 0);
    // The length in front was written for the full head and stays as it was, so it now claims one
    // byte more than the file has.
    lora.pop_back();  // the head's last byte is missing
    EXPECT_EQ(error_of(save(save_body(R"({"loraId":"custom-me","file":"me.safetensors"})", lora))),
              "the LoRA isn't a safetensors file");
}

// The saved name is flushed with its folder after the rename, so a power cut
// cannot lose the file; a folder that cannot be flushed is reported.
TEST_F(LoraTest, ASaveSyncsTheFolderAfterTheRename) {
    const std::string lora = safetensors(k_head);
    const Bytes body = save_body(R"({"loraId":"custom-me","file":"me.safetensors"})", lora);
    std::vector<DurableStep> steps;
    // Returning 0 lets a step go ahead, and an errno value makes it fail. The name filter keeps
    // steps on other files out of the list.
    test_set_fs_hook([&steps](DurableStep step, std::string_view name) {
        if (name == "me.safetensors") steps.push_back(step);
        return 0;
    });
    const auto saved = save(body);
    // The hook holds a reference to `steps`, so it is removed before an assertion can leave the
    // test early.
    test_set_fs_hook({});
    ASSERT_TRUE(saved) << saved.error();
    // The contents are synced before the file is placed under its name, so the name cannot come to
    // stand for unwritten data; the folder is synced last, because the rename is a change to the
    // folder.
    EXPECT_EQ(steps, (std::vector<DurableStep>{DurableStep::open_folder, DurableStep::create, DurableStep::sync,
                                               DurableStep::place, DurableStep::sync_folder}));

    // Just the last step fails, after the file has been placed, so the save reports an error
    // although a file stands under the name.
    test_set_fs_hook([](DurableStep step, std::string_view) { return step == DurableStep::sync_folder ? EIO : 0; });
    const auto unsynced = save(body);
    test_set_fs_hook({});
    EXPECT_EQ(error_of(unsynced), "keep the LoRA: Input/output error (os error 5)");
    // No temporary is left beside the file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(lora_dir("custom-me"))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"me.safetensors"});
}

TEST_F(LoraTest, AFailedRenameLeavesNoFileUnderTheName) {
    // A file cannot be renamed over a directory, so the save gets as far as placing its finished
    // temporary and fails there.
    fs::create_directories(lora_dir("custom-me") / "me.safetensors" / "in-the-way");
    auto r = save(save_body(R"({"loraId":"custom-me","file":"me.safetensors"})", safetensors(k_head)));
    ASSERT_FALSE(r);
    // Just the prefix is compared, which leaves the system's own wording open.
    EXPECT_THAT(r.error(), ::testing::StartsWith("keep the LoRA: "));
    EXPECT_FALSE(fs::exists(lora_dir("custom-me") / "me.safetensors.part"));
    // What stood in the way is still there: a failed save does not clear the target.
    EXPECT_TRUE(fs::is_directory(lora_dir("custom-me") / "me.safetensors"));
}

}  // namespace
}  // namespace quill::testing
