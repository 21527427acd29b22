// Media files through the asset scope and the Folder Sync folder check, on
// real trees with settings stores from fixture files.
#include "folder_sync_migrate/sync_settings.hpp"
#include "media_access/media_access.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "media_access/media_access_commands.hpp"
#include "scoped_app.hpp"

namespace quill::media_access {
namespace {
namespace fs = std::filesystem;
using testing::ScopedApp;
using testing::slurp;
using testing::TempHome;

// Fixture that gives a test its own temporary home and app. A test writes a settings store, grants
// folders through app.scope() where it needs to, and then compares the outcome text of allow().
class Media : public ::testing::Test {
protected:
    Media() : app(t.root() / "app") {}

    // Copies a fixture settings store into the data folder, {ROOT} replaced.
    void settings_from(const char* fixture) {
        std::string text = slurp(fs::path(QUILL_MEDIA_FIXTURES) / fixture);
        // The search restarts at the front after a replacement, and 6 is the length of "{ROOT}".
        // The loop ends because the home path that goes in does not contain the marker itself.
        for (auto p = text.find("{ROOT}"); p != std::string::npos; p = text.find("{ROOT}"))
            text.replace(p, 6, t.home().string());
        TempHome::write(app.dirs().data / "quillmark-settings.bin", text);
    }
    void settings(const json::Json& j) { TempHome::write(app.dirs().data / "quillmark-settings.bin", j.dump()); }
    // Flattens the result to one string, so a success ("ok") and a refusal (its message) are
    // checked by the same kind of comparison.
    std::string allow(const fs::path& p) {
        auto r = allow_media_file(app, p.string());
        return r ? "ok" : r.error();
    }

    // Must stay declared before app: members are built in declaration order, and the constructor
    // takes app's folder from t.root().
    TempHome t;
    ScopedApp app;
};

TEST_F(Media, RootsComeFromTheSettingsStoreInOrder) {
    settings_from("settings-roots.bin");
    const auto H = t.home().string();
    // The comparison covers order as well as content, and order matters because the roots are
    // tried in turn and the last one decides the message.
    EXPECT_EQ(folder_sync_migrate::folder_sync_roots(app), (std::vector<std::string>{H + "/Sync", H + "/First", H + "/Second"}));
}

TEST_F(Media, WithoutFolderSyncSettingsNothingIsAllowed) {
    EXPECT_EQ(allow(t.home() / "a.png"), "Folder Sync is not set up");  // no store at all
    settings_from("settings-no-sync.bin");
    EXPECT_EQ(allow(t.home() / "a.png"), "Folder Sync is not set up");
    settings_from("settings-empty-main.bin");  // an empty main path still counts as a root
    EXPECT_EQ(folder_sync_migrate::folder_sync_roots(app), std::vector<std::string>{""});
    // The message moves from "not set up" to "not chosen", so the empty root was kept and went on
    // to the grant check instead of being dropped.
    EXPECT_EQ(allow(t.home() / "a.png"), "that folder was not chosen in this app; choose it again");
}

TEST_F(Media, AnUnreadableStoreIsReported) {
    settings_from("settings-truncated.bin");
    auto r = folder_sync_migrate::folder_sync_roots(app);
    // Stops the test here if the store was read after all, since r.error() below needs a failed
    // result.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("settings unavailable: failed to deserialize store: ")) << r.error();
    settings_from("settings-array.bin");
    EXPECT_EQ(folder_sync_migrate::folder_sync_roots(app).error(),
              "settings unavailable: failed to deserialize store: invalid type: sequence, expected a map");
}

TEST_F(Media, ChecksEachRuleOfAMediaFile) {
    const auto root = t.home() / "Sync";
    const auto media = root / "p1" / "media";
    // The upper-case extension is deliberate: this file is accepted below, so the extension check
    // ignores case.
    TempHome::write(media / "CLIP.MP4");
    TempHome::write(media / "notes.txt");
    // A name that is just a dot and letters has no extension in std::filesystem terms, so this
    // counts as a file without a media type.
    TempHome::write(media / ".mp4");
    TempHome::write(media / "sub" / "deep.png");
    // Differs from the accepted folder by its capital M alone; the refusal below shows that folder
    // names are matched with case.
    TempHome::write(root / "p1" / "Media" / "x.png");
    TempHome::write(t.home() / "Outside" / "media" / "leak.png");
    // The link sits in a proper media folder under a media name, so its target outside the root is
    // the one thing that can refuse it.
    fs::create_symlink(t.home() / "Outside" / "media" / "leak.png", media / "leak.png");
    fs::create_directories(media / "folder.png");
    settings({{"filesDestinationPath", {{"path", root.string()}}}});

    // Being named in the settings is not enough. This check has to run before the grant on the
    // next line, which would make the file acceptable.
    EXPECT_EQ(allow(media / "CLIP.MP4"), "that folder was not chosen in this app; choose it again");
    app.scope().allow_directory(root, true);

    EXPECT_EQ(allow(media / "CLIP.MP4"), "ok");
    EXPECT_TRUE(app.assets().is_allowed(media / "CLIP.MP4"));
    // Allowing CLIP.MP4 opened that one file in the asset scope and not its folder, so its
    // neighbour stays closed.
    EXPECT_FALSE(app.assets().is_allowed(media / "notes.txt"));
    EXPECT_EQ(allow(media / "notes.txt"), "not a media file");
    EXPECT_EQ(allow(media / ".mp4"), "not a media file");
    EXPECT_EQ(allow(media / "sub" / "deep.png"), "not in a media folder");
    EXPECT_EQ(allow(root / "p1" / "Media" / "x.png"), "not in a media folder");
    EXPECT_EQ(allow(media / "leak.png"), "file is outside the sync folder");
    EXPECT_EQ(allow(media / "folder.png"), "not a file");
    EXPECT_EQ(allow(media / "gone.png"), "media file unavailable: No such file or directory (os error 2)");
    // From Sync/p1/media the three parent steps lead back to the home folder, so the path starts
    // with the root as text but resolves to Outside/media. The folder name and extension are both
    // fine, which leaves containment as the reason.
    EXPECT_EQ(allow(media / ".." / ".." / ".." / "Outside" / "media" / "leak.png"), "file is outside the sync folder");
}

TEST_F(Media, AFileDirectlyInARootPassesOnlyWhenTheRootIsAMediaFolder) {
    // The root's own last part, "assets", is what qualifies here: the file's parent folder is the
    // root itself.
    const auto root = t.home() / "Sync" / "assets";
    TempHome::write(root / "poster.webp");
    settings({{"filesDestinationPath", {{"path", root.string()}}}});
    app.scope().allow_directory(root, true);
    EXPECT_EQ(allow(root / "poster.webp"), "ok");
}

TEST_F(Media, TheLastRootTriedGivesTheMessage) {
    const auto first = t.home() / "First", second = t.home() / "Second";
    // Inside the first root this file would fail as "not a media file". The second root is tried
    // after it and finds the file outside, and that later message is the one returned.
    TempHome::write(first / "media" / "script.txt");
    fs::create_directories(second);
    settings({{"filesDestinationPathByProject", {{"a", {{"path", first.string()}}}, {"b", {{"path", second.string()}}}}}});
    app.scope().allow_directory(first, true);
    app.scope().allow_directory(second, true);
    EXPECT_EQ(allow(first / "media" / "script.txt"), "file is outside the sync folder");
}

TEST_F(Media, AGrantedRootThatIsGoneIsUnavailable) {
    // The folder is granted and configured but not created, so the failure names the sync folder
    // and not the media file.
    const auto root = t.home() / "Unplugged";
    settings({{"filesDestinationPath", {{"path", root.string()}}}});
    app.scope().allow_directory(root, true);
    EXPECT_EQ(allow(root / "media" / "a.png"), "sync folder unavailable: No such file or directory (os error 2)");
}

TEST_F(Media, TheBackEndSeesStoreValuesThePageHasNotSavedYet) {
    const auto root = t.home() / "Live";
    TempHome::write(root / "media" / "a.png");
    app.scope().allow_directory(root, true);
    const shell::GrantedScopes none;
    const shell::plugins::Headers headers;
    // Sends a store command the way the page would. Both layers of the result are tested before
    // they are unwrapped into the JSON reply.
    auto call = [&](std::string_view cmd, json::Json args) {
        const IpcPayload payload{std::move(args)};
        auto r = app.store_plugin().call({cmd, payload, headers, app, none});
        EXPECT_TRUE(r && *r) << cmd;
        return std::get<json::Json>(**r);
    };
    // With autoSave off, the later set changes the loaded store in memory without writing it. The
    // returned rid identifies that store, so load has to come first.
    const auto rid = call("load", {{"path", "quillmark-settings.bin"}, {"options", {{"autoSave", false}}}});
    call("set", {{"rid", rid}, {"key", "filesDestinationPath"}, {"value", {{"path", root.string()}}}});
    // Proves there is no file to read, so the "ok" below can come from nothing but the values held
    // in memory.
    EXPECT_FALSE(fs::exists(app.dirs().data / "quillmark-settings.bin"));
    EXPECT_EQ(allow(root / "media" / "a.png"), "ok");
}

TEST_F(Media, FolderSyncGrantedRefusesOffLimitsAndUngrantedFolders) {
    const auto H = t.home();
    for (const auto& d : {H / "Scripts", H / ".config" / "x", H / ".local" / "y", H / ".ssh" / "z"})
        fs::create_directories(d);
    // The refused folders are granted explicitly, so a false in the table comes from the
    // off-limits rule and not from a missing grant.
    app.scope().allow_directory(H, true);
    app.scope().allow_directory(H / ".config" / "x", true);
    app.scope().allow_directory(H / ".local" / "y", true);
    app.scope().allow_directory(H / ".ssh" / "z", true);
    app.scope().allow_directory("/", true);
    fs::create_directories(t.root() / "elsewhere");
    fs::create_symlink(H / ".ssh" / "z", H / "Scripts" / "sneaky");
    const std::pair<fs::path, bool> rows[] = {
        {H, false},
        {t.root(), false},
        {"/", false},
        {H / ".config" / "x", false},
        {H / ".local" / "y", false},
        {H / ".ssh" / "z", false},
        {H / "Scripts" / "sneaky", false},  // its canonical form is inside .ssh
        {H / "Scripts", true},
    };
    for (const auto& [p, expected] : rows) EXPECT_EQ(folder_sync_granted(app, p.string()), expected) << p;

    // A second app on the same folder starts without the grants made above, so the path that just
    // passed is refused.
    ScopedApp fresh(t.root() / "app");
    EXPECT_FALSE(folder_sync_granted(fresh, (H / "Scripts").string()));  // never granted
}

TEST_F(Media, CommandBodiesDecodeTheirPath) {
    testing::CommandHarness harness(app);
    // The wrong type is caught while the arguments are decoded, before settings or grants come
    // into play.
    auto bad = harness.call("allow_media_file", {{"path", 5}});
    auto r = commands::allow_media_file(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `path` for command `allow_media_file`: invalid type: integer `5`, expected a string");

    // A well-formed path gets past decoding and reaches the settings check. This must run before
    // the store is written below, or the message would differ.
    auto none = harness.call("allow_media_file", {{"path", "/x.png"}});
    EXPECT_EQ(commands::allow_media_file(none).error(), "Folder Sync is not set up");

    const auto root = t.home() / "Sync";
    TempHome::write(root / "media" / "a.png");
    settings({{"filesDestinationPath", {{"path", root.string()}}}});
    app.scope().allow_directory(root, true);
    auto ok = harness.call("allow_media_file", {{"path", (root / "media" / "a.png").string()}});
    auto reply = commands::allow_media_file(ok);
    ASSERT_TRUE(reply);
    // Success carries no data: the reply is JSON null.
    EXPECT_EQ(std::get<json::Json>(reply->value), nullptr);

    auto granted = harness.call("folder_sync_granted", {{"path", root.string()}});
    auto g = commands::folder_sync_granted(granted);
    ASSERT_TRUE(g);
    EXPECT_EQ(std::get<json::Json>(g->value), true);
    // An absent key gives a different message from a value of the wrong type, so both are pinned.
    auto missing = harness.call("folder_sync_granted", json::Json::object());
    EXPECT_EQ(commands::folder_sync_granted(missing).error(),
              "invalid args `path` for command `folder_sync_granted`: command folder_sync_granted missing required key path");
}

}  // namespace
}  // namespace quill::media_access
