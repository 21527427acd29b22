// The job's bytes in and out: the request copied into the job's inputs as
// it is read, whatever its source (whole in memory, or arriving in the
// page's pieces), and the output sent from its file in the IPC layer's
// pieces; under Debian's interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "command_harness.hpp"
#include "core/piece_queue.hpp"
#include "piece_sender.hpp"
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

// A mesh of 24 MiB and 7 bytes of a pattern that differs at every offset,
// copied back by the unirig runner.
class LargeExchange : public JobExchange {
protected:
    void SetUp() override {
        JobExchange::SetUp();
        publish_model("unirig", {{"weights/config.json", "{}"}});
        use_script("unirig", "import shutil\nfrom quillmark_job import job_file, parser\n"
                             "a = parser('t').parse_args()\n"
                             "with open(job_file(a, 'mesh.bin'), 'rb') as i, open(job_file(a, 'rig.bin'), 'wb') as o:\n"
                             "    shutil.copyfileobj(i, o, 1 << 20)\n");
        mesh_.assign((std::size_t{24} << 20) + 7, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (char& c : mesh_) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
    }
    // The request as the page sends it in pieces, into a body read as it
    // arrives (the shell's piece size and room).
    std::shared_ptr<PieceQueue> arriving_body(const Bytes& body) {
        return std::make_shared<PieceQueue>(body.size(), shell::ipc::k_body_piece, shell::ipc::k_body_room,
                                            std::chrono::seconds(30));
    }
    static std::function<Bytes(std::uint64_t)> pieces_of(const Bytes& body) {
        return [&body](std::uint64_t index) {
            const std::size_t from = static_cast<std::size_t>(index) * shell::ipc::k_body_piece;
            const std::size_t to = std::min(body.size(), from + shell::ipc::k_body_piece);
            return Bytes(body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(to));
        };
    }
    std::string mesh_;
};

// Through the command, read as the pieces arrive, and back in the IPC
// layer's pieces: identical; the body never waits whole.
TEST_F(LargeExchange, ABodyArrivingInPiecesComesBackIdenticalThroughThePieces) {
    const Bytes body = request(12, "unirig", {{"mesh.bin", mesh_}});
    auto queue = arriving_body(body);
    quill::testing::PieceSender sender(queue, pieces_of(body));
    quill::testing::CommandHarness harness(*app_);
    auto call = harness.call_arriving("python_job_run", std::move(queue));
    auto result = commands::python_job_run(call);
    EXPECT_EQ(sender.refusal(), std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(std::holds_alternative<FileBytes>(result->value));
    auto reply = shell::ipc::reply_for(shell::InvokeReply::ok_file(std::get<FileBytes>(result->value)),
                                       "quill://localhost", "");
    ASSERT_TRUE(shell::ipc::in_pieces(reply));
    EXPECT_TRUE(no_job_folders());  // the reply reads from a file that is no longer in the folder
    shell::ipc::ParkedReplies parked;
    parked.park(reply);
    EXPECT_EQ(reply.headers.at("Quill-Reply"), "1:" + std::to_string(mesh_.size()));
    std::string back;
    for (std::uint64_t index = 0; back.size() < mesh_.size(); ++index) {
        auto piece = parked.take({1, index});
        ASSERT_TRUE(piece) << index;
        back.append(reinterpret_cast<const char*>(piece->body->data() + piece->offset), piece->size);
    }
    EXPECT_EQ(parked.size(), 0u);
    EXPECT_TRUE(back == mesh_) << "the bytes differ; sizes " << back.size() << " and " << mesh_.size();
}

// The same body whole in memory gives the same reply.
TEST_F(LargeExchange, ABodyWholeInMemoryComesBackIdentical) {
    quill::testing::CommandHarness harness(*app_);
    auto call = harness.call_bytes("python_job_run", request(14, "unirig", {{"mesh.bin", mesh_}}));
    auto result = commands::python_job_run(call);
    ASSERT_TRUE(result) << result.error();
    auto back = quill::testing::read_reply(std::get<FileBytes>(result->value));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == mesh_);
    EXPECT_TRUE(no_job_folders());
}

// A page that stops midway, or goes away: the job fails with the body's
// reason before it runs, and leaves no folder, input or token behind.
TEST_F(LargeExchange, ABodyThatStopsMidwayLeavesNothingBehind) {
    const Bytes body = request(15, "unirig", {{"mesh.bin", mesh_}});
    struct Case {
        const char* what;
        std::chrono::milliseconds patience;
        bool page_goes;
        std::string expected;
    };
    const Case cases[] = {
        {"the pieces stop", std::chrono::milliseconds(200), false, "read the job request: the call's body stopped arriving"},
        {"the page goes", std::chrono::seconds(30), true, "read the job request: the page that sent the call's body is gone"},
    };
    for (const auto& c : cases) {
        auto queue = std::make_shared<PieceQueue>(body.size(), shell::ipc::k_body_piece, shell::ipc::k_body_room,
                                                  c.patience);
        std::weak_ptr<PieceQueue> weak = queue;
        quill::testing::PieceSender sender(queue, pieces_of(body), 9);
        std::thread goes;
        if (c.page_goes)
            goes = std::thread([&] {
                sender.join();
                if (auto q = weak.lock()) q->abandon("the page that sent the call's body is gone");
            });
        quill::testing::CommandHarness harness(*app_);
        auto call = harness.call_arriving("python_job_run", std::move(queue));
        auto result = commands::python_job_run(call);
        if (goes.joinable()) goes.join();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
        EXPECT_TRUE(no_job_folders()) << c.what;
        EXPECT_TRUE(state_->cancel_flags.lock_anyway()->by_token.empty()) << c.what;
    }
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
