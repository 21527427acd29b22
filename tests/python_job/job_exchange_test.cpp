// The job's bytes in and out: the request copied into the job's inputs as
// it is read, whatever its source, and the output sent from its file in the
// IPC layer's pieces; under Debian's interpreter.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_harness.hpp"
#include "python_job/job_run.hpp"
#include "python_job/python_job_commands.hpp"
#include "python_job_fixture.hpp"
#include "shell/ipc_protocol.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;

// The wevisone row takes a picture and a request.json and answers through
// result.png.
constexpr std::string_view k_runner = "wevisone";

class JobExchange : public quill::testing::PythonJobFixture {
protected:
    void SetUp() override {
        PythonJobFixture::SetUp();
        publish_model("wevisone-vl-2b", {{"weights/config.json", "{}"}});
    }
    static std::string answer(const Result<FileBytes>& result) {
        if (!result) return result.error();
        auto bytes = quill::testing::read_reply(*result);
        return bytes ? "bytes:" + *bytes : "unreadable reply: " + bytes.error();
    }
};

// A body still arriving: its length not known ahead, handed out a few bytes
// at a time, and failing at `fail_at` when that is set.
class ArrivingBody final : public ByteSource {
public:
    ArrivingBody(Bytes bytes, std::optional<std::size_t> fail_at = std::nullopt)
        : bytes_(std::move(bytes)), fail_at_(fail_at) {}
    Result<std::span<const std::uint8_t>> next(std::size_t most) override {
        if (fail_at_ && at_ >= *fail_at_) return fail("the page went away");
        const std::size_t n = std::min({most, std::size_t{7}, bytes_.size() - at_});
        at_ += n;
        return std::span<const std::uint8_t>(bytes_.data() + at_ - n, n);
    }
    std::optional<std::uint64_t> left() const override { return std::nullopt; }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
    std::optional<std::size_t> fail_at_;
};

TEST_F(JobExchange, ABodyOfUnknownLengthIsCheckedAsItIsCopied) {
    const fs::path ran = dir_ / "ran";
    use_script(std::string(k_runner), "from quillmark_job import job_file, parser, write_output\n"
                                      "a = parser('t').parse_args()\n"
                                      "open('" + ran.string() + "', 'w').close()\n"
                                      "write_output(job_file(a, 'result.png'), open(job_file(a, 'image.png'), 'rb').read())\n");
    const std::vector<std::pair<std::string, std::string>> inputs = {{"image.png", "a picture of 24 bytes..."},
                                                                     {"request.json", "{\"k\": 1}"}};
    const Bytes whole = request(4, std::string(k_runner), inputs);
    struct Case {
        const char* what;
        Bytes body;
        std::optional<std::size_t> fail_at;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one byte short", Bytes(whole.begin(), whole.end() - 1), {}, "the job's inputs are shorter than the request says"},
        {"one byte over", [&] { Bytes b = whole; b.push_back('!'); return b; }(), {}, "the job request has bytes no input claims"},
        {"the source fails in the first input", whole, whole.size() - 20, "read the job request: the page went away"},
        {"the source fails in the header", whole, 10, "read the job request: the page went away"},
        {"all of it", whole, {}, "bytes:a picture of 24 bytes..."},
    };
    for (const auto& c : cases) {
        ArrivingBody body(c.body, c.fail_at);
        EXPECT_EQ(answer(run_python_job_request(*app_, *state_, body)), c.expected) << c.what;
        EXPECT_EQ(fs::exists(ran), c.expected.starts_with("bytes:")) << c.what;
        EXPECT_TRUE(no_job_folders()) << c.what;
        EXPECT_TRUE(state_->cancel_flags.lock_anyway()->by_token.empty()) << c.what;
    }
}

// 24 MiB and 7 bytes of a pattern that differs at every offset, through the
// command and the IPC layer's pieces, come back identical.
TEST_F(JobExchange, ALargeExchangeComesBackIdenticalThroughThePieces) {
    publish_model("unirig", {{"weights/config.json", "{}"}});
    use_script("unirig", "import shutil\nfrom quillmark_job import job_file, parser\n"
                         "a = parser('t').parse_args()\n"
                         "with open(job_file(a, 'mesh.bin'), 'rb') as i, open(job_file(a, 'rig.bin'), 'wb') as o:\n"
                         "    shutil.copyfileobj(i, o, 1 << 20)\n");
    std::string mesh((std::size_t{24} << 20) + 7, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : mesh) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    quill::testing::CommandHarness harness(*app_);
    auto call = harness.call_bytes("python_job_run", request(12, "unirig", {{"mesh.bin", mesh}}));
    auto result = commands::python_job_run(call);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<FileBytes>(result->value));
    auto reply = shell::ipc::reply_for(shell::InvokeReply::ok_file(std::get<FileBytes>(result->value)),
                                       "quill://localhost", "");
    ASSERT_TRUE(shell::ipc::in_pieces(reply));
    EXPECT_TRUE(no_job_folders());  // the reply reads from a file that is no longer in the folder
    shell::ipc::ParkedReplies parked;
    parked.park(reply);
    EXPECT_EQ(reply.headers.at("Quill-Reply"), "1:" + std::to_string(mesh.size()));
    std::string back;
    for (std::uint64_t index = 0; back.size() < mesh.size(); ++index) {
        auto piece = parked.take({1, index});
        ASSERT_TRUE(piece) << index;
        back.append(reinterpret_cast<const char*>(piece->body->data() + piece->offset), piece->size);
    }
    EXPECT_EQ(parked.size(), 0u);
    EXPECT_TRUE(back == mesh) << "the bytes differ; sizes " << back.size() << " and " << mesh.size();
}

TEST_F(JobExchange, AnOutputThatIsAPipeIsRefusedWithoutWaitingOnIt) {
    // Nothing ever writes the pipe: opening it to read as a file would wait forever.
    use_script(std::string(k_runner), "import os, sys\nos.mkfifo(sys.argv[sys.argv.index('--job') + 1] + '/result.png')\n");
    const auto body = request(13, std::string(k_runner), {{"image.png", "PNG"}, {"request.json", "{}"}});
    EXPECT_EQ(answer(run_request(body)), "result.png came back empty or too large");
    EXPECT_TRUE(no_job_folders());
}

}  // namespace
}  // namespace quill::python_job
