// Plugin commands behind the permission check: the review and attribution
// plugins, the store plugin and the fs plugin, on real files.
#include <gtest/gtest.h>

#include "attribution/attribution_plugin.hpp"
#include "file_scope/private_names.hpp"
#include "review/review_plugin.hpp"
#include "scoped_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/app_plugin.hpp"
#include "shell/plugins/dialog_plugin.hpp"
#include "shell/plugins/event_plugin.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "shell/plugins/resources_plugin.hpp"
#include "shell/plugins/store.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::ScopedApp;
using quill::testing::slurp;
using quill::testing::TempHome;

// One page of the application calling plugin commands through the check.
class Page : public ::testing::Test {
protected:
    // The members are built in the order they are declared, not in the order written here. `t`
    // comes before `app`, which lives in its folder, and `resources` comes before the plugins that
    // are handed it. Moving one of those declarations would pass an object that is not built yet.
    Page() : app(t.root() / "app"), store(resources, app.dirs().data, quill::file_scope::store_reserved_names()), fs_plugin(resources) {}

    // "ok:<json>", "bytes:<text>", "error:<message>" or "none" (handed back).
    std::string call(std::string key, Json args = Json::object(), std::string window = "main", Headers headers = {},
                     std::optional<quill::Bytes> body = std::nullopt) {
        // As text, the way the page sends it (non-negative numbers are unsigned then).
        const quill::IpcPayload payload = body ? quill::IpcPayload{*body} : quill::IpcPayload{Json::parse(args.dump())};
        // A granted command whose plugin is not in this list comes back as "none", so a plugin
        // added to the fixture has to be added here as well.
        PluginCommands* const all[] = {&app_plugin, &event, &resources_plugin, &review, &attribution,
                                       &store,       &fs_plugin, &dialog, &path};
        // The window label goes into the permission request, so passing "splashscreen" to `call`
        // is enough to test a window with fewer grants. The reply has layers: an empty optional
        // when no plugin took the command, else an error, else JSON or bytes. They have to be
        // unwrapped in that order, since looking inside an empty optional is undefined.
        auto r = route_plugin_call(acl, all, RoutedCall{AclRequest{key, window, window, true}, payload, headers, app});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        if (auto* j = std::get_if<Json>(&**r)) return "ok:" + j->dump();
        const auto& b = std::get<quill::Bytes>(**r);
        return "bytes:" + std::string(b.begin(), b.end());
    }
    // Skips the three characters of "ok:", so "ok:7" gives 7. An "error:" reply leaves no digits
    // at the front and `std::stoul` throws, which is why the tests assert the "ok:" prefix before
    // they call this.
    std::uint32_t rid_of(const std::string& reply) { return static_cast<std::uint32_t>(std::stoul(reply.substr(3))); }

    TempHome t;
    ScopedApp app;
    acl::TableAcl acl;
    // One table shared by the store, fs and resources plugins. An id given out by one of them can
    // therefore be closed by another, or by the test directly, and is then invalid everywhere.
    ResourceTable resources;
    quill::app_plugins::ReviewPlugin review;
    quill::app_plugins::AttributionPlugin attribution;
    StorePlugin store;
    FsPlugin fs_plugin;
    DialogPlugin dialog;
    PathPlugin path;
    // The app plugin's answers are compared with these values further down, including the empty
    // last one, so a change here needs the same change there.
    AppPlugin app_plugin{AppInfo{"Quillmark", "0.38.91", "com.quillmark.screenapp", "0.4.0", std::nullopt}};
    EventPlugin event;
    ResourcesPlugin resources_plugin{resources};
};

// A command that acts on a window takes the one its optional argument
// names, else the window of the page that called it.
TEST_F(Page, AWindowArgumentDefaultsToTheCallingWindow) {
    // The call is built by hand, without the router or the permission check. "editor" is the
    // calling window, chosen to differ from the "main" that the argument names below.
    const Headers headers;
    const GrantedScopes scopes;
    auto window = [&](Json args) {
        const quill::IpcPayload payload{std::move(args)};
        const PluginCall c{"popup", payload, headers, app, scopes, "editor"};
        return c.window_arg("window");
    };
    EXPECT_EQ(window(Json::object()).value(), "editor");
    // An explicit null counts as an argument left out, so it also falls back to the caller.
    EXPECT_EQ(window(Json{{"window", nullptr}}).value(), "editor");
    EXPECT_EQ(window(Json{{"window", "main"}}).value(), "main");
    // A value of the wrong type is an error and does not fall back to the calling window;
    // otherwise a mistaken call would quietly act on the wrong window. The message has to name
    // both the command and the argument.
    auto wrong = window(Json{{"window", 7}});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("popup"), std::string::npos) << wrong.error();
    EXPECT_NE(wrong.error().find("window"), std::string::npos) << wrong.error();
}

TEST_F(Page, ReviewAndAttributionAnswerTheirFixedResults) {
    EXPECT_EQ(call("plugin:review|request_review"), R"(ok:{"requested":false,"reason":"unsupported"})");
    // Asked twice, because the first answer must not change the second: no token or referrer is
    // remembered between calls.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("plugin:attribution|get_apple_attribution_token"),
                  "error:get_apple_attribution_token is only available on iOS");
        EXPECT_EQ(call("plugin:attribution|get_install_referrer"),
                  "error:get_install_referrer is only available on Android");
    }
    // This also depends on the fixture: building the store plugin over the data folder must not
    // create that folder.
    EXPECT_FALSE(fs::exists(app.dirs().data));  // nothing left behind
    // An empty reason leaves its key out of the JSON instead of writing null. The refused request
    // above carries the key because it has a reason.
    EXPECT_EQ(quill::json::encode(quill::app_plugins::ReviewResult{true, std::nullopt}).dump(), R"({"requested":true})");
}

TEST_F(Page, TheCheckComesBeforeThePlugin) {
    // A command neither plugin has is refused by the check, never handed to the plugin.
    EXPECT_EQ(call("plugin:review|request_rating"), "error:Command plugin:review|request_rating not allowed by ACL");
    EXPECT_EQ(call("plugin:attribution|nope"), "error:Command plugin:attribution|nope not allowed by ACL");
    // The same command succeeds from "main", so the grant depends on the window as well as on the
    // command.
    EXPECT_EQ(call("plugin:review|request_review", {}, "splashscreen"),
              "error:Command plugin:review|request_review not allowed by ACL");
    // Had the check let it through, the plugin would hand it back to the shell.
    const quill::IpcPayload payload{Json::object()};
    // No scopes are granted, because the command name alone should decide the result here.
    const GrantedScopes none;
    const Headers headers;
    EXPECT_FALSE(review.call({"request_rating", payload, headers, app, none}));
    // Only the capital G differs from the real command, so names are matched by case. Handing back
    // is an empty result, which is different from the error that the correctly spelled command
    // gives.
    EXPECT_FALSE(attribution.call({"Get_install_referrer", payload, headers, app, none}));
    // A granted plugin that is not registered here: handed back.
    EXPECT_EQ(call("plugin:notification|notify"), "none");
}

TEST_F(Page, StoreKeepsValuesAndSavesThemWhole) {
    const auto rid = call("plugin:store|load", {{"path", "prefs.json"}});
    ASSERT_TRUE(rid.starts_with("ok:")) << rid;
    const auto r = rid_of(rid);
    // Asking for a store that is already open returns the id it has, so both callers work on the
    // same values.
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "prefs.json"}}), rid);
    // "b" is set before "a" on purpose: the keys and entries must come back in the order they were
    // added, and a sorted reply would fail below.
    EXPECT_EQ(call("plugin:store|set", {{"rid", r}, {"key", "b"}, {"value", {1, 2}}}), "ok:null");
    EXPECT_EQ(call("plugin:store|set", {{"rid", r}, {"key", "a"}, {"value", "x"}}), "ok:null");
    // The second element tells whether the key exists. Without it, a stored null could not be told
    // from an absent key, which answers `[null,false]`.
    EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "a"}}), R"(ok:["x",true])");
    EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "zz"}}), "ok:[null,false]");
    EXPECT_EQ(call("plugin:store|keys", {{"rid", r}}), R"(ok:["b","a"])");
    EXPECT_EQ(call("plugin:store|entries", {{"rid", r}}), R"(ok:[["b",[1,2]],["a","x"]])");
    EXPECT_EQ(call("plugin:store|length", {{"rid", r}}), "ok:2");
    // No save command was sent, yet the file already holds both values.
    EXPECT_EQ(*read_store_file(app.dirs().data / "prefs.json"), (Json{{"b", {1, 2}}, {"a", "x"}}));
    // True means that the key was there to delete.
    EXPECT_EQ(call("plugin:store|delete", {{"rid", r}, {"key", "b"}}), "ok:true");
    EXPECT_EQ(call("plugin:store|has", {{"rid", r}, {"key", "b"}}), "ok:false");
    // Another store plugin over the same folder reads the saved file.
    EXPECT_EQ(app.store_value("prefs.json", "a").value(), Json("x"));
    // The outer `value()` says the file could be read, and the empty optional inside says the key
    // is not in it. The deletion has therefore reached the disk too, again without a save command.
    EXPECT_EQ(app.store_value("prefs.json", "b").value(), std::nullopt);

    // Closing the id also unloads the store. Calls with the old id then fail, while `get_store`
    // answers null because no store is open under that path.
    EXPECT_TRUE(resources.close(r));
    EXPECT_EQ(call("plugin:store|get", {{"rid", r}, {"key", "a"}}), "error:resource id " + std::to_string(r) + " is invalid");
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "prefs.json"}}), "ok:null");
}

TEST_F(Page, StoreNamesStayInsideTheDataFolderAndOffTheAppsFiles) {
    // The names cover climbing out of the folder, an absolute path, files and subfolders the
    // application keeps for itself, and an empty name. "a/../b.json" is refused although it would
    // resolve to "b.json" inside the folder: a `..` is not accepted even when it leads back.
    for (const char* name : {"../escape.json", "/etc/passwd", ".persisted-scope", "session-grants.json",
                             "quillmark-secret.json", "quillmark-vault.hold", "folder-sync-migrations/p.json",
                             "local-models/x.json", "a/../b.json", ""})
        EXPECT_EQ(call("plugin:store|load", {{"path", name}}), std::string("error:store path not allowed: ") + name);
    // The JSON is cut off in the middle. Loading has to fail instead of starting with an empty
    // store, because the next `set` would then write over a file that might still be repaired by
    // hand.
    TempHome::write(app.dirs().data / "broken.json", "{\"a\": ");
    EXPECT_TRUE(call("plugin:store|load", {{"path", "broken.json"}}).starts_with("error:failed to deserialize store: "));
    EXPECT_EQ(slurp(app.dirs().data / "broken.json"), "{\"a\": ");  // left as it was
}

// ----- fs --------------------------------------------------------------------------

TEST_F(Page, FsReadsInsideAGrantAndRefusesOutside) {
    const auto project = t.home() / "Scripts";
    TempHome::write(project / "pilot.fountain", "INT. KITCHEN - NIGHT");
    TempHome::write(t.home() / "Private" / "diary.txt", "secret");
    fs::create_symlink(t.home() / "Private" / "diary.txt", project / "diary");
    // The grant covers the folder that holds the link "diary", but not the file the link points
    // to. That difference is what the refusals below rest on.
    app.scope().allow_directory(project, true);

    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (project / "pilot.fountain").string()}}), "bytes:INT. KITCHEN - NIGHT");
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", (project / "pilot.fountain").string()}}),
              "bytes:INT. KITCHEN - NIGHT");
    const auto diary = (t.home() / "Private" / "diary.txt").string();
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", diary}}), "error:forbidden path: " + diary);
    // The link's own path lies inside the grant, so the check has to follow it to its target. The
    // message still names the path the page asked for and does not reveal where the link leads.
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (project / "diary").string()}}),
              "error:forbidden path: " + (project / "diary").string());
    // Joining with `/` does not simplify the path, so the `..` really reaches the plugin. A plain
    // comparison of the beginning of the path would find the granted folder and let it through.
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (project / ".." / "Private" / "diary.txt").string()}}),
              "error:forbidden path: " + (project / ".." / "Private" / "diary.txt").string());
    // The permission check decides on the command alone, so neither path needs to exist.
    EXPECT_EQ(call("plugin:fs|copy_file", {{"fromPath", "/a"}, {"toPath", "/b"}}),
              "error:Command plugin:fs|copy_file not allowed by ACL");
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (project / "pilot.fountain").string()}}, "splashscreen"),
              "error:Command plugin:fs|read_file not allowed by ACL");
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", 7}}),
              "error:invalid args `path` for command `read_file`: invalid type: integer `7`, expected a string");
}

TEST_F(Page, FsHonoursTheConfiguredListsAndBaseFolders) {
    const auto& d = app.dirs();
    TempHome::write(d.data / "fonts" / "Courier.ttf", "font");
    TempHome::write(d.config / "mcp.json", "{}");
    // The whole config folder is granted at run time, yet "mcp.json" stays forbidden below: the
    // configured deny list wins over a grant. The font needs no such grant, because the configured
    // lists already allow it.
    app.scope().allow_directory(d.config, true);
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", "fonts/Courier.ttf"}, {"options", {{"baseDir", "AppData"}}}}),
              "bytes:font");
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (d.config / "mcp.json").string()}}),
              "error:forbidden path: " + (d.config / "mcp.json").string());
    // Refused instead of answering true, so the page does not even learn that the file is there.
    // With a base folder, the message names the full path that was built from it.
    EXPECT_EQ(call("plugin:fs|exists", {{"path", "mcp.json"}, {"options", {{"baseDir", "AppConfig"}}}}),
              "error:forbidden path: " + (d.config / "mcp.json").string());
    // An unknown folder name is an error; the path is not tried against some other folder.
    EXPECT_EQ(call("plugin:fs|exists", {{"path", "x"}, {"options", {{"baseDir", "Nowhere"}}}}),
              "error:unknown base directory: Nowhere");
}

TEST_F(Page, FsWritesFilesAndHandles) {
    const auto project = t.home() / "Scripts";
    fs::create_directories(project);
    // With `true` the grant reaches below the folder itself, which the work in "act1/scenes"
    // further down needs.
    app.scope().allow_directory(project, true);
    const auto file = project / "draft.fountain";

    // A raw body with the path in a header.
    EXPECT_EQ(call("plugin:fs|write_file", {}, "main", {{"path", (project / "draft%20one.txt").string()}},
                   quill::Bytes{'h', 'i'}),
              "ok:null");
    // The header value is percent-encoded, so "draft%20one.txt" has to become "draft one.txt"
    // before it is checked and written.
    EXPECT_EQ(slurp(project / "draft one.txt"), "hi");
    // The bytes can also come as JSON numbers: 65 and 66 write "AB", then 67 with `append` adds
    // "C" and keeps what was there.
    EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file.string()}, {"data", {65u, 66u}}}), "ok:null");
    EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", file.string()}, {"data", {67u}}, {"options", {{"append", true}}}}),
              "ok:null");
    EXPECT_EQ(slurp(file), "ABC");

    const auto rid = call("plugin:fs|open", {{"path", file.string()}, {"options", {{"read", true}, {"write", true}}}});
    ASSERT_TRUE(rid.starts_with("ok:")) << rid;
    const auto r = rid_of(rid);
    // The handle keeps one position for reading and writing, so the order of these calls matters.
    // Seeking to 1 in "ABC" and asking for 10 bytes returns just the two that are left, "BC", and
    // stops at 3. Writing 68 there adds "D", which makes the size 4.
    EXPECT_EQ(call("plugin:fs|seek", {{"rid", r}, {"offset", 1}, {"whence", 0}}), "ok:1");
    EXPECT_EQ(call("plugin:fs|read", {{"rid", r}, {"len", 10}}), "bytes:BC");
    EXPECT_EQ(call("plugin:fs|write", {{"rid", r}, {"data", {68u}}}), "ok:1");
    // Asked before the handle is closed, so the written byte must already count in the size.
    const auto info = call("plugin:fs|fstat", {{"rid", r}});
    EXPECT_NE(info.find(R"("size":4)"), std::string::npos) << info;
    EXPECT_TRUE(resources.close(r));
    EXPECT_EQ(call("plugin:fs|read", {{"rid", r}, {"len", 1}}), "error:resource id " + std::to_string(r) + " is invalid");
    EXPECT_EQ(slurp(file), "ABCD");

    // Neither "act1" nor "scenes" exists yet; `recursive` creates both.
    EXPECT_EQ(call("plugin:fs|mkdir", {{"path", (project / "act1" / "scenes").string()}, {"options", {{"recursive", true}}}}),
              "ok:null");
    EXPECT_EQ(call("plugin:fs|rename", {{"oldPath", file.string()}, {"newPath", (project / "act1" / "d.fountain").string()}}),
              "ok:null");
    const auto listing = call("plugin:fs|read_dir", {{"path", (project / "act1").string()}});
    EXPECT_NE(listing.find(R"("name":"d.fountain")"), std::string::npos) << listing;
    const auto outside = (t.home() / "stolen.fountain").string();
    // The old path is allowed and the new one is not. Both ends of a rename have to be checked, or
    // a file could be moved out of the granted folder.
    EXPECT_EQ(call("plugin:fs|rename", {{"oldPath", (project / "act1" / "d.fountain").string()}, {"newPath", outside}}),
              "error:forbidden path: " + outside);
    // The folder still holds "scenes" and "d.fountain", so removing it needs `recursive`.
    EXPECT_EQ(call("plugin:fs|remove", {{"path", (project / "act1").string()}, {"options", {{"recursive", true}}}}),
              "ok:null");
    EXPECT_FALSE(fs::exists(project / "act1"));
    EXPECT_EQ(call("plugin:fs|write_file", {{"path", outside}, {"data", {1u}}}), "error:forbidden path: " + outside);
    // The refusal has to come before the file is opened for writing, otherwise an empty file would
    // be left outside the grant.
    EXPECT_FALSE(fs::exists(outside));
}

// ----- dialog and path ------------------------------------------------------------

TEST_F(Page, APickExtendsTheScopeAndACancelGrantsNothing) {
    const auto folder = t.home() / "Chosen";
    TempHome::write(folder / "sub" / "deep.txt");
    TempHome::write(folder / "top.txt");
    const auto file = TempHome::write(t.home() / "one.fountain");
    auto& dialogs = app.scripted_dialogs();
    // The scripted answers are used up in the order they are queued: first a cancel, then a file,
    // then a folder. The `open` calls below have to keep that order.
    dialogs.answer_pick(std::nullopt);
    dialogs.answer_pick(std::vector<fs::path>{file});
    dialogs.answer_pick(std::vector<fs::path>{folder});
    // This file is never created. A save dialog usually names a new file, so the grant must work
    // for a path that does not exist yet.
    dialogs.answer_save(t.home() / "export.pdf");

    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Open"}}}}), "ok:null");
    EXPECT_TRUE(app.scope().snapshot().allowed.empty());
    // A single pick comes back as a plain string. With `multiple` the reply is an array, even when
    // it holds just one path.
    EXPECT_EQ(call("plugin:dialog|open"), "ok:" + Json(file.string()).dump());
    EXPECT_TRUE(app.fs_scope().is_allowed(file));
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}}}}),
              "ok:" + Json::array({folder.string()}).dump());
    EXPECT_TRUE(app.fs_scope().is_allowed(folder / "top.txt"));
    // A folder picked without asking for its subfolders grants its direct entries only: "top.txt"
    // is allowed and "sub/deep.txt" is not.
    EXPECT_FALSE(app.fs_scope().is_allowed(folder / "sub" / "deep.txt"));
    // The fs plugin reads the file with no further grant, so the dialog and fs plugins work on the
    // same scope.
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", (folder / "top.txt").string()}}), "bytes:x");
    EXPECT_EQ(call("plugin:dialog|save"), "ok:" + Json((t.home() / "export.pdf").string()).dump());
    EXPECT_TRUE(app.fs_scope().is_allowed(t.home() / "export.pdf"));
    // One title for each of the four dialogs shown; a dialog opened without a title is recorded
    // with an empty one.
    EXPECT_EQ(dialogs.asked_titles(), (std::vector<std::string>{"Open", "", "", ""}));

    dialogs.answer_message(true);
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "Delete?"}, {"kind", "warning"}}), "ok:true");
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"kind", "shout"}}),
              "error:invalid args `kind` for command `message`: unknown kind shout");
}

TEST_F(Page, PathHelpersAndFolders) {
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "fonts"}}),
              "ok:" + Json((app.dirs().data / "fonts").string()).dump());
    // Without a `path` the answer is the folder itself.
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Home"}}), "ok:" + Json(t.home().string()).dump());
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Nowhere"}}), "error:unknown path");
    // `join` appends every part, even one that starts with a slash: "/a", "b/../c" and "/d" give
    // "/a/c/d".
    EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b/../c", "/d"}}}), R"(ok:"/a/c/d")");
    // `resolve` starts again at an absolute part: "x" is dropped at "/a/b", and "../c" then leads
    // to "/a/c".
    EXPECT_EQ(call("plugin:path|resolve", {{"paths", {"x", "/a/b", "../c"}}}), R"(ok:"/a/c")");
    // The `.` and the doubled slash disappear, and "c/.." cancels out, which leaves "/a/b".
    EXPECT_EQ(call("plugin:path|normalize", {{"path", "/a/./b//c/.."}}), R"(ok:"/a/b")");
    EXPECT_EQ(call("plugin:path|dirname", {{"path", "/a/b.txt"}}), R"(ok:"/a")");
    EXPECT_EQ(call("plugin:path|extname", {{"path", "/a/b.tar.gz"}}), R"(ok:"gz")");
    // A name without an extension is an error, not an empty string, so callers have to expect the
    // failure.
    EXPECT_EQ(call("plugin:path|extname", {{"path", "/a/b"}}), "error:Couldn't get the extension of the file");
    EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}), R"(ok:"b")");
    EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "a/b"}}), "ok:false");
}

// ----- built-in: app, event, resources ---------------------------------------------

TEST_F(Page, AppAnswersItsGrantedQueriesAndNamesTheMissingPlatform) {
    const std::pair<std::string, std::string> cases[] = {
        {"plugin:app|name", R"(ok:"Quillmark")"},
        {"plugin:app|version", R"(ok:"0.38.91")"},
        {"plugin:app|identifier", R"(ok:"com.quillmark.screenapp")"},
        {"plugin:app|shell_version", R"(ok:"0.4.0")"},
        {"plugin:app|bundle_type", "ok:null"},
        {"plugin:app|supports_multiple_windows", "ok:true"},
        {"plugin:app|register_listener", "error:register_listener is only available on Android"},
        {"plugin:app|remove_listener", "error:remove_listener is only available on Android"},
        // Not granted: the check refuses them before the plugin.
        {"plugin:app|exit", "error:Command plugin:app|exit not allowed by ACL"},
        {"plugin:app|app_hide", "error:Command plugin:app|app_hide not allowed by ACL"},
    };
    // The two kinds of refusal differ in origin: "only available on Android" comes from the plugin
    // after the check passed, "not allowed by ACL" from the check itself.
    for (const auto& [key, expected] : cases) EXPECT_EQ(call(key), expected) << key;
    EXPECT_EQ(call("plugin:app|name", {}, "splashscreen"), "error:Command plugin:app|name not allowed by ACL");
}

TEST_F(Page, EventsGoToEveryWindowOrOneAndNamesAreChecked) {
    auto& events = app.recorded_events();
    EXPECT_EQ(call("plugin:event|emit", {{"event", "scene-saved"}, {"payload", {{"n", 1}}}}), "ok:null");
    EXPECT_EQ(call("plugin:event|emit", {{"event", "mcp://sessions"}}), "ok:null");
    // Between them, these names use every punctuation mark that the rule allows.
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "a_b:c/d-e"}, {"payload", 2}}), "ok:null");
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "splashscreen"}}},
                                            {"event", "x"}}),
              "ok:null");
    // `taken()` also empties the record, so the later check sees just what was sent after this
    // point.
    const auto sent = events.taken();
    ASSERT_EQ(sent.size(), 4u);
    // `emit` has no target of its own and is recorded with "*", where `emit_to` records a window
    // label.
    EXPECT_EQ(sent[0].target, "*");
    EXPECT_EQ(sent[0].event, "scene-saved");
    EXPECT_EQ(sent[0].payload, Json({{"n", 1}}));
    // An event sent without a payload arrives with null.
    EXPECT_EQ(sent[1].payload, Json(nullptr));
    EXPECT_EQ(sent[2].target, "main");
    EXPECT_EQ(sent[2].payload, Json(2));
    // The target was given as an object, and its label alone ends up in the record. A window can
    // receive an event even if it may not listen through the plugin itself.
    EXPECT_EQ(sent[3].target, "splashscreen");

    const std::string bad = "invalid event name `{}`: use letters, digits, `-`, `/`, `:` and `_` only";
    // Each name breaks the rule in its own way: empty, a space, a letter outside ASCII, a dot, and
    // a newline at the very end, which a careless end-of-text match would let pass.
    for (std::string name : {"", "scene saved", "café", "a.b", "x\n"}) {
        std::string expected = bad;
        // Works on a fresh copy for each name, because the placeholder is gone once it has been
        // replaced.
        expected.replace(expected.find("{}"), 2, name);
        EXPECT_EQ(call("plugin:event|emit", {{"event", name}}), "error:" + expected) << name;
        EXPECT_EQ(call("plugin:event|listen", {{"event", name}}), "error:" + expected) << name;
    }
    // A refused name must not reach any window, not even in part.
    EXPECT_TRUE(events.taken().empty());
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", 7}, {"event", "x"}}),
              "error:invalid args `target` for command `emit_to`: expected a window label or an object with a label");

    // Ids are fresh for every listener; unlisten takes the id back.
    EXPECT_EQ(call("plugin:event|listen", {{"event", "scene-saved"}}), "ok:1");
    // The first id was 1 although five refused `listen` calls came before it, so a bad name uses
    // up no id. A second listener for the same event in the same window still gets an id of its
    // own.
    EXPECT_EQ(call("plugin:event|listen", {{"event", "scene-saved"}}), "ok:2");
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "scene-saved"}, {"eventId", 1}}), "ok:null");
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "scene-saved"}}),
              "error:invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId");
    // Only the main window listens.
    EXPECT_EQ(call("plugin:event|listen", {{"event", "scene-saved"}}, "splashscreen"),
              "error:Command plugin:event|listen not allowed by ACL");
}

TEST_F(Page, ResourcesCloseWhatTheFsPluginOpened) {
    const fs::path file = t.home() / "draft.fountain";
    std::ofstream(file) << "FADE IN:";
    // The grant covers this one file, not the folder around it.
    app.scope().allow_file(file);
    // Opened without options, the file can be read, as the next call shows.
    const std::string opened = call("plugin:fs|open", {{"path", file.string()}});
    ASSERT_TRUE(opened.starts_with("ok:")) << opened;
    const std::uint32_t rid = rid_of(opened);
    EXPECT_EQ(call("plugin:fs|read", {{"rid", rid}, {"len", 4}}), "bytes:FADE");
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), "ok:null");
    const std::string invalid = "error:resource id " + std::to_string(rid) + " is invalid";
    EXPECT_EQ(call("plugin:fs|read", {{"rid", rid}, {"len", 4}}), invalid);
    // Closing twice is an error and not a silent success, with the same message that reading from
    // a closed id gives.
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), invalid);
    EXPECT_TRUE(call("plugin:resources|close", {{"rid", "one"}})
                    .starts_with("error:invalid args `rid` for command `close`: invalid type"));
    // The closed entry is really removed from the table, and the failed calls added nothing to it.
    EXPECT_EQ(resources.size(), 0u);
}

}  // namespace
}  // namespace shell::plugins
