// Model downloads against the scripted HTTPS server in the test's own
// network namespaces: resume, validators, reply classes, checksum, size
// limits, stalls, cancel, redirects, the address filter and the token rule,
// and what each end leaves on the disk.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/fs_seam.hpp"
#include "headless_app.hpp"
#include "models/download_transfer.hpp"
#include "models/model_download.hpp"
#include "core/sha256.hpp"
#include "models/transfer_rules.hpp"
#include "net_lab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::models;
using quill::json::Json;
using quill::testing::NetLab;
using quill::testing::pattern_bytes;

std::string sha_of(const std::string& bytes) {
    quill::Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Waits for a condition that must come; fails the test after 30 s.
template <class F>
bool eventually(F f) {
    // 3000 tries with a 10 ms sleep give at least 30 s. Running out only returns false, so the
    // caller has to assert on the result.
    for (int i = 0; i < 3000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// What a download returned, next to the messages its channel recorded. Tests compare the two
// because an error has to reach the caller and the channel with the same text.
struct Outcome {
    quill::Result<DownloadEnd> end;
    std::vector<Json> events;
};

// Gives each test an empty folder, a new registry and the lab's settings, with the server's log
// cleared. The helpers name the files a download works with, and download() runs one from start to
// end on the calling thread. Tests that need to act in the middle call it from a thread of their
// own and pass in a channel.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        NetLab& lab = NetLab::get();
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // without the lab. TearDown still runs, with an empty dir_ for which there is nothing to
        // remove.
        if (!lab.ok()) GTEST_FAIL() << lab.reason();
        settings_ = lab.settings();
        // download_with_registry() is given no settings, so they have to be published here before
        // the first download.
        set_download_settings(settings_);
        lab.clear_requests();
        dir_ = fs::temp_directory_path() / ("quill-dl-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A hook may refer to local variables of the test that set it, and a failed assertion can
        // leave that test before its own reset. Clearing it here keeps it from outliving them.
        quill::test_set_fs_hook({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Publishes the changed limits again, so it must be called before the download it is meant
    // for. The next test starts from the lab's settings once more.
    void limits(std::chrono::milliseconds header, std::chrono::milliseconds stall) {
        settings_.header_timeout = header;
        settings_.stall_limit = stall;
        set_download_settings(settings_);
    }

    // A served file of `size` pattern bytes.
    std::string serve(const std::string& name, std::size_t size, unsigned seed = 1) {
        std::string bytes = pattern_bytes(size, seed);
        NetLab::get().put_file(name, bytes);
        return bytes;
    }

    // The target is always the named file in dir_, so a second call with the same name meets
    // whatever the first one left behind. The messages are collected after the download has ended
    // and therefore include its last event.
    Outcome download(const std::string& url, const std::string& file, std::optional<std::string> sha256 = {},
                 std::optional<std::string> token = {}, bool custom = false,
                 std::shared_ptr<shell::testing::RecordingChannel> channel = {}) {
        if (!channel) channel = std::make_shared<shell::testing::RecordingChannel>(7);
        DownloadRequest request{url, file, std::move(sha256), custom, std::move(token)};
        auto end = download_with_registry(registry_, file, request, dir_ / file, channel);
        return {std::move(end), channel->messages()};
    }

    fs::path target(const std::string& f) const { return dir_ / f; }
    fs::path partial(const std::string& f) const { return dir_ / (f + ".part"); }
    // The same name that validator_path() derives from the partial file, for example
    // "a.bin.part.validator".
    fs::path validator(const std::string& f) const { return dir_ / (f + ".part.validator"); }
    std::vector<Json> requests() const { return NetLab::get().requests(); }

    static std::string last_type(const Outcome& r) { return r.events.empty() ? "" : r.events.back()["type"].get<std::string>(); }

    DownloadSettings settings_;
    DownloadRegistry registry_;
    fs::path dir_;
};

TEST_F(Transfer, FreshDownloadWithChecksumLandsWhole) {
    // 3 MiB and 17 bytes make 3145745, the total in the events below. The odd tail means the size
    // is not a round number of blocks.
    const std::string bytes = serve("a.bin", 3 * 1024 * 1024 + 17);
    std::string expected = sha_of(bytes);
    // Upper case here, and the blanks and newline added in the call, check that the expected
    // checksum is normalised before it is compared.
    for (char& c : expected) c = static_cast<char>(std::toupper(c));
    auto run = download("https://hub.test/f/a.bin?etag=%22v1%22", "a.bin", "  " + expected + "\n");
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    EXPECT_EQ(*run.end, DownloadEnd::done);
    EXPECT_EQ(slurp(target("a.bin")), bytes);
    EXPECT_FALSE(fs::exists(partial("a.bin")));
    EXPECT_FALSE(fs::exists(validator("a.bin")));

    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front(), Json::parse(R"({"type":"progress","received":0,"total":3145745})"));
    // The full count has to be reported just before "done", even though progress events are paced
    // and the last bytes could fall between two of them.
    EXPECT_EQ(run.events[run.events.size() - 2],
              Json::parse(R"({"type":"progress","received":3145745,"total":3145745})"));
    EXPECT_EQ(run.events.back(), Json::parse(R"({"type":"done","file":"a.bin"})"));
    // Paced, never one event per chunk.
    EXPECT_LT(run.events.size(), 12u);

    auto seen = requests();
    // With no partial file there is nothing to resume, so a single request without a Range header
    // must do.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "Quillmark-LocalAI");
    EXPECT_FALSE(seen[0]["headers"].contains("range"));
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(Transfer, InterruptedDownloadResumesFromItsPartialFile) {
    const std::string bytes = serve("r.bin", 4 * 1024 * 1024);
    // The server breaks off after 1500000 bytes. It does so once for a given key, which is why the
    // same URL can be used again below and then delivers the rest.
    const std::string url = "https://hub.test/f/r.bin?etag=%22v1%22&cut=1500000&key=resume";
    auto first = download(url, "r.bin", sha_of(bytes));
    ASSERT_FALSE(first.end.has_value());
    EXPECT_TRUE(first.end.error().starts_with("download stream: ")) << first.end.error();
    EXPECT_EQ(last_type(first), "error");
    EXPECT_EQ(first.events.back()["message"], first.end.error());
    // How much had arrived when the connection broke varies from run to run, so the test takes the
    // length from the disk. It relies only on some bytes being there, no more than were sent, and
    // on their being the true start of the file.
    const auto kept = fs::file_size(partial("r.bin"));
    ASSERT_GT(kept, 0u);
    ASSERT_LE(kept, 1'500'000u);
    EXPECT_EQ(slurp(partial("r.bin")), bytes.substr(0, kept));
    EXPECT_EQ(slurp(validator("r.bin")), "\"v1\"");
    EXPECT_FALSE(fs::exists(target("r.bin")));

    NetLab::get().clear_requests();
    auto second = download(url, "r.bin", sha_of(bytes));
    ASSERT_TRUE(second.end.has_value()) << second.end.error();
    EXPECT_EQ(slurp(target("r.bin")), bytes);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(seen[0]["headers"].contains("if-range"));  // the checksum vouches for the old bytes
    // Progress of a resumed download counts from the start of the file: it begins at the kept
    // length, and the total is the full 4194304 bytes and not what remains.
    Json start = {{"type", "progress"}, {"received", kept}, {"total", bytes.size()}};
    for (const auto& e : second.events) ASSERT_NE(e["type"], "checking") << "a small partial file reads back quickly";
    EXPECT_EQ(second.events.front(), start);
    EXPECT_FALSE(fs::exists(validator("r.bin")));
}

// Without a checksum the stored ETag is what ties the old bytes to the file on the server. It goes
// out as If-Range, so that a changed file comes back whole and is not joined to old bytes.
TEST_F(Transfer, StrongEtagResumeSendsIfRangeWithoutChecksum) {
    const std::string bytes = serve("e.bin", 2 * 1024 * 1024);
    const std::string url = "https://hub.test/f/e.bin?etag=%22strong-1%22&cut=700000&key=etag";
    ASSERT_FALSE(download(url, "e.bin").end.has_value());
    // The validator must already be on the disk when the connection breaks, or the next attempt
    // could not resume.
    ASSERT_EQ(slurp(validator("e.bin")), "\"strong-1\"");
    const auto kept = fs::file_size(partial("e.bin"));
    NetLab::get().clear_requests();
    auto run = download(url, "e.bin");
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    EXPECT_EQ(slurp(target("e.bin")), bytes);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(seen[0]["headers"]["if-range"], "\"strong-1\"");
}

TEST_F(Transfer, ValidatorMismatchStartsOverAndKeepsTheNewValidator) {
    const std::string bytes = serve("v.bin", 1024 * 1024);
    spit(partial("v.bin"), std::string(5000, 'x'));  // bytes of an older version
    // The blanks and the newline around the stored validator must be trimmed, since the header is
    // expected to hold just the quoted tag.
    spit(validator("v.bin"), "  \"old\"\n");
    const std::string url = "https://hub.test/f/v.bin?etag=%22new%22&cut=300000&key=mismatch";
    auto cut = download(url, "v.bin");
    ASSERT_FALSE(cut.end.has_value());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["range"], "bytes=5000-");
    EXPECT_EQ(seen[0]["headers"]["if-range"], "\"old\"");
    // The server sent the whole new file: the partial file was truncated and
    // holds its first bytes, beside the new reply's validator.
    const std::string part = slurp(partial("v.bin"));
    EXPECT_EQ(part, bytes.substr(0, part.size()));
    EXPECT_EQ(slurp(validator("v.bin")), "\"new\"");

    // The key has used up its cut, so this attempt runs to the end. The new validator now stands
    // beside bytes of the new file, and mixing in any of the 5000 old ones would show in the
    // comparison.
    auto done = download(url, "v.bin");
    ASSERT_TRUE(done.end.has_value()) << done.end.error();
    EXPECT_EQ(slurp(target("v.bin")), bytes);
}

TEST_F(Transfer, ValidatorChoiceAfterAWholeFileReply) {
    struct Row {
        const char* query;
        std::optional<std::string> kept;
    };
    // A strong ETag wins over Last-Modified. A weak one is passed over for the date, and when the
    // date is missing too, nothing is kept.
    const Row rows[] = {
        {"etag=%22s%22&lm=Tue,%2001%20Jan%202030%2000:00:00%20GMT", "\"s\""},
        {"etag=W/%22w%22&lm=Tue,%2001%20Jan%202030%2000:00:00%20GMT", "Tue, 01 Jan 2030 00:00:00 GMT"},
        {"etag=W/%22w%22", std::nullopt},
        {"", std::nullopt},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        const std::string name = "w" + std::to_string(i) + ".bin";
        serve(name, 400'000, i);
        // There is no partial file beside it, so the request has no range and the reply is the
        // whole file. A stale validator left in place would later vouch for bytes it did not come
        // with.
        spit(validator(name), "\"stale\"");  // a whole-file reply replaces or removes it
        // The cut after 1000 bytes makes the download fail on purpose, because a finished one
        // removes its validator and there would be nothing to look at.
        auto run = download("https://hub.test/f/" + name + "?" + row.query + "&cut=1000&key=w" + std::to_string(i),
                            name);
        ASSERT_FALSE(run.end.has_value());
        if (row.kept) EXPECT_EQ(slurp(validator(name)), *row.kept);
        else EXPECT_FALSE(fs::exists(validator(name)));
        ++i;
    }
}

TEST_F(Transfer, PartialWithoutChecksumOrValidatorIsNotTrusted) {
    const std::string bytes = serve("n.bin", 600'000);
    // The 100000 wrong bytes have neither a checksum nor a validator. The request must therefore
    // ask for the whole file, and progress must start at 0 and not at 100000.
    spit(partial("n.bin"), std::string(100'000, 'z'));
    auto run = download("https://hub.test/f/n.bin", "n.bin");
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    EXPECT_EQ(slurp(target("n.bin")), bytes);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]["headers"].contains("range"));
    EXPECT_EQ(run.events.front(), Json::parse(R"({"type":"progress","received":0,"total":600000})"));
}

TEST_F(Transfer, WholePartialFileAndA416GoStraightToTheChecksum) {
    const std::string bytes = serve("c.bin", 900'000);
    // The partial file already has all 900000 bytes, so the range starts at the end of the file
    // and the server answers 416 with that length. This is the "complete" reply class: no body is
    // fetched, and the checksum decides whether the file is moved into place.
    spit(partial("c.bin"), bytes);
    auto run = download("https://hub.test/f/c.bin", "c.bin", sha_of(bytes));
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    EXPECT_EQ(slurp(target("c.bin")), bytes);
    ASSERT_EQ(requests().size(), 1u);
    // A slow read-back may report "checking" on its way; nothing else comes between.
    std::vector<Json> events;
    for (const Json& e : run.events)
        if (e["type"] != "checking") events.push_back(e);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Json::parse(R"({"type":"progress","received":900000,"total":900000})"));
    EXPECT_EQ(events[1]["type"], "done");
}

TEST_F(Transfer, RangedRepliesThatDoNotFitLeadToAFreshRequest) {
    struct Row {
        const char* query;
        int requests;
    };
    const Row rows[] = {
        {"range416=123", 2},     // 416 naming another length
        {"range=badstart", 2},   // 206 from the wrong offset
        {"range=nocr", 2},       // 206 without Content-Range
        {"range=ignore", 1},     // 200 to a ranged request: restart on the same reply
    };
    int i = 0;
    // Each row starts with the true first 200000 bytes and a checksum, so the first request asks
    // for "bytes=200000-". The query then spoils the reply. An unusable 416 or 206 is dropped and
    // the file requested again without a range, while a 200 already carries the whole file and is
    // used as it is, which saves the second request.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        const std::string name = "g" + std::to_string(i) + ".bin";
        const std::string bytes = serve(name, 500'000, 10 + i);
        spit(partial(name), bytes.substr(0, 200'000));
        NetLab::get().clear_requests();
        auto run = download("https://hub.test/f/" + name + "?" + row.query, name, sha_of(bytes));
        ASSERT_TRUE(run.end.has_value()) << run.end.error();
        EXPECT_EQ(slurp(target(name)), bytes);
        auto seen = requests();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(row.requests));
        EXPECT_EQ(seen[0]["headers"]["range"], "bytes=200000-");
        if (row.requests == 2) {
            EXPECT_FALSE(seen[1]["headers"].contains("range"));
        }
        // The old bytes were given up, so the first event has to report 0 and not 200000.
        EXPECT_EQ(run.events.front()["received"], 0);
        ++i;
    }
}

TEST_F(Transfer, ChecksumMismatchRemovesThePartialFiles) {
    // Less than one of the writer's buffers, and more than it lets wait.
    for (const std::size_t size : {std::size_t{300'000}, (std::size_t{9} << 20) + 3}) {
        const std::string bytes = serve("m.bin", size);
        const std::string wrong(64, 'a');
        // The checksum is given in capitals with blanks around it, and the message must show the
        // normalised form, 64 times "a".
        auto run = download("https://hub.test/f/m.bin?etag=%22m%22", "m.bin", "  " + std::string(64, 'A') + " ");
        ASSERT_FALSE(run.end.has_value()) << size;
        EXPECT_EQ(run.end.error(), "checksum mismatch for m.bin: expected " + wrong + ", got " + sha_of(bytes));
        EXPECT_EQ(run.events.back(), Json({{"type", "error"}, {"message", run.end.error()}}));
        // Bytes that failed the check must not stay. A later attempt with the same checksum would
        // otherwise resume from them and fail again.
        EXPECT_FALSE(fs::exists(partial("m.bin"))) << size;
        EXPECT_FALSE(fs::exists(validator("m.bin"))) << size;
        EXPECT_FALSE(fs::exists(target("m.bin"))) << size;
    }
}

TEST_F(Transfer, MoreBytesThanAnnouncedRemovesThePartialFiles) {
    serve("o.bin", 200'000);
    // The reply announces 200000 bytes and then sends more. Its length can no longer be relied on,
    // so the partial file and its validator go, unlike after a broken connection, where both are
    // kept.
    auto run = download("https://hub.test/f/o.bin?oversend=1&etag=%22o%22", "o.bin");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(run.end.error(), "download refused: the server sent more than it announced (200000 bytes)");
    EXPECT_FALSE(fs::exists(partial("o.bin")));
    EXPECT_FALSE(fs::exists(validator("o.bin")));
    EXPECT_FALSE(fs::exists(target("o.bin")));
}

TEST_F(Transfer, AnnouncedSizeCap) {
    serve("big.bin", 5000);
    // 256 GiB is 256 * 2^30 = 274877906944 bytes, and exactly that much is still allowed. The
    // download starts and then fails as a broken stream, because the server has only 5000 bytes to
    // send.
    auto at_cap = download("https://hub.test/f/big.bin?announce=274877906944", "big.bin");
    ASSERT_FALSE(at_cap.end.has_value());
    EXPECT_TRUE(at_cap.end.error().starts_with("download stream: ")) << at_cap.end.error();
    EXPECT_EQ(at_cap.events.front(), Json::parse(R"({"type":"progress","received":0,"total":274877906944})"));
    EXPECT_TRUE(fs::exists(partial("big.bin")));

    // Removed so that the check below can tell that the second attempt created no partial file of
    // its own.
    fs::remove(partial("big.bin"));
    // One byte over the limit is refused from the announced length alone, before a file is opened
    // or progress is sent. The error is therefore the single event.
    auto over = download("https://hub.test/f/big.bin?announce=274877906945", "big.bin");
    ASSERT_FALSE(over.end.has_value());
    EXPECT_EQ(over.end.error(), "download refused: the file is larger than 256 GiB");
    EXPECT_FALSE(fs::exists(partial("big.bin")));
    ASSERT_EQ(over.events.size(), 1u);
    EXPECT_EQ(over.events[0]["type"], "error");
}

TEST_F(Transfer, HttpErrorStatusTouchesNothing) {
    // A 503 may pass, so what was saved earlier must survive it byte for byte and serve a later
    // attempt.
    spit(partial("s.bin"), "kept");
    spit(validator("s.bin"), "\"kept\"");
    auto run = download("https://hub.test/f/s.bin?status=503", "s.bin");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(run.end.error(), "download failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(slurp(partial("s.bin")), "kept");
    EXPECT_EQ(slurp(validator("s.bin")), "\"kept\"");
    // With nothing saved before, an error status must not leave an empty partial file either.
    auto missing = download("https://hub.test/nothing", "x.bin");
    EXPECT_EQ(missing.end.error(), "download failed: HTTP 404 Not Found");
    EXPECT_FALSE(fs::exists(partial("x.bin")));
}

TEST_F(Transfer, StalledBodyFailsAndKeepsThePartialFile) {
    // The header limit is long and the stall limit short, so the pause after 1000 bytes can run
    // into the stall limit alone. The next test swaps the two.
    limits(std::chrono::seconds(60), std::chrono::seconds(2));
    serve("st.bin", 100'000);
    auto run = download("https://hub.test/f/st.bin?stall=1000&etag=%22st%22", "st.bin");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(run.end.error(), "download stalled: no data for 2s");
    // The bytes still held in memory when the stall is noticed must be written out. All 1000 are
    // on the disk, with the validator that lets a later attempt resume from them.
    EXPECT_EQ(fs::file_size(partial("st.bin")), 1000u);
    EXPECT_EQ(slurp(validator("st.bin")), "\"st\"");
}

TEST_F(Transfer, SilentServerHitsTheHeaderTimeLimitAndFreesTheKey) {
    limits(std::chrono::seconds(2), std::chrono::seconds(60));
    auto run = download("https://hub.test/f/q.bin?silent=1", "q.bin");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(run.end.error(), "download failed: no reply from the server for 2s");
    // The key is what marks a target as being downloaded. It has to be released on failure too, or
    // the target would stay blocked.
    EXPECT_FALSE(registry_.contains(path_key(target("q.bin"))));
    // The partial file is opened only after a usable reply, and here no headers ever came.
    EXPECT_FALSE(fs::exists(partial("q.bin")));
    // A retry is not refused as "already in progress".
    auto again = download("https://hub.test/f/q.bin?silent=1", "q.bin");
    EXPECT_EQ(again.end.error(), "download failed: no reply from the server for 2s");
}

TEST_F(Transfer, CancelWhileTheServerStallsTheBody) {
    const std::string bytes = serve("cb.bin", 3 * 1024 * 1024);
    auto channel = std::make_shared<shell::testing::RecordingChannel>(3);
    std::optional<Outcome> run;
    // The thread writes to run, which is read only after join(). The channel is created outside,
    // so it outlives the thread.
    std::thread worker([&] { run = download("https://hub.test/f/cb.bin?stall=2000000", "cb.bin", {}, {}, false, channel); });
    const std::string key = path_key(target("cb.bin"));
    // Waiting for the exact size proves that the body has begun and that the server is now silent.
    // It also shows that received bytes reach the disk during the pause and not just when more
    // data arrives.
    ASSERT_TRUE(eventually([&] { return fs::exists(partial("cb.bin")) && fs::file_size(partial("cb.bin")) == 2'000'000; }));
    EXPECT_TRUE(registry_.cancel(key));
    worker.join();
    ASSERT_TRUE(run->end.has_value()) << run->end.error();
    // A cancel is an ordinary end and not an error, so the result holds a value.
    EXPECT_EQ(*run->end, DownloadEnd::cancelled);  // not the stall error 60 s later
    EXPECT_EQ(run->events.back(), Json::parse(R"({"type":"cancelled","file":"cb.bin"})"));
    // Everything received before the pause, in order (written while the
    // server said nothing more).
    EXPECT_EQ(slurp(partial("cb.bin")), bytes.substr(0, 2'000'000));
    EXPECT_FALSE(registry_.contains(key));
}

TEST_F(Transfer, CancelWhileWaitingForHeadersAndSecondDownloadRefused) {
    auto channel = std::make_shared<shell::testing::RecordingChannel>(4);
    std::optional<Outcome> run;
    std::thread worker([&] { run = download("https://hub.test/f/h.bin?silent=1", "h.bin", {}, {}, false, channel); });
    // The server logs a request on arrival, so a logged request means the first download holds its
    // key and is waiting for headers.
    ASSERT_TRUE(eventually([&] { return !requests().empty(); }));

    // The key comes from the target path, so a second download to the same file is refused even
    // with another URL. It gets the refusal as its return value, and its own channel stays silent
    // because that download never began.
    auto second = download("https://hub.test/f/h.bin", "h.bin");
    ASSERT_FALSE(second.end.has_value());
    EXPECT_EQ(second.end.error(), "download already in progress: h.bin");
    EXPECT_TRUE(second.events.empty());

    cancel_download(registry_, path_key(target("h.bin")));
    worker.join();
    ASSERT_TRUE(run->end.has_value()) << run->end.error();
    EXPECT_EQ(*run->end, DownloadEnd::cancelled);
    // No headers means no size and no progress, so "cancelled" is the first and last event.
    ASSERT_EQ(run->events.size(), 1u);
    EXPECT_EQ(run->events[0], Json::parse(R"({"type":"cancelled","file":"h.bin"})"));
}

TEST_F(Transfer, CancelDuringReadBackSendsNoRequest) {
    const std::string bytes = serve("rb.bin", 64 * 1024 * 1024);
    // 48 of the 64 MiB are there and a checksum is expected, so the old bytes have to be read back
    // and hashed before a request can be made.
    spit(partial("rb.bin"), bytes.substr(0, 48 * 1024 * 1024));
    auto lease = registry_.try_begin("unrelated");  // the registry is only the key's business
    DownloadRequest request{"https://hub.test/f/rb.bin", "rb.bin", sha_of(bytes), false, std::nullopt};
    // The flag is set before the call, so the cancel is certain to be seen during the read-back
    // and the test does not depend on timing. This is also why download_to_file() is called
    // directly: it takes the flag as an argument.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto channel = std::make_shared<shell::testing::RecordingChannel>(5);
    auto url = quill::net::parse_url(request.url);
    auto end = download_to_file(*url, partial("rb.bin"), target("rb.bin"), request, flag, channel, settings_);
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_EQ(*end, DownloadEnd::cancelled);
    EXPECT_TRUE(requests().empty());
    // Cancelling must leave the partial file at its full length, ready for another attempt.
    EXPECT_EQ(fs::file_size(partial("rb.bin")), 48u * 1024 * 1024);
}

TEST_F(Transfer, NineRedirectsAreFollowedTheTenthFails) {
    const std::string bytes = serve("chain.bin", 10'000);
    // /redirect/8 counts down to 0 within the hub in 8 redirects, and the ninth leads to the CDN
    // host. With the first request that makes 10.
    auto nine = download("https://hub.test/redirect/8?to=https://cdn.test/f/chain.bin", "chain.bin");
    ASSERT_TRUE(nine.end.has_value()) << nine.end.error();
    EXPECT_EQ(slurp(target("chain.bin")), bytes);
    EXPECT_EQ(requests().size(), 10u);

    // A target that exists would end the next download as done without any request.
    fs::remove(target("chain.bin"));
    NetLab::get().clear_requests();
    // One more step makes the hop to the CDN host the tenth redirect. The hub has then answered 10
    // requests, and the refusal comes before an eleventh is sent.
    auto ten = download("https://hub.test/redirect/9?to=https://cdn.test/f/chain.bin", "chain.bin");
    ASSERT_FALSE(ten.end.has_value());
    EXPECT_EQ(ten.end.error(), "download failed: too many redirects");
    EXPECT_EQ(requests().size(), 10u);
    EXPECT_FALSE(fs::exists(partial("chain.bin")));
}

TEST_F(Transfer, RedirectRefusals) {
    serve("p.bin", 1000);
    struct Row {
        const char* to;
        bool custom;
        const char* error;
    };
    const Row rows[] = {
        {"https://10.77.0.10/f/p.bin", false, "redirected to a host model downloads may not use (10.77.0.10)"},
        {"https://0xa4d000a/f/p.bin", false, "redirected to a host model downloads may not use (10.77.0.10)"},
        {"https://[::1]/f/p.bin", false, "redirected to a host model downloads may not use ([::1])"},
        {"https://[::ffff:10.77.0.10]/f/p.bin", false,
         "redirected to a host model downloads may not use ([::ffff:a4d:a])"},
        {"https://127.0.0.1/f/p.bin", false, "redirected to a host model downloads may not use (127.0.0.1)"},
        {"https://localhost./f/p.bin", false, "redirected to a host model downloads may not use (localhost.)"},
        {"http://cdn.test/f/p.bin", false, "redirected to a host model downloads may not use (cdn.test)"},
        {"https://203.0.113.11/f/p.bin", true, "redirected to a host model downloads may not use (203.0.113.11)"},
        {"https://inside.test/f/p.bin", false,
         "inside.test is on this computer or a private network, which model downloads may not use"},
        {"https://loop.test/f/p.bin", true,
         "loop.test is on this computer or a private network, which model downloads may not use"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.to);
        NetLab::get().clear_requests();
        // A download that is not custom has to begin at the hub host, so the custom rows start
        // from another host.
        const std::string start = row.custom ? "https://other.test" : "https://hub.test";
        auto run = download(start + "/goto?to=" + row.to, "p.bin", {}, {}, row.custom);
        ASSERT_FALSE(run.end.has_value());
        EXPECT_EQ(run.end.error(), std::string("download failed: ") + row.error);
        auto seen = requests();
        ASSERT_EQ(seen.size(), 1u) << "nothing but the first request may reach the server";
        EXPECT_EQ(seen[0]["local"], "203.0.113.10");
        EXPECT_FALSE(fs::exists(partial("p.bin")));
    }
}

TEST_F(Transfer, RedirectsThatAreFollowed) {
    struct Row {
        const char* to;
        const char* reached;  // the server address the file came from
    };
    // The first row is the counterpart of the refused literal above: the same public address is
    // allowed when the download is not custom.
    const Row rows[] = {
        {"https://203.0.113.11/f/ok.bin", "203.0.113.11"},  // a public literal, hub download
        {"https://mixed.test/f/ok.bin", "203.0.113.11"},    // the private address is filtered out
        {"/f/ok.bin", "203.0.113.10"},                      // relative to the hub URL
    };
    const std::string bytes = serve("ok.bin", 5000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.to);
        NetLab::get().clear_requests();
        std::error_code ec;
        // Without this the second row would find the finished file and send no request.
        fs::remove(target("ok.bin"), ec);
        auto run = download(std::string("https://hub.test/goto?to=") + row.to, "ok.bin");
        ASSERT_TRUE(run.end.has_value()) << run.end.error();
        EXPECT_EQ(slurp(target("ok.bin")), bytes);
        auto seen = requests();
        ASSERT_EQ(seen.size(), 2u);
        // The file is the same on each address, so its content cannot tell where it came from. The
        // address noted by the server can.
        EXPECT_EQ(seen[1]["local"], row.reached);
    }
    // IP literals are judged, never resolved.
    for (const auto& name : NetLab::get().resolved_names()) EXPECT_NE(name, "203.0.113.11");
}

TEST_F(Transfer, BearerTokenGoesToTheHubHostOnly) {
    serve("t.bin", 2000);
    struct Row {
        std::string url;
        std::optional<std::string> token;
        bool custom;
        std::vector<bool> authorised;  // per request seen
    };
    // The token is tied to the exact host of each request, not to the chain: cdn.hub.test does not
    // get it although it is a subdomain, and a chain that returns to hub.test gets it again there.
    // A custom download from another host sends none, and an empty token counts as no token. In
    // the nested row, %3F and %3D keep the inner "?" and "=" inside the first target.
    const std::vector<Row> rows = {
        {"https://hub.test/f/t.bin", "tok-1", false, {true}},
        {"https://hub.test/goto?to=https://cdn.test/f/t.bin", "tok-1", false, {true, false}},
        {"https://hub.test/goto?to=https://cdn.hub.test/f/t.bin", "tok-1", false, {true, false}},
        {"https://hub.test/goto?to=/f/t.bin", "tok-1", false, {true, true}},
        {"https://hub.test/goto?to=https://cdn.test/goto%3Fto%3Dhttps://hub.test/f/t.bin", "tok-1", false,
         {true, false, true}},
        {"https://other.test/f/t.bin", "tok-1", true, {false}},
        {"https://hub.test/f/t.bin", "", false, {false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        NetLab::get().clear_requests();
        std::error_code ec;
        fs::remove(target("t.bin"), ec);
        auto run = download(row.url, "t.bin", {}, row.token, row.custom);
        ASSERT_TRUE(run.end.has_value()) << run.end.error();
        auto seen = requests();
        // Checked before the loop, which uses one index for both lists.
        ASSERT_EQ(seen.size(), row.authorised.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (row.authorised[i]) EXPECT_EQ(seen[i]["headers"]["authorization"], "Bearer tok-1") << i;
            else EXPECT_FALSE(seen[i]["headers"].contains("authorization")) << i;
        }
    }
}

TEST_F(Transfer, TargetAlreadyPresentIsDoneWithoutNetwork) {
    // The text differs from anything served, so the file counts as present by its name alone and
    // is not compared with the server's copy.
    spit(target("here.bin"), "old");
    auto run = download("https://hub.test/f/here.bin", "here.bin");
    ASSERT_TRUE(run.end.has_value());
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], Json::parse(R"({"type":"done","file":"here.bin"})"));
    EXPECT_TRUE(requests().empty());
    // The host rule comes before the look at the target: the file is there, yet a host other than
    // the hub is refused. Nothing is sent on the channel, since no download began.
    auto refused = download("https://elsewhere.test/f/here.bin", "here.bin");
    EXPECT_EQ(refused.end.error(), "model downloads are restricted to hub.test (got elsewhere.test)");
    EXPECT_TRUE(refused.events.empty());
}

}  // namespace

namespace {

// A link at one of a download's working names (as an import by reference
// could once place there) must never be read, written or sent: the linked
// file stays byte for byte, its text reaches no server.
TEST_F(Transfer, LinksAtTheWorkingNamesAreNeverFollowed) {
    // Lies beside dir_ and not in it, so that the links lead out of the download folder. TearDown
    // does not reach it, and the test removes it at the end.
    const fs::path outside_dir = dir_.parent_path() / ("quill-dl-outside-" + std::to_string(getpid()));
    fs::create_directories(outside_dir);
    struct Row {
        const char* suffix;      // the working name the link stands at
        bool checksum;           // with an expected checksum (a partial file is then read back)
        bool regular_partial;    // a partial file of our own beside the link
        bool request_expected;   // the refusal comes only after the reply's validator is known
    };
    const Row rows[] = {
        {".part", true, false, false},            // read back, then appended to
        {".part", false, false, false},           // truncated by a whole-file reply
        {".part.validator", false, true, false},  // its text as If-Range
        {".part.validator.tmp", false, false, true},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.suffix + std::string(row.checksum ? " with checksum" : ""));
        const std::string name = "l" + std::to_string(i) + ".bin";
        const std::string bytes = serve(name, 300'000, 20 + i);
        const fs::path outside = outside_dir / ("notes-" + std::to_string(i) + ".txt");
        // The quotes give the text the form of a strong ETag. If the validator link were followed,
        // it would pass as a validator and go out as If-Range, which the search through the logged
        // requests would find.
        const std::string secret = "\"the user's own words " + std::to_string(i) + "\"";
        spit(outside, secret);
        fs::create_symlink(outside, dir_ / (name + row.suffix));
        // A validator matters only beside a partial file with bytes in it. Without these 1000
        // bytes the link at the validator's name would have no reason to be read.
        if (row.regular_partial) spit(partial(name), bytes.substr(0, 1000));
        NetLab::get().clear_requests();

        auto run = download("https://hub.test/f/" + name + "?etag=%22e" + std::to_string(i) + "%22", name,
                            row.checksum ? std::optional<std::string>(sha_of(bytes)) : std::nullopt);
        ASSERT_FALSE(run.end.has_value());
        EXPECT_EQ(run.end.error(), "download refused: " + name + row.suffix + " is a link or not a regular file");
        EXPECT_EQ(slurp(outside), secret);
        EXPECT_TRUE(fs::is_symlink(dir_ / (name + row.suffix)));
        EXPECT_FALSE(fs::exists(target(name)));
        const auto seen = requests();
        // The first three links are met while the resume is being planned, before anything is
        // sent. The temporary name is needed only when the reply's validator is stored, so there
        // one request has already gone out.
        EXPECT_EQ(seen.size(), row.request_expected ? 1u : 0u);
        for (const auto& request : seen) EXPECT_EQ(request.dump().find("the user's own words"), std::string::npos);
        ++i;
    }
    fs::remove_all(outside_dir);
}

// Whatever appears at the target while a download runs (an import of the
// same file, say) stays; the download keeps its partial file for later.
TEST_F(Transfer, AFileThatAppearsAtTheTargetIsNeverReplaced) {
    // Puts a file at the target on the first progress event. By then the download has passed its
    // early check for an existing target and has not yet moved its own file into place, so the
    // collision happens at the final step in every run.
    class PlacingChannel : public shell::testing::RecordingChannel {
    public:
        PlacingChannel(fs::path at) : RecordingChannel(9), at_(std::move(at)) {}
        bool send(const Json& message) override {
            // The existence test makes this happen once; later progress events leave the file as
            // it is.
            if (message["type"] == "progress" && !fs::exists(at_)) spit(at_, "imported meanwhile");
            return RecordingChannel::send(message);
        }

    private:
        fs::path at_;
    };
    const std::string bytes = serve("ap.bin", 2 * 1024 * 1024 + 3);
    auto channel = std::make_shared<PlacingChannel>(target("ap.bin"));
    auto run = download("https://hub.test/f/ap.bin", "ap.bin", sha_of(bytes), {}, false, channel);
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(run.end.error(),
              "finalize download: ap.bin appeared in the model folder while it downloaded; the download is kept in "
              "ap.bin.part");
    EXPECT_EQ(run.events.back(), Json({{"type", "error"}, {"message", run.end.error()}}));
    EXPECT_EQ(slurp(target("ap.bin")), "imported meanwhile");
    // The partial file is complete and has to be kept whole, because the next attempt builds on
    // it.
    EXPECT_EQ(slurp(partial("ap.bin")), bytes);

    // Once the other file is gone, the kept partial file finishes the download.
    fs::remove(target("ap.bin"));
    NetLab::get().clear_requests();
    auto again = download("https://hub.test/f/ap.bin", "ap.bin", sha_of(bytes));
    ASSERT_TRUE(again.end.has_value()) << again.end.error();
    EXPECT_EQ(slurp(target("ap.bin")), bytes);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    // The range starts at the very end, 2097155, so no body is left to send. The kept bytes are
    // checked against the checksum and placed after this one request.
    EXPECT_EQ(seen[0]["headers"]["range"], "bytes=" + std::to_string(bytes.size()) + "-");
}

// A finished download and its validator are each synced, placed and synced
// with their folder, so that a power cut neither loses the finished file nor
// leaves a validator its partial file's bytes did not come with; a folder
// that cannot be synced is reported.
TEST_F(Transfer, TheFinishedFileAndTheValidatorAreSyncedWithTheirFolder) {
    std::mutex mutex;
    // Keyed by file name, so the steps of the finished file and of its validator can be compared
    // separately, each in the order they happened.
    std::map<std::string, std::vector<quill::FsOp>> steps;
    std::string failing_name;  // the target whose folder sync fails
    // A return value of 0 lets the step go ahead, and any other is taken as its error number.
    // While failing_name is empty the hook just records.
    quill::test_set_fs_hook([&](quill::FsOp op, std::string_view name) {
        std::lock_guard lock(mutex);
        steps[std::string(name)].push_back(op);
        return op == quill::FsOp::sync_folder && name == failing_name ? EIO : 0;
    });
    const std::string bytes = serve("sy.bin", 300'000, 41);
    auto run = download("https://hub.test/f/sy.bin?etag=%22sy%22", "sy.bin", sha_of(bytes));
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    // The content is synced before the file gets its final name, so that name cannot point at data
    // still on its way to the disk. The folder is synced last, because the new name itself is
    // stored there.
    const std::vector<quill::FsOp> durable{quill::FsOp::create, quill::FsOp::sync, quill::FsOp::place,
                                           quill::FsOp::sync_folder};
    {
        // The lock is held for this block only. The next download calls the hook, which takes the
        // same mutex.
        std::lock_guard lock(mutex);
        EXPECT_EQ(steps["sy.bin.part.validator"], durable);
        EXPECT_EQ(steps["sy.bin"], durable);
        // Matches the finished file's name exactly. The validator's steps run under
        // "sf.bin.part.validator" and still succeed, so the failure hits the last step of the
        // download.
        failing_name = "sf.bin";
    }

    const std::string other = serve("sf.bin", 200'000, 42);
    auto unsynced = download("https://hub.test/f/sf.bin?etag=%22sf%22", "sf.bin", sha_of(other));
    // Taken out before the assertions, since a failing one returns from the test and ends the life
    // of the variables the hook refers to.
    quill::test_set_fs_hook({});
    ASSERT_FALSE(unsynced.end.has_value());
    EXPECT_EQ(unsynced.end.error(), "finalize download: Input/output error (os error 5)");
    // The failure comes after the file was placed, so the whole file stands at the target and the
    // working files are gone. The error tells the caller that its name may not survive a power
    // cut.
    EXPECT_EQ(slurp(target("sf.bin")), other);
    EXPECT_FALSE(fs::exists(partial("sf.bin")));
    EXPECT_FALSE(fs::exists(validator("sf.bin")));
}

TEST_F(Transfer, TrailingDotRedirectHostIsResolvedOnceAndPinned) {
    const std::string bytes = serve("dot.bin", 3000);
    // The host in the redirect ends in a dot. It must match the noted host when addresses are
    // filtered, and the connection must use the address already found for this spelling.
    auto run = download("https://hub.test/goto?to=https://cdn.test./f/dot.bin", "dot.bin");
    ASSERT_TRUE(run.end.has_value()) << run.end.error();
    EXPECT_EQ(slurp(target("dot.bin")), bytes);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["local"], "203.0.113.11");
    // Our resolver was asked once per host; the HTTP library looked nothing up
    // itself (it could not: these names exist only in the test's resolver).
    EXPECT_EQ(NetLab::get().resolved_names(), (std::vector<std::string>{"hub.test", "cdn.test."}));
}

}  // namespace
