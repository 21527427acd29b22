// Importing model files the user picked: the dialog, the source guard, the
// listing, the plan's checks and the copy and reference runs with rollback,
// over the headless app on real temporary trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/sha256.hpp"
#include "local_ai/import/import_run.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "model_files_fixture.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
using json::Json;

using testing::write_file;

// Expected digests come from the app's own Sha256, so these tests check which bytes get hashed,
// not the algorithm itself.
std::string sha_of(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

// A file of `size` bytes that holds no data blocks.
void sparse(const fs::path& p, std::uint64_t size) {
    // ftruncate extends the empty file with a hole that reads as zeros, which makes sources of
    // many gigabytes quick to create.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Lists folders as well as files, as sorted paths relative to `root`. A missing root gives an
// empty list rather than an exception, because the error code constructor then yields the end
// iterator.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Import : public testing::ModelFilesTest {
protected:
    void SetUp() override {
        src_ = tmp_.path() / "picked";
        fs::create_directories(src_);
    }

    // The user picks `path` in the dialog.
    void pick(const fs::path& path, const char* kind = "folder") {
        // The answer has to be queued before the command runs, as the command takes it while it
        // handles the call. The reply is the path as it was picked, with links left unresolved.
        app_->scripted_dialogs().answer_pick(std::vector<fs::path>{path});
        EXPECT_EQ(value(call(commands::local_ai_pick_import_source, "local_ai_pick_import_source",
                             {{"kind", kind}})),
                  path.string());
    }
    // Hands back the raw result so that a test can check a refusal as well as a listing. `all`
    // also asks for files that are not of a model kind.
    commands::CommandResult inspect(const fs::path& path, bool all = false) {
        return call(commands::local_ai_inspect_import, "local_ai_inspect_import", {{"path", path.string()}, {"all", all}});
    }
    static Json names(const Json& listing) {
        Json out = Json::array();
        for (const auto& e : listing["entries"]) out.push_back(e["name"]);
        return out;
    }

    // The source defaults to the picked folder; a test that picks a single file overwrites
    // `source` afterwards.
    Json request(const char* runtime, const char* id, Json files, const char* mode = "copy") {
        return {{"runtime", runtime}, {"id", id}, {"source", src_.string()}, {"files", std::move(files)}, {"mode", mode}};
    }
    commands::CommandResult import(Json req, std::uint32_t channel = 7) {
        // The channel number in the onEvent string is the one events() reads from, so both
        // defaults have to stay equal.
        return call(commands::local_ai_import_model, "local_ai_import_model",
                    {{"request", std::move(req)}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    }
    // While there is no such channel this gives an empty list, which lets a test poll before an
    // import has sent anything.
    std::vector<Json> events(std::uint32_t channel = 7) {
        auto c = harness_->channel(channel);
        return c ? c->messages() : std::vector<Json>{};
    }

    // The folder the user is taken to have picked, and the default source in request(). It starts
    // out empty, so each test sees just the files it writes.
    fs::path src_;
};

TEST_F(Import, OnlyThePickedPathIsReadable) {
    write_file(src_ / "a.gguf", "gguf");
    // The folder exists and could be read, yet without an earlier pick the command refuses it.
    auto before = inspect(src_);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "refused: choose the model in the file picker first");

    // The dialog is driven by hand here, not through pick(), because the options it was opened
    // with are checked below. A scripted answer need not match the kind asked for: a folder comes
    // back from a file dialog.
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{src_});
    EXPECT_EQ(value(call(commands::local_ai_pick_import_source, "local_ai_pick_import_source",
                         {{"kind", "file"}, {"extensions", {"gguf", "bin"}}})),
              src_.string());
    const auto asked = app_->scripted_dialogs().asked_picks();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].directory);
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0].name, "Model");
    EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"gguf", "bin"}));

    // Closing the dialog replies null and keeps the choice.
    app_->scripted_dialogs().answer_pick(std::nullopt);
    // The two successful inspects below depend on the earlier choice surviving this closed dialog.
    EXPECT_EQ(value(call(commands::local_ai_pick_import_source, "local_ai_pick_import_source", {{"kind", "folder"}})),
              nullptr);
    EXPECT_TRUE(app_->scripted_dialogs().asked_picks().back().directory);

    // A link to the picked folder and a roundabout spelling of it are both accepted, so it is the
    // resolved location that has to match, not the text of the path.
    fs::create_symlink(src_, tmp_.path() / "via-link");
    EXPECT_TRUE(inspect(tmp_.path() / "via-link"));
    EXPECT_TRUE(inspect(src_ / "." / ".." / "picked"));
    // Neither the parent of the picked folder nor a file inside it passes: the match is exact, and
    // a file in a picked folder is reached through its name in an import request.
    const struct {
        fs::path path;
        const char* error;
    } refused[] = {
        {tmp_.path(), "refused: only the path chosen in the file picker can be imported"},
        {src_ / "a.gguf", "refused: only the path chosen in the file picker can be imported"},
    };
    for (const auto& row : refused) {
        auto r = inspect(row.path);
        ASSERT_FALSE(r) << row.path;
        EXPECT_EQ(r.error(), row.error);
    }
    // A missing path reports that it can't be reached instead of being refused as a different
    // path, so resolving comes before the comparison.
    auto gone = inspect(tmp_.path() / "missing");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("can't reach the chosen path: ")) << gone.error();
}

// Without `all`, the listing holds files of the model kinds directly inside the folder. A link
// counts if its target stays inside, and appears under its own name.
TEST_F(Import, FolderListingSkipsHiddenOtherKindsAndLinksOut) {
    write_file(src_ / "b.safetensors", "12345");
    write_file(src_ / "Model.GGUF", "123");
    write_file(src_ / "notes.txt", "n");
    write_file(src_ / ".hidden.gguf", "h");
    write_file(src_ / "sub" / "deep.gguf", "d");
    write_file(tmp_.path() / "outside.gguf", "outside");
    // This link has a model extension but its target lies beside the picked folder, so it stays
    // out of both listings.
    fs::create_symlink(tmp_.path() / "outside.gguf", src_ / "out.gguf");
    fs::create_symlink(src_ / "b.safetensors", src_ / "a-link.safetensors");
    // A folder whose name looks like a model file; the name alone must not get it listed.
    fs::create_directory(src_ / "dir.gguf");
    pick(src_);

    const Json listing = value(inspect(src_));
    // "Model.GGUF" shows that the extension is matched whatever its case, and it sorts before the
    // lower-case names because the order goes by bytes. The link reports 5 bytes, the size of its
    // target.
    EXPECT_EQ(listing, Json::parse(R"({"isDir":true,"base":")" + fs::canonical(src_).string() + R"(","entries":[
        {"name":"Model.GGUF","sizeBytes":3},{"name":"a-link.safetensors","sizeBytes":5},
        {"name":"b.safetensors","sizeBytes":5}]})"));
    // Asking for all adds notes.txt and nothing else: the hidden file, the subfolder's file, the
    // link out and the folder are still left out.
    EXPECT_EQ(names(value(inspect(src_, true))),
              Json::parse(R"(["Model.GGUF","a-link.safetensors","b.safetensors","notes.txt"])"));
}

TEST_F(Import, ListingStopsAtFiveHundred) {
    // The names run from m1000.bin to m1599.bin, all of one length, so their text order is also
    // their number order.
    for (int i = 0; i < 600; ++i) write_file(src_ / ("m" + std::to_string(1000 + i) + ".bin"), "x");
    pick(src_);
    const Json listing = value(inspect(src_));
    // This has to stop the test when it fails, as the loop below indexes up to entry 499.
    ASSERT_EQ(listing["entries"].size(), 500u);
    // A strict comparison of neighbours proves the order and also rules out a name listed twice.
    for (std::size_t i = 1; i < 500; ++i)
        EXPECT_LT(listing["entries"][i - 1]["name"].get<std::string>(), listing["entries"][i]["name"].get<std::string>());
}

// Picking a link to a file exposes that one file under its target's name and folder; the link's
// own name is no longer valid as a `from`.
TEST_F(Import, ChosenLinkIsSeenAsItsTarget) {
    write_file(tmp_.path() / "real" / "weights.gguf", "GGUF-bytes");
    fs::create_symlink(tmp_.path() / "real" / "weights.gguf", src_ / "alias.gguf");
    pick(src_ / "alias.gguf", "file");
    const Json listing = value(inspect(src_ / "alias.gguf"));
    EXPECT_EQ(listing["isDir"], false);
    EXPECT_EQ(listing["base"], fs::canonical(tmp_.path() / "real").string());
    EXPECT_EQ(names(listing), Json::parse(R"(["weights.gguf"])"));

    Json req = request("text", "custom-alias", {{{"from", "alias.gguf"}, {"file", "alias.gguf"}}});
    // For a picked file the source is the file itself, not the folder that holds it.
    req["source"] = (src_ / "alias.gguf").string();
    auto r = import(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused: only weights.gguf was chosen");
    req["files"][0]["from"] = "weights.gguf";
    EXPECT_EQ(value(import(req))[0]["sha256"], sha_of("GGUF-bytes"));
    // A text model goes straight into the models folder, without a folder of its own, and takes
    // the name given in `file` rather than that of its source.
    EXPECT_TRUE(fs::is_regular_file(models_ / "alias.gguf"));
}

// Each row aims at one check of the plan, and the exact message shows which check answered. When
// adding a row, keep the rest of the request valid, or an earlier check may answer instead.
TEST_F(Import, PlanRefusals) {
    write_file(src_ / "m.gguf", "gguf");
    write_file(src_ / "w.safetensors", "st");
    write_file(src_ / "w.BIN", "bin");
    write_file(src_ / "empty.bin", "");
    for (const char* working : {"w.part", "w.validator", "w.import-part"}) write_file(src_ / working, "w");
    write_file(tmp_.path() / "outside.bin", "o");
    fs::create_symlink(tmp_.path() / "outside.bin", src_ / "out.bin");
    // One byte over 64 MiB, 67108865 bytes, which is the smallest size that is too large for a
    // .json file.
    sparse(src_ / "big.json", (64ull << 20) + 1);
    sparse(src_ / "big.bin", (64ull << 20) + 1);
    // The folder alone makes the id custom-taken count as present, whatever it contains.
    write_file(models_ / "ocr" / "custom-taken" / "x", "");
    write_file(models_ / "present.gguf", "old");
    pick(src_);

    // Builds a list of one file. A null digest means that none is expected, so the file is not
    // compared with anything.
    auto one = [](const char* from, const char* file, Json sha = nullptr) {
        return Json::array({{{"from", from}, {"file", file}, {"sha256", sha}}});
    };
    // 65 files is one over the limit. The target names all differ, so the check for names listed
    // twice cannot be the one that answers.
    Json many = Json::array();
    for (int i = 0; i < 65; ++i) many.push_back({{"from", "w.BIN"}, {"file", "f" + std::to_string(i) + ".bin"}});
    // "w.BIN" to "w.bin" is an accepted pair, as extensions are compared without regard to case.
    // "../picked/w.BIN" does lead to a file in the chosen folder and is refused all the same,
    // because `from` has to be a bare name. The two digest rows cover length and alphabet: 63
    // characters, then 64 with a "g" at the end.
    const struct {
        const char* runtime;
        const char* id;
        Json files;
        std::string error;
    } rows[] = {
        {"ocr", "Custom-x", one("w.BIN", "w.bin"), "invalid custom model id: Custom-x"},
        {"ocr", "custom-x", Json::array(), "choose at least one file"},
        {"ocr", "custom-x", many, "a model can have at most 64 files"},
        {"text", "custom-x",
         Json::array({{{"from", "m.gguf"}, {"file", "a.gguf"}}, {{"from", "m.gguf"}, {"file", "b.gguf"}}}),
         "a text model is one .gguf file"},
        {"text", "custom-x", one("w.BIN", "model.bin"), "a text model is one .gguf file"},
        {"text", "custom-x", one("m.gguf", "Model.GGUF"), "invalid model file name: Model.GGUF"},
        {"ocr", "custom-taken", one("w.BIN", "w.bin"), "a model with this id is already on this device"},
        {"files", "custom-x", one("w.BIN", "sub/w.bin"),
         "sub/w.bin: an import keeps each file at the top of the model's folder"},
        {"files", "custom-x", one("w.BIN", "../w.bin"), "invalid file path: ../w.bin"},
        {"ocr", "custom-x", one("m.gguf", "notes.txt"),
         "notes.txt: only .gguf, .safetensors, .json and PyTorch checkpoint files can be imported"},
        {"ocr", "custom-x", one("w.safetensors", "w.gguf"), "w.safetensors and w.gguf are different kinds of file"},
        {"ocr", "custom-x",
         Json::array({{{"from", "w.BIN"}, {"file", "a.bin"}}, {{"from", "w.BIN"}, {"file", "a.bin"}}}),
         "a.bin is listed twice"},
        {"ocr", "custom-x", one("../picked/w.BIN", "w.bin"),
         "refused: ../picked/w.BIN is not a file name in the chosen folder"},
        {"ocr", "custom-x", one("out.bin", "out.bin"), "refused: out.bin leads outside the chosen folder"},
        {"ocr", "custom-x", one("gone.bin", "gone.bin"), "can't reach gone.bin: No such file or directory (os error 2)"},
        {"ocr", "custom-x", one("empty.bin", "empty.bin"), "empty.bin is empty"},
        {"ocr", "custom-x", one("big.json", "big.json"), "big.json is too large"},
        {"text", "custom-x", one("m.gguf", "present.gguf"), "present.gguf is already on this device"},
        {"ocr", "custom-x", one("w.BIN", "w.bin", std::string(63, 'a')), "a sha256 must be 64 hex characters"},
        // The working names of downloads and imports.
        {"files", "custom-x", one("w.part", "w.part"),
         "w.part: names ending in .part, .validator or .import-part are kept for unfinished downloads and imports"},
        {"files", "custom-x", one("w.validator", "x.bin.part.validator"),
         "x.bin.part.validator: names ending in .part, .validator or .import-part are kept for unfinished downloads "
         "and imports"},
        {"files", "custom-x", one("w.import-part", "x.import-part"),
         "x.import-part: names ending in .part, .validator or .import-part are kept for unfinished downloads and "
         "imports"},
        {"ocr", "custom-x", one("w.BIN", "w.bin", std::string(63, 'a') + "g"), "a sha256 must be 64 hex characters"},
    };
    for (const auto& row : rows) {
        auto r = import(request(row.runtime, row.id, row.files));
        ASSERT_FALSE(r) << row.error;
        EXPECT_EQ(r.error(), row.error);
    }
    // A refused plan leaves no trace: no event was sent, no model folder was made and no entry
    // remains among the running downloads.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(models_ / "ocr" / "custom-x"));
    EXPECT_FALSE(fs::exists(models_ / "custom" / "custom-x"));
    EXPECT_TRUE(state_->downloads.entries().lock_anyway()->empty());

    // An unknown mode fails while the request is being parsed, so the test looks for the telling
    // part of the message instead of comparing the whole text.
    auto bad_mode = import(request("ocr", "custom-x", one("w.BIN", "w.bin"), "move"));
    ASSERT_FALSE(bad_mode);
    EXPECT_NE(bad_mode.error().find("unknown variant `move`, expected one of `copy`, `reference`"), std::string::npos);
}

TEST_F(Import, CopiesChecksAndReportsEveryDigest) {
    const std::string st = "safetensor bytes", cfg = "{\"dim\": 8}";
    write_file(src_ / "W.SAFETENSORS", st);
    write_file(src_ / "config.json", cfg);
    sparse(src_ / "big.bin", (64ull << 20) + 1);  // too large only for a .json name
    pick(src_);
    // The digest is sent in upper case with blanks around it, and is still expected to match.
    std::string upper = sha_of(st);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Three ways to state a digest: one to compare with, an empty string and no key at all. The
    // last two both mean that nothing is compared, but the reply still reports the digest that was
    // found.
    auto r = import(request("ocr", "custom-abc",
                            {{{"from", "W.SAFETENSORS"}, {"file", "w.safetensors"}, {"sha256", "  " + upper + "\t"}},
                             {{"from", "config.json"}, {"file", "config.json"}, {"sha256", ""}},
                             {{"from", "big.bin"}, {"file", "big.bin"}}}));
    // The sparse file reads as zeros, so its digest is that of 64 blocks of 1 MiB plus one more
    // zero byte. Hashing block by block avoids a 64 MiB string.
    const std::string zeros_digest = [] {
        Sha256 h;
        const std::string mib(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) h.update(mib);
        h.update(std::string(1, '\0'));
        return h.hex_digest();
    }();
    // The reply keeps the order of the request and gives digests in lower case, even for the file
    // whose digest was sent in upper case.
    EXPECT_EQ(value(r), Json::parse(R"([{"file":"w.safetensors","sizeBytes":16,"sha256":")" + sha_of(st) +
                                    R"("},{"file":"config.json","sizeBytes":10,"sha256":")" + sha_of(cfg) +
                                    R"("},{"file":"big.bin","sizeBytes":67108865,"sha256":")" + zeros_digest + R"("}])"));
    const fs::path folder = models_ / "ocr" / "custom-abc";
    // Just the final names may remain; a leftover ending in .import-part would show up here.
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"big.bin", "config.json", "w.safetensors"}));
    EXPECT_FALSE(fs::is_symlink(folder / "config.json"));
    const auto sent = events();
    ASSERT_FALSE(sent.empty());
    // Progress counts bytes over all files together, 67108891 here, so the last event reports the
    // whole model and not its last file.
    const std::uint64_t total = 16 + 10 + 67108865;
    EXPECT_EQ(sent.back(), (Json{{"type", "progress"}, {"received", total}, {"total", total}}));
    // Success is told by the command's reply; the channel carries no closing event of another
    // type.
    for (const auto& e : sent) EXPECT_EQ(e["type"], "progress");
    EXPECT_TRUE(state_->downloads.entries().lock_anyway()->empty());

    // The id is taken as soon as its folder exists, even for a request that names just one of the
    // files.
    auto again = import(request("ocr", "custom-abc", {{{"from", "config.json"}, {"file", "config.json"}}}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a model with this id is already on this device");
}

TEST_F(Import, MismatchOnTheSecondOfThreeRollsEverythingBack) {
    write_file(src_ / "a.bin", "first");
    write_file(src_ / "b.bin", "second");
    write_file(src_ / "c.bin", "third");
    pick(src_);
    // Both modes use the same id, so the second round can get past the plan only if the first one
    // removed its folder.
    for (const char* mode : {"copy", "reference"}) {
        SCOPED_TRACE(mode);
        // Sixty-four zeros are a well-formed digest, so the plan accepts them and the mismatch
        // comes to light once b.bin has been hashed, after a.bin was already done.
        const std::string wrong(64, '0');
        auto r = import(request("stt", "custom-three",
                                {{{"from", "a.bin"}, {"file", "a.bin"}, {"sha256", sha_of("first")}},
                                 {{"from", "b.bin"}, {"file", "b.bin"}, {"sha256", wrong}},
                                 {{"from", "c.bin"}, {"file", "c.bin"}}},
                                mode));
        ASSERT_FALSE(r);
        const std::string message = "checksum mismatch for b.bin: expected " + wrong + ", got " + sha_of("second");
        EXPECT_EQ(r.error(), message);
        // The failure arrives twice with the same text, as the command's error and as the last
        // event on the channel.
        EXPECT_EQ(events().back(), (Json{{"type", "error"}, {"message", message}}));
        // symlink_status looks at the entry itself, so a link left behind with a missing target
        // would be noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "stt" / "custom-three")));
        EXPECT_EQ(tree(models_ / "stt"), std::vector<std::string>{});
        // Rolling back must not follow the links of a reference import and delete the user's own
        // files.
        EXPECT_EQ(tree(src_), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    }
}

TEST_F(Import, ReferenceLinksToTheSourceAndRemovalKeepsIt) {
    write_file(src_ / "tok.json", "{}");
    write_file(src_ / "w.pt", "torch");
    pick(src_);
    auto r = import(request("files", "custom-ref",
                            {{{"from", "tok.json"}, {"file", "tok.json"}}, {{"from", "w.pt"}, {"file", "weights.pt"}}},
                            "reference"));
    // A reference import copies nothing but still reads the whole source, since the reply has to
    // carry its digest.
    EXPECT_EQ(value(r)[1]["sha256"], sha_of("torch"));
    const fs::path folder = models_ / "custom" / "custom-ref";
    ASSERT_TRUE(fs::is_symlink(folder / "weights.pt"));
    // The link carries the requested name and points to the fully resolved source, so it does not
    // depend on links or spellings in the path that was picked.
    EXPECT_EQ(fs::read_symlink(folder / "weights.pt"), fs::canonical(src_ / "w.pt"));

    EXPECT_EQ(value(call(commands::local_ai_remove_custom_model, "local_ai_remove_custom_model",
                         {{"runtime", "files"}, {"id", "custom-ref"}})),
              nullptr);
    // Removal takes away the folder with its links, while the files they point to stay, as the
    // next check shows.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(tree(src_), (std::vector<std::string>{"tok.json", "w.pt"}));
}

// An import claims two sorts of key, one for the model's id and one for each destination file. The
// test holds one sort at a time and expects a different message for each.
TEST_F(Import, RunningImportsAndDownloadsExcludeEachOther) {
    write_file(src_ / "w.bin", "w");
    pick(src_);
    const Json req = request("tts", "custom-busy", {{{"from", "w.bin"}, {"file", "w.bin"}}});
    {
        // `held` can fail as a whole or hold no claim, hence the double check. The claim ends with
        // the enclosing block, which frees the key for the next part.
        auto held = state_->downloads.try_begin("import:custom-busy");
        ASSERT_TRUE(held && *held);
        auto r = import(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "this model is already being imported");
    }
    {
        // The key of a destination file is made from its path, so anything else that writes to the
        // same file collides with the import even if it knows nothing of the model's id.
        auto held = state_->downloads.try_begin(models::path_key(models_ / "tts" / "custom-busy" / "w.bin"));
        ASSERT_TRUE(held && *held);
        auto r = import(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "this file is already being imported or downloaded");
    }
    EXPECT_FALSE(fs::exists(models_ / "tts" / "custom-busy"));
    // The same request now succeeds, which shows that both claims were given back and that the
    // refused attempts left nothing in the way.
    EXPECT_TRUE(value(import(req)).is_array());
}

TEST_F(Import, CancelMidCopyLeavesNothing) {
    // The small file comes first, so that by the time of the cancel there can be a finished file
    // to roll back besides the partial one.
    write_file(src_ / "small.bin", "small");
    // 16 GiB takes long enough to copy that the cancel arrives in the middle.
    sparse(src_ / "huge.bin", 16ull << 30);
    pick(src_);
    std::optional<commands::CommandResult> reply;
    // The import command blocks its caller until it ends, so it runs on a thread of its own.
    // `reply` is written there and must not be read before the join.
    std::thread worker([&] {
        reply = import(request("files", "custom-cancel",
                               {{{"from", "small.bin"}, {"file", "small.bin"}}, {{"from", "huge.bin"}, {"file", "huge.bin"}}}));
    });
    // Progress shows the copy is under way; then the custom model's cancel
    // reaches the import through its destination keys.
    for (int i = 0; i < 6000 && events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(events().empty());
    // Bytes gather under a working name beside the final one, so an unfinished copy can't be taken
    // for the model file.
    EXPECT_TRUE(fs::exists(models_ / "custom" / "custom-cancel" / "huge.bin.import-part"));
    // The cancel command replies null whatever becomes of the import; the outcome is in the
    // import's own reply.
    EXPECT_EQ(value(call(commands::local_ai_custom_cancel, "local_ai_custom_cancel", {{"id", "custom-cancel"}})),
              nullptr);
    worker.join();
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "cancelled");
    // Unlike a checksum mismatch, a cancel sends no error event.
    for (const auto& e : events()) EXPECT_EQ(e["type"], "progress");
    // Fewer bytes than the huge file holds proves that the copy was cut short and did not just
    // finish before the cancel.
    EXPECT_LT(events().back()["received"].get<std::uint64_t>(), 16ull << 30);
    EXPECT_FALSE(fs::exists(models_ / "custom" / "custom-cancel"));
    EXPECT_TRUE(state_->downloads.entries().lock_anyway()->empty());
}

// A planned item for `source` as it is now.
ImportPlanItem planned(const fs::path& source, const fs::path& destination, std::string file) {
    // stat follows links, so the size, device and inode recorded are those of the file that will
    // be read. The run compares against them to notice a source that has changed since.
    struct stat st{};
    EXPECT_EQ(::stat(source.c_str(), &st), 0) << source;
    return {source, destination, std::move(file), std::nullopt, static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The plan is put together by hand because plan_import would not let the second source through:
// /proc/self/mem reports a size of 0, and the plan refuses empty files.
TEST(ImportRun, ReadFailureIsReportedAndNothingStays) {
    testing::TempFolder tmp;
    write_file(tmp.path() / "src" / "a.bin", "aaaa");
    ImportPlan plan;
    plan.model_folder = tmp.path() / "model";
    // Marks the model folder as made by this run, so the rollback is expected to remove the folder
    // itself along with the files in it.
    plan.creates_folder = true;
    plan.items.push_back(planned(tmp.path() / "src" / "a.bin", plan.model_folder / "a.bin", "a.bin"));
    // A regular file whose first page cannot be read.
    plan.items.push_back(planned("/proc/self/mem", plan.model_folder / "b.bin", "b.bin"));
    std::atomic<bool> cancel{false};
    auto r = run_import(plan, ImportMode::copy, cancel, {});
    ASSERT_FALSE(r);
    // Reading at offset 0 fails because no memory is mapped there. By then a.bin has been copied,
    // so the last check also covers a finished file.
    EXPECT_EQ(r.error(), "read /proc/self/mem: Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(plan.model_folder));
}

// The run reads only the very files the plan checked: a source replaced
// afterwards (by a fifo, a bigger file, a link) is refused without being
// read, and a fifo never blocks the import.
TEST(ImportRun, ASourceSwappedAfterThePlanIsNotRead) {
    testing::TempFolder tmp;
    const fs::path src = tmp.path() / "src";
    write_file(tmp.path() / "outside" / "big.bin", std::string(100'000, 'o'));
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> swap;
    };
    // The rows differ in what gives the swap away. The grown file keeps its device and inode and
    // changes only in size, from 5 to 50005 bytes; a fifo or a folder is no regular file at all;
    // the link leads to a different file.
    const Row rows[] = {
        {"a fifo", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a larger file", [](const fs::path& p) { fs::remove(p); write_file(p, std::string(100'000, 'l')); }},
        {"the same file grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(50'000, 'g'); }},
        {"a link", [&](const fs::path& p) { fs::remove(p); fs::create_symlink(tmp.path() / "outside" / "big.bin", p); }},
        {"a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (ImportMode mode : {ImportMode::copy, ImportMode::reference}) {
            // The counter runs on across rows and modes, from custom-swap0 to custom-swap9, so no
            // round meets an id used by another.
            const std::string id = "custom-swap" + std::to_string(i++);
            write_file(src / "a.bin", "model");
            ImportRequest request{models::ModelRuntime::stt, id, src.string(), {ImportFile{"a.bin", "a.bin", std::nullopt}}, mode};
            // The plan is made while the source is still intact; the swap then falls exactly
            // between the check and the run.
            auto plan = plan_import(tmp.path() / "stt", request);
            ASSERT_TRUE(plan) << plan.error();
            // Taken from the plan, so that the swap hits the very path the run will open and the
            // expected message names the same path.
            const fs::path source = plan->items[0].source;
            row.swap(source);
            std::atomic<bool> cancel{false};
            // Opening a fifo for reading waits for a writer. Running the import on another thread
            // turns such a hang into a failure after 20 seconds instead of a test that never ends.
            auto running = std::async(std::launch::async, [&] { return run_import(*plan, mode, cancel, {}); });
            if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the import blocks on the swapped source";
                // With O_NONBLOCK this open fails at once if no reader is waiting, so the attempt
                // to free the import can't hang in turn.
                const int unblock = ::open(source.c_str(), O_WRONLY | O_NONBLOCK);  // lets a fifo reader end
                if (unblock >= 0) ::close(unblock);
            }
            auto r = running.get();
            ASSERT_FALSE(r);
            // Every kind of swap gives the same message in both modes, so a reference import
            // checks its source just as a copy does.
            EXPECT_EQ(r.error(), "open " + source.string() + ": the file changed after it was checked");
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "stt" / id)));
            // The link's target still holds its 100,000 bytes, so neither the run nor its rollback
            // wrote through the link.
            EXPECT_EQ(std::string(100'000, 'o'), [&] {
                std::ifstream in(tmp.path() / "outside" / "big.bin", std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }());
            // Whatever the swap put there has to go before the next round writes a.bin again: a
            // folder can't be opened for writing, and a fifo would block the writer.
            fs::remove_all(src);
        }
    }
}

}  // namespace
}  // namespace quill::local_ai
