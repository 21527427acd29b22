// The updater against a scripted HTTPS feed and package server in a private
// network namespace, installing over a fake AppImage the test owns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "headless_app.hpp"
#include "minisign_writer.hpp"
#include "net_lab.hpp"
#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "temp_folder.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::NetLab;
using quill::testing::TestKey;
using shell::testing::HeadlessApp;
using shell::testing::RecordingChannel;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The stream is a temporary, so it is flushed and closed by the end of the statement, and a
// following read or signing program sees the whole content. Existing content is replaced.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which differs from the modes the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// A folder that does not exist sets `ec` and lists as empty, so "nothing left behind" holds
// whether the updater emptied the folder or did not create it. Sorting is needed because directory
// order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Result of one command. An `ok` that holds JSON null is still a success, which is how a check
// says there is no update; a refused command has no `ok` and puts its text in `error`.
struct Reply {
    std::optional<Json> ok;
    std::string error;
};

// Gives each test its own folder, key pair, app and fake AppImage, while the network lab is
// shared. The usual path through a test is publish(), then check_rid() to get a resource id, then
// a download or install command that uses that id, and last a look at the files and the recorded
// channel messages.
class Updater : public ::testing::Test {
protected:
    Updater() : app(folder.path() / "app", {updater_plugin(options())}) {
        // Without the lab the rest of the setup is left out; SetUp() then fails the test with the
        // lab's reason.
        if (!NetLab::get().ok()) return;
        app.set_plugin_settings("updater", settings(key.public_file_base64()));
        installed = folder.path() / "bin" / "Quillmark.AppImage";
        fs::create_directories(installed.parent_path());
        write(installed, "old application bytes");
        // The mode is set explicitly so that the umask has no say in it; the install test expects
        // the replaced file to have 0755 again.
        fs::permissions(installed, fs::perms(0755));
        ::setenv("APPIMAGE", installed.c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable must go before the next test.
    // Unsetting it twice does no harm, which matters for the test that removes it itself.
    ~Updater() override { ::unsetenv("APPIMAGE"); }

    // The check is made here because gtest's fatal assertions cannot be used in a constructor. A
    // failure at this point keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(NetLab::get().ok()) << NetLab::get().reason(); }

    // Static because it is called in the initializer of `app`, before the fixture is complete. The
    // version set here is the one every feed version in these tests is measured against.
    static UpdaterOptions options() {
        UpdaterOptions o;
        o.current_version = "0.38.91";
        const auto lab = NetLab::get().settings();
        o.resolve = lab.resolver;
        o.ca_file = lab.ca_file;
        o.stall_limit = std::chrono::milliseconds(5'000);
        return o;
    }
    // `pubkey` is the whole public-key file in base64, not the bare key line.
    static Json settings(std::string pubkey, std::string endpoint = "https://site.test/f/latest.json") {
        return Json{{"endpoints", Json::array({endpoint})}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}};
    }

    // Publishes `package` as version `version`, signed by `signature`.
    void publish(std::string_view package, const std::string& signature, std::string version = "0.39.0",
                 std::string package_url = "https://site.test/f/package.AppImage") {
        // The package is stored under this name whatever `package_url` says; the URL changes just
        // the way the updater reaches it, for example through a redirect.
        NetLab::get().put_file("package.AppImage", std::string(package));
        // The single platform entry is keyed by release_target(), so the tests are not tied to one
        // architecture. The signature travels inside the feed as text.
        Json feed{{"version", version}, {"notes", "Faster scenes"}, {"pub_date", "2026-12-01T10:00:00Z"},
                  {"platforms", {{std::string(release_target()), {{"url", package_url}, {"signature", signature}}}}}};
        NetLab::get().put_file("latest.json", feed.dump());
    }

    // Calls the plugin directly and flattens its nested result. An empty outer result means the
    // command was not answered, which fails the test; an inner error becomes `error`; otherwise
    // the JSON value becomes `ok`.
    Reply call(std::string_view command, Json args = Json::object()) {
        auto* plugin = app.plugin<UpdaterPlugin>();
        const quill::IpcPayload payload{Json::parse(args.dump())};
        const Headers headers;
        const GrantedScopes scopes;
        auto factory = [this](std::uint32_t id) -> ChannelPtr {
            // `hold_events` is read when the plugin asks for a channel, so a test must set it
            // before the command that should be affected.
            auto c = hold_events ? std::make_shared<shell::testing::HeldChannel>(id)
                                 : std::make_shared<RecordingChannel>(id);
            // The fixture keeps a share of the channel so that its messages can be read after the
            // command has returned. The next command that opens a channel replaces it.
            channel = c;
            return c;
        };
        auto r = plugin->call(PluginCall{command, payload, headers, app, scopes, "main", factory});
        EXPECT_TRUE(r.has_value()) << command;
        if (!r) return {};
        if (!*r) return {std::nullopt, r->error()};
        return {std::get<Json>(**r), {}};
    }
    // Checks the feed as it stands now, so publish() must come first. On failure it records the
    // error and returns 0 instead of stopping, since a fatal assertion cannot be used in a
    // function that returns a value.
    std::uint32_t check_rid() {
        auto r = call("check");
        EXPECT_TRUE(r.ok && r.ok->is_object()) << r.error;
        return r.ok && r.ok->is_object() ? (*r.ok)["rid"].get<std::uint32_t>() : 0;
    }
    fs::path updates_dir() const { return app.dirs().cache / "updates"; }

    // Declaration order matters: `app` is built from `folder` and must follow it, and destruction
    // in reverse order takes the app down while the folder object still exists.
    quill::testing::TempFolder folder;
    TestKey key = TestKey::generate();
    HeadlessApp app;
    fs::path installed;
    // Null until a command has asked for a channel.
    std::shared_ptr<RecordingChannel> channel;
    bool hold_events = false;  // the page takes none of the channel's messages
};

TEST_F(Updater, AtMostOneProgressEventWaitsForThePage) {
    // A body that comes in several pieces, and a page that takes no event:
    // the first piece's event waits, the rest go into one more at the end.
    const std::string package = quill::testing::pattern_bytes(3 << 20, 11);
    publish(package, key.sign(package, true));
    const auto rid = check_rid();
    hold_events = true;
    auto d = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:3"}});
    ASSERT_TRUE(d.ok) << d.error;
    const auto events = channel->messages();
    // Started, the first piece's Progress, one Progress for all later pieces, and Finished.
    // Without merging there would be one Progress for each further piece.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event"], "Started");
    EXPECT_EQ(events[1]["event"], "Progress");
    EXPECT_EQ(events[2]["event"], "Progress");
    EXPECT_EQ(events[3]["event"], "Finished");
    const auto first = events[1]["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, package.size()) << "the body came in one piece: the test shows nothing";
    // The merged event must carry the sum of the pieces it replaces. If the first piece were
    // 16,384 bytes of the 3,145,728, the second event would have to say 3,129,344.
    EXPECT_EQ(first + events[2]["data"]["chunkLength"].get<std::uint64_t>(), package.size());
    // Holding back events must not cost any bytes on disk. `at(0)` throws if the folder is empty,
    // which gtest reports as a failure.
    EXPECT_EQ(read(updates_dir() / names_in(updates_dir()).at(0)), package);
}

TEST_F(Updater, ThePlaceholderKeyRefusesToCheckBeforeAnyRequest) {
    app.set_plugin_settings("updater", settings(quill::testing::placeholder_public_file_base64()));
    // Drops requests logged earlier, so the empty list at the end speaks for this check alone.
    NetLab::get().clear_requests();
    auto r = call("check");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("placeholder"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("maker's key"), std::string::npos) << r.error;
    EXPECT_TRUE(NetLab::get().requests().empty());
}

TEST_F(Updater, CheckAnswersNullUnlessTheFeedIsNewer) {
    // The same version, a lower one, a pre-release of the running version, which ranks below it,
    // and a build label, which does not count in the ordering. None is newer than 0.38.91.
    for (std::string version : {"0.38.91", "0.38.90", "0.38.91-rc.1", "0.38.91+build.2"}) {
        publish("pkg", key.sign("pkg", true), version);
        auto r = call("check");
        ASSERT_TRUE(r.ok) << version << ": " << r.error;
        EXPECT_TRUE(r.ok->is_null()) << version;
    }
    // A pre-release of a higher version does count as newer. The signature's comment still names
    // 0.39.0 here, and check accepts that: the comparison with the feed's version shows up when
    // installing.
    publish("pkg", key.sign("pkg", true), "0.39.0-beta.1");
    auto r = call("check");
    ASSERT_TRUE(r.ok && r.ok->is_object()) << r.error;
    EXPECT_EQ((*r.ok)["version"], "0.39.0-beta.1");
    EXPECT_EQ((*r.ok)["currentVersion"], "0.38.91");
    EXPECT_EQ((*r.ok)["body"], "Faster scenes");
    EXPECT_EQ((*r.ok)["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ((*r.ok)["rawJson"]["version"], "0.39.0-beta.1");
    EXPECT_GT((*r.ok)["rid"].get<std::uint32_t>(), 0u);
}

TEST_F(Updater, DownloadReportsProgressInOrderIntoAPrivateFileAndInstallReplacesTheAppImage) {
    const std::string package = quill::testing::pattern_bytes(3 << 20, 7);
    publish(package, key.sign(package, true));
    const auto rid = check_rid();
    auto d = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:3"}});
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_TRUE(channel);
    const auto events = channel->messages();
    // At least Started, one Progress and Finished; how many Progress events there are depends on
    // how the body arrives.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t sum = 0;
    // Skips the first and last event. Writing `i + 1 < size` avoids the unsigned wrap that `size -
    // 1` would have on an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());

    const auto files = names_in(updates_dir());
    ASSERT_EQ(files.size(), 1u);
    // Only the owner may read or write the waiting package, and only the owner may enter its
    // folder.
    EXPECT_EQ(mode_of(updates_dir() / files[0]), 0600u);
    EXPECT_EQ(mode_of(updates_dir()), 0700u);
    EXPECT_EQ(read(updates_dir() / files[0]), package);

    auto i = call("install", {{"rid", rid}});
    ASSERT_TRUE(i.ok) << i.error;
    EXPECT_EQ(read(installed), package);
    // The download had mode 0600, so a plain move would leave an application that cannot be
    // started; the installed file must have 0755.
    EXPECT_EQ(mode_of(installed), 0755u);
    // Comparing the full list also catches a temporary or backup file left beside the AppImage.
    EXPECT_EQ(names_in(installed.parent_path()), std::vector<std::string>{"Quillmark.AppImage"});
    EXPECT_TRUE(names_in(updates_dir()).empty());
    // The first install used up the downloaded package, so the same id needs a new download before
    // it can install again.
    auto again = call("install", {{"rid", rid}});
    EXPECT_NE(again.error.find("not been downloaded"), std::string::npos) << again.error;
}

TEST_F(Updater, DownloadAndInstallInLegacyForm) {
    const std::string package = quill::testing::pattern_bytes(100'000, 8);
    // Two differences from the other tests: the signature covers the package bytes themselves
    // instead of their hash, and the signature file is wrapped in base64 once more before it goes
    // into the feed.
    publish(package, quill::encode_base64(key.sign(package, false)));
    auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read(installed), package);
    EXPECT_EQ(channel->messages().back()["event"], "Finished");
}

// Nothing is installed unless it verifies: the AppImage stays byte-identical,
// the package is removed, nothing is left beside the AppImage.
TEST_F(Updater, APackageThatDoesNotVerifyInstallsNothing) {
    const std::string package = quill::testing::pattern_bytes(500'000, 9);
    const TestKey other = TestKey::generate();
    std::string flipped = package;
    // Changes one bit in the middle and keeps the length, so a size comparison could not notice
    // it.
    flipped[250'000] ^= 0x40;
    // `served` is what the server delivers and `signature` what the feed carries. In the last case
    // the package and its own signature still match; only the comment is altered after signing, by
    // a text of the same 12 characters, so it is the second signature, over signature and comment,
    // that no longer fits.
    struct Case {
        std::string name, served, signature, error;
    } cases[] = {
        {"another key", package, other.sign(package, true), "another key"},
        {"flipped byte", flipped, key.sign(package, true), "does not verify"},
        {"truncated", package.substr(0, 400'000), key.sign(package, true), "does not verify"},
        {"swapped", quill::testing::pattern_bytes(500'000, 10), key.sign(package, false), "does not verify"},
        {"unsigned", package, "untrusted comment: none\n", "signature is unusable"},
        {"comment changed", package, [&] {
             std::string s = key.sign(package, true, "timestamp:1 file:package version:0.39.0");
             s.replace(s.find("file:package"), 12, "file:pockage");
             return s;
         }(), "trusted comment"},
    };
    for (const Case& c : cases) {
        publish(c.served, c.signature);
        // Each case checks again after publishing, so the id belongs to this case's feed and
        // signature.
        auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:2"}});
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
        EXPECT_NE(r.error.find("nothing was installed"), std::string::npos) << c.name << ": " << r.error;
        EXPECT_EQ(read(installed), "old application bytes") << c.name;
        EXPECT_EQ(names_in(installed.parent_path()), std::vector<std::string>{"Quillmark.AppImage"}) << c.name;
        EXPECT_TRUE(names_in(updates_dir()).empty()) << c.name;
    }
}

// The feed is not signed; the signed comment is. A package installs only
// when its signature names its file and the feed's version: an older signed
// release under a newer label, or a signature made for another file, leaves
// everything as it was.
TEST_F(Updater, ASignatureInstallsOnlyTheReleaseItNames) {
    const std::string package = quill::testing::pattern_bytes(200'000, 12);
    // Unlike the cases above, every signature here is valid for the package and the configured
    // key. Only the signed comment disagrees with the feed or is incomplete, so the refusal must
    // come from comparing the two.
    struct Case {
        std::string name, feed_version, comment, error;
    } cases[] = {
        {"older release, newer label", "0.40.0", "timestamp:1 file:package.AppImage version:0.38.0",
         "is for version 0.38.0, not 0.40.0"},
        {"older than this one", "0.40.0", "file:package.AppImage version:0.38.91", "is for version 0.38.91"},
        {"another file", "0.40.0", "file:Quillmark_0.40.0_aarch64.AppImage version:0.40.0",
         "is for the file Quillmark_0.40.0_aarch64.AppImage, not package.AppImage"},
        {"no version", "0.40.0", "timestamp:1\tfile:package.AppImage\thashed", "names no version"},
        {"no file", "0.40.0", "version:0.40.0", "names no file"},
        {"two versions", "0.40.0", "file:package.AppImage version:0.40.0 version:0.38.0", "more than one version"},
        {"pre-release of it", "0.40.0", "file:package.AppImage version:0.40.0-rc.1", "is for version 0.40.0-rc.1"},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure below, including one inside check_rid().
        SCOPED_TRACE(c.name);
        publish(package, key.sign(package, true, c.comment), c.feed_version);
        auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:6"}});
        ASSERT_FALSE(r.ok);
        // Three parts of one message are tested: the general refusal, this case's reason, and the
        // assurance that nothing changed.
        EXPECT_NE(r.error.find("does not name this release"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("nothing was installed"), std::string::npos) << r.error;
        EXPECT_EQ(read(installed), "old application bytes");
        EXPECT_EQ(names_in(installed.parent_path()), std::vector<std::string>{"Quillmark.AppImage"});
        EXPECT_TRUE(names_in(updates_dir()).empty());
    }
    // The same package signed for what the feed says installs; a leading
    // "v" and tabs between the items are the feed's and minisign's forms.
    publish(package, key.sign(package, true, "timestamp:1\tfile:package.AppImage\tversion:v0.40.0"), "0.40.0");
    // The counterpart to the loop: an updater that refused everything would pass all the cases
    // above and fail here.
    auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:6"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read(installed), package);
}

// Keys and signatures made by the minisign program itself, with the trusted
// comment a release is signed with.
TEST_F(Updater, AReleaseSignedWithTheMinisignProgram) {
    const fs::path dir = folder.path() / "release";
    fs::create_directories(dir);
    // Returns 0 only if the shell ran the command and it succeeded, so a machine without the
    // minisign program fails at the first assertion.
    auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    // `-W` makes a key without a password; otherwise the program would wait for one to be typed.
    ASSERT_EQ(run("minisign -G -W -f -p '" + (dir / "key.pub").string() + "' -s '" + (dir / "key.sec").string() + "'"),
              0);
    // Replaces the fixture's generated key, since the signatures below come from the program's own
    // key.
    app.set_plugin_settings("updater", settings(quill::encode_base64(read(dir / "key.pub"))));
    const std::string package = quill::testing::pattern_bytes(300'000, 13);
    write(dir / "package.AppImage", package);
    // Signs the same package with a different version in the trusted comment. Each call overwrites
    // package.minisig, so the text is read back at once.
    auto sign = [&](const std::string& version) {
        EXPECT_EQ(run("minisign -S -s '" + (dir / "key.sec").string() + "' -m '" + (dir / "package.AppImage").string() +
                      "' -x '" + (dir / "package.minisig").string() + "' -t 'file:package.AppImage version:" + version +
                      "'"),
                  0);
        return read(dir / "package.minisig");
    };

    // A genuine signature for 0.38.0 under a feed that says 0.40.0: the signature itself verifies,
    // and the version in it decides.
    publish(package, sign("0.38.0"), "0.40.0");
    auto old = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_FALSE(old.ok);
    EXPECT_NE(old.error.find("is for version 0.38.0, not 0.40.0"), std::string::npos) << old.error;
    EXPECT_EQ(read(installed), "old application bytes");

    publish(package, sign("0.40.0"), "0.40.0");
    auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read(installed), package);
}

TEST_F(Updater, AnInstallationThatIsNoAppImageCannotUpdateItself) {
    const std::string package = "new bytes";
    publish(package, key.sign(package, true));
    ::unsetenv("APPIMAGE");
    // The check inside this call still succeeds without APPIMAGE; it is the installation that
    // needs the path.
    auto r = call("download_and_install", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:2"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, k_cannot_update_itself);
    EXPECT_EQ(read(installed), "old application bytes");
    EXPECT_TRUE(names_in(updates_dir()).empty());
}

TEST_F(Updater, FeedsAndPackagesAreHeldToHttps) {
    const std::string package = "pkg";
    publish(package, key.sign(package, true));
    // The first endpoint is refused for its own scheme. The next two begin with https and are
    // refused for where the redirect leads, and the last one is an https answer with an error
    // status.
    struct Case {
        std::string endpoint, error;
    } feeds[] = {
        {"http://site.test/f/latest.json", "must be an https URL"},
        {"https://site.test/goto?to=http://site.test/f/latest.json", "not https"},
        {"https://site.test/goto?to=file:///etc/passwd", "not https"},
        {"https://site.test/f/latest.json?status=404", "status 404"},
    };
    for (const Case& c : feeds) {
        app.set_plugin_settings("updater", settings(key.public_file_base64(), c.endpoint));
        auto r = call("check");
        ASSERT_FALSE(r.ok) << c.endpoint;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.endpoint << ": " << r.error;
    }
    // A redirect to https is followed.
    app.set_plugin_settings("updater",
                            settings(key.public_file_base64(), "https://site.test/goto?to=https://site.test/f/latest.json"));
    EXPECT_GT(check_rid(), 0u);

    app.set_plugin_settings("updater", settings(key.public_file_base64()));
    // The package URL itself is https, so check hands out an id; the redirect to http comes to
    // light when the download follows it.
    publish(package, key.sign(package, true), "0.39.0", "https://site.test/goto?to=http://site.test/f/package.AppImage");
    auto r = call("download", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:4"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not https"), std::string::npos) << r.error;
    EXPECT_TRUE(names_in(updates_dir()).empty());
    publish(package, key.sign(package, true), "0.39.0", "http://site.test/f/package.AppImage");
    // With a plain http package URL the refusal comes already from check, so no id is given out.
    auto plain = call("check");
    ASSERT_FALSE(plain.ok);
    EXPECT_NE(plain.error.find("must be an https URL"), std::string::npos) << plain.error;
}

TEST_F(Updater, ABrokenDownloadLeavesNoFile) {
    const std::string package = quill::testing::pattern_bytes(2 << 20, 11);
    // The announced length is 10 bytes more than the 2,097,152 that exist, so the body ends early
    // and the partial file must be removed.
    publish(package, key.sign(package, true), "0.39.0", "https://site.test/f/package.AppImage?announce=" +
                                                            std::to_string(package.size() + 10));
    auto r = call("download", {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:5"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(names_in(updates_dir()).empty());
    // An id that no check handed out gets its own error, compared here as a whole string with the
    // number in it.
    auto unknown = call("download", {{"rid", 999}, {"onEvent", "__CHANNEL__:5"}});
    EXPECT_EQ(unknown.error, "resource id 999 is invalid");
}

}  // namespace
}  // namespace shell::plugins
