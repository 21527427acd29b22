// The resolved permission tables and the checker: who may call which
// shell-plugin command, and the scopes a granted call carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "shell/acl/table_acl.hpp"
#include "shell/acl/tables.hpp"

namespace shell::acl {
namespace {

// Puts one question to the checker and flattens the answer to text: the word "allowed", or the
// refusal exactly as the checker wrote it. A test row can then state either outcome as one string.
// Leaving out the web view makes its label the same as the window's.
std::string ask(std::string_view key, std::string_view window, bool local, std::string_view webview = {}) {
    // A new checker for each question, so no answer can depend on an earlier one.
    TableAcl acl;
    auto r = acl.check(AclRequest{key, window, webview.empty() ? window : webview, local});
    return r ? "allowed" : r.error();
}

// Pins the totals of the resolved tables, so a capability that gains or loses a command shows up
// here first. There are 180 grants over 167 keys. If each key has at least one, 13 are repeats,
// and the rows of CountDuplicateGrantsPerCapability add up to just that: eleven keys with one
// extra and dialog|message with two.
TEST(ResolvedTables, HoldTheCountsOfTheCapabilities) {
    const auto& t = resolved_tables();
    std::size_t grants = 0;
    for (const auto& e : t.allowed) grants += e.grants.size();
    EXPECT_EQ(t.allowed.size(), 167u);
    EXPECT_EQ(grants, 180u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_FALSE(t.application_command_check);
    // Scope numbers start at 1, so number n sits at index n - 1. Grants refer to a scope by this
    // number; fetch, for example, has 1 and opener|open_url has 6, the last.
    ASSERT_EQ(t.command_scopes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t.command_scopes[i].number, i + 1);
    ASSERT_EQ(t.global_scopes.size(), 1u);
    EXPECT_EQ(t.global_scopes[0].plugin, "fs");
    // Every grant is for the window "main", local pages, no web-view label.
    for (const auto& e : t.allowed)
        for (const auto& g : e.grants) {
            // This must be an ASSERT, since the next line reads windows[0], which an empty list
            // does not have.
            ASSERT_EQ(g.windows.size(), 1u) << e.key;
            EXPECT_EQ(g.windows[0], "main");
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_EQ(g.origin, GrantOrigin::local);
        }
    // Keys in byte order.
    for (std::size_t i = 1; i < t.allowed.size(); ++i) EXPECT_LT(t.allowed[i - 1].key, t.allowed[i].key);
    // A name that is a prefix of another sorts first. The strict comparison over neighbouring keys
    // above also rules out a key listed twice.
    EXPECT_LT(std::string_view("plugin:fs|read"), std::string_view("plugin:fs|read_dir"));
}

// Grants are kept one by one and not merged by command, so a command reached through several
// permissions has several. The rows with 1 are the contrast: fs|write_file has a single grant,
// while fs|open and fs|write have two.
TEST(ResolvedTables, CountDuplicateGrantsPerCapability) {
    const std::pair<const char*, std::size_t> rows[] = {
        {"plugin:attribution|get_apple_attribution_token", 2}, {"plugin:attribution|get_install_referrer", 2},
        {"plugin:dialog|message", 3}, {"plugin:dialog|open", 2}, {"plugin:dialog|save", 2},
        {"plugin:fs|open", 2}, {"plugin:fs|write", 2}, {"plugin:fs|write_file", 1},
        {"plugin:review|request_review", 2}, {"plugin:store|load", 2}, {"plugin:sharesheet|share", 2},
        {"plugin:websocket|connect", 2}, {"plugin:websocket|send", 2}, {"plugin:window|show", 1},
    };
    for (const auto& [key, n] : rows) {
        const auto* e = find_allowed(key);
        // Stops the test before the pointer is used on the next line; the key in the message tells
        // which row had no entry.
        ASSERT_NE(e, nullptr) << key;
        EXPECT_EQ(e->grants.size(), n) << key;
    }
}

// One row of the decision table: the caller, the command and the whole text expected from ask().
// The refusal is compared in full, so a change of wording fails the test as surely as a change of
// decision.
struct AclCase {
    const char* key;
    const char* window;
    // Whether the request counts as coming from a local page. The same command and window can
    // differ on this alone, as take_opened_files and fs|read_file do.
    bool local;
    const char* expected;  // "allowed" or the refusal
};

// The rows come in near pairs that differ in one respect. "main2" shows that a window label must
// match as a whole, "plugin:Window|show" that case counts, and the empty label that no window is
// not any window. An unknown plugin gets the same refusal text as a known command without a grant.
// close_splashscreen passes from "splashscreen" although the grants all name "main", in keeping
// with application_command_check being false. The last row passes a string view through data(),
// which needs its text to end in a null.
TEST(TableAcl, DecidesEachCallerAsTheTablesSay) {
    const AclCase cases[] = {
        {"plugin:window|show", "main", true, "allowed"},
        {"plugin:window|show", "splashscreen", true, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|set_title", "main", true, "allowed"},
        {"plugin:window|close", "main", true, "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_size", "main", true, "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:webview|print", "main", true, "allowed"},
        {"plugin:webview|webview_hide", "main", true, "Command plugin:webview|webview_hide not allowed by ACL"},
        {"take_opened_files", "main", true, "allowed"},
        {"close_splashscreen", "splashscreen", true, "allowed"},
        {"take_opened_files", "main", false, "Command take_opened_files not allowed by ACL"},
        {"plugin:fs|read_file", "main", true, "allowed"},
        {"plugin:fs|read_file", "main", false, "Command plugin:fs|read_file not allowed by ACL"},
        {"plugin:fs|read_file", "splashscreen", true, "Command plugin:fs|read_file not allowed by ACL"},
        {"plugin:fs|copy_file", "main", true, "Command plugin:fs|copy_file not allowed by ACL"},
        {"plugin:fs|lstat", "main", true, "Command plugin:fs|lstat not allowed by ACL"},
        {"plugin:shell|open", "main", true, "allowed"},
        {"plugin:shell|execute", "main", true, "Command plugin:shell|execute not allowed by ACL"},
        {"plugin:image|new", "main", true, "Command plugin:image|new not allowed by ACL"},
        {"plugin:log|log", "main", true, "Command plugin:log|log not allowed by ACL"},
        {"plugin:device-vault|secret_get", "main", true, "Command plugin:device-vault|secret_get not allowed by ACL"},
        {"plugin:stronghold|destroy", "main", true, "Command plugin:stronghold|destroy not allowed by ACL"},
        {"plugin:stronghold|remove_store_record", "main", true, "allowed"},
        {"plugin:review|request_review", "main", true, "allowed"},
        {"plugin:review|request_rating", "main", true, "Command plugin:review|request_rating not allowed by ACL"},
        {"plugin:attribution|get_install_referrer", "splashscreen", true,
         "Command plugin:attribution|get_install_referrer not allowed by ACL"},
        {"plugin:nosuch|thing", "main", true, "Command plugin:nosuch|thing not allowed by ACL"},
        {"plugin:window|show", "", true, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|show", "main2", true, "Command plugin:window|show not allowed by ACL"},
        {"plugin:Window|show", "main", true, "Command plugin:Window|show not allowed by ACL"},
        {"plugin:app|shell_version", "main", true, "allowed"},
        {"plugin:app|exit", "main", true, "Command plugin:app|exit not allowed by ACL"},
        {"plugin:process|exit", "main", true, "allowed"},
        {k_channel_data_command.data(), "splashscreen", true, "allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.key, c.window, c.local), c.expected) << c.key << " from " << c.window;
}

// Walks the manifests of plugins that are known to the shell but have no granted command, and asks
// for each command their permissions mention. The commands are read from the manifest, so one
// added there later is covered without a change here.
TEST(TableAcl, RefusesEveryCommandOfUngrantedPlugins) {
    for (const char* plugin : {"os", "clipboard-manager", "global-shortcut", "log", "device-vault", "core:image"}) {
        const Manifest* m = find_manifest(plugin);
        ASSERT_NE(m, nullptr) << plugin;
        std::string name = plugin;
        // Manifests of built-ins carry the prefix "core:", but command keys do not: the manifest
        // "core:image" yields the key "plugin:image|new".
        if (name.starts_with("core:")) name = name.substr(5);
        std::size_t commands = 0;
        for (const auto& p : m->permissions)
            for (auto c : p.allowed_commands) {
                // Counts mentions, not distinct commands: a command named by two permissions is
                // asked about twice, which does no harm.
                ++commands;
                for (const char* window : {"main", "splashscreen"}) {
                    const std::string key = "plugin:" + name + "|" + std::string(c);
                    EXPECT_EQ(ask(key, window, true), "Command " + key + " not allowed by ACL");
                }
            }
        // Without this, a manifest with no allowed commands would skip the inner loops and pass
        // having checked nothing.
        EXPECT_GT(commands, 0u) << plugin;
    }
}

// Uses the checker directly, because here the window and web view labels have to differ.
TEST(TableAcl, MatchesAWebviewLabelOnlyThroughItsOwnPatterns) {
    TableAcl acl;
    // The grants name the window "main" and no web view: a web view called
    // "main" inside another window gets nothing.
    EXPECT_FALSE(acl.check(AclRequest{"plugin:window|show", "splashscreen", "main", true}));
    // A match on the window label is enough by itself; the web view's label need not match
    // anything.
    EXPECT_TRUE(acl.check(AclRequest{"plugin:window|show", "main", "other", true}));
}

// Takes only the value of each entry, as an owned string, so lists can be compared whole and
// printed when they differ. The kind is dropped, so two entries of different kinds but equal value
// compare the same.
std::vector<std::string> values(const std::vector<ScopeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.emplace_back(e.value);
    return out;
}

// Where check() answers yes or no, authorize() also returns the allow and deny lists that go with
// the call. Both the contents and the order of the lists are pinned here.
TEST(TableAcl, HandsGrantedCallsTheirScopes) {
    TableAcl acl;
    auto fetch = acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true});
    ASSERT_TRUE(fetch);
    // ASSERT and not EXPECT, because front() below needs a list that is not empty.
    ASSERT_EQ(fetch->allow.size(), 26u);
    EXPECT_TRUE(fetch->deny.empty());
    EXPECT_EQ(fetch->allow.front().kind, "url");
    EXPECT_EQ(fetch->allow.front().value, "http://ipc.localhost");
    // The http commands refer to different scope numbers, 1, 3 and 5 here, and still get the same
    // URLs, as the loop below checks. A change to the URLs therefore has to reach each of these
    // scopes, not just the first.
    EXPECT_EQ(find_allowed("plugin:http|fetch")->grants[0].scope, 1u);
    EXPECT_EQ(find_allowed("plugin:http|fetch_send")->grants[0].scope, 3u);
    EXPECT_EQ(find_allowed("plugin:http|fetch_cancel_body")->grants[0].scope, 5u);
    for (const char* key : {"plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body",
                            "plugin:http|fetch_send"}) {
        auto s = acl.authorize(AclRequest{key, "main", "main", true});
        ASSERT_TRUE(s) << key;
        EXPECT_EQ(values(s->allow), values(fetch->allow)) << key;
    }

    auto open = acl.authorize(AclRequest{"plugin:opener|open_url", "main", "main", true});
    ASSERT_TRUE(open);
    EXPECT_EQ(find_allowed("plugin:opener|open_url")->grants[0].scope, 6u);
    ASSERT_EQ(open->allow.size(), 17u);
    EXPECT_EQ(open->allow.back().value, "sms:*");

    auto read = acl.authorize(AclRequest{"plugin:fs|read_file", "main", "main", true});
    ASSERT_TRUE(read);
    EXPECT_EQ(values(read->allow),
              (std::vector<std::string>{"$APPDATA/assets", "$APPDATA/assets/**", "$APPDATA/fonts", "$APPDATA/fonts/**",
                                        "$APPDATA/**/*.sp.txt", "**/media/.*.part", "**/media/.quillmark-media.json"}));
    // The 27 configured entries, then the application's own grant, vault and
    // Folder Sync files.
    ASSERT_EQ(read->deny.size(), 35u);
    // Indexes 0 to 26 are the 27 configured entries and 27 to 34 the eight of the application's
    // own, 35 in all. Adding a configured entry moves the boundary, so the size, the index 26 and
    // the start of the loop below must change together.
    EXPECT_EQ(read->deny.front().value, "$APPCONFIG/python.json");
    EXPECT_EQ(read->deny[26].value, "$APPCACHE/**");
    std::vector<std::string> own;
    for (std::size_t i = 27; i < read->deny.size(); ++i) own.emplace_back(read->deny[i].value);
    EXPECT_EQ(own, (std::vector<std::string>{"$APPDATA/.persisted-scope", "$APPLOCALDATA/session-grants.json",
                                             "$APPDATA/quillmark-secret.json", "$APPDATA/quillmark-vault.hold",
                                             "$APPLOCALDATA/folder-sync-recursive.pending",
                                             "$APPLOCALDATA/folder-sync-recursive.done",
                                             "$APPDATA/folder-sync-migrations", "$APPDATA/folder-sync-migrations/**"}));

    // An empty allow list is not a refusal: the call is granted and simply carries no scope.
    auto emit = acl.authorize(AclRequest{"plugin:event|emit", "main", "main", true});
    ASSERT_TRUE(emit);
    EXPECT_TRUE(emit->allow.empty());
}

// ----- the manifests ---------------------------------------------------------

std::vector<std::string> names(Names n) { return {n.begin(), n.end()}; }

// Order matters beyond looks: identifiers must rise strictly, which also excludes duplicates among
// plugins, and among the permissions and the sets of each plugin.
TEST(Manifests, AreThirtyInByteOrder) {
    const auto all = manifests();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front().plugin, "attribution");
    EXPECT_EQ(all.back().plugin, "websocket");
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].plugin, all[i].plugin);
    // This compares the addresses of the two entries, so it is about their places in the table,
    // while the loop above compares the names.
    EXPECT_LT(find_manifest("core"), find_manifest("core:app"));
    for (const auto& m : all) {
        // Starting at 1 lets a manifest with no permissions, or with a single one, pass without
        // reading out of range.
        for (std::size_t i = 1; i < m.permissions.size(); ++i)
            EXPECT_LT(m.permissions[i - 1].identifier, m.permissions[i].identifier) << m.plugin;
        for (std::size_t i = 1; i < m.sets.size(); ++i)
            EXPECT_LT(m.sets[i - 1].identifier, m.sets[i].identifier) << m.plugin;
        // The default set has its own field beside sets, and its identifier is always the plain
        // word "default", without the plugin's name.
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_EQ(m.default_set.description, "");
        for (const auto& p : m.permissions) {
            EXPECT_FALSE(p.version) << p.identifier;
            EXPECT_FALSE(p.description) << p.identifier;
        }
    }
}

// The built-in manifests are regular: each permission allows or denies exactly one command and has
// no scope, and there are no sets apart from the default. The 330 permissions therefore split into
// 165 that allow and 165 that deny.
TEST(Manifests, CoreManifestsHoldTheRegularPairs) {
    std::size_t perms = 0, commands = 0;
    for (const auto& m : manifests()) {
        // The colon matters: it leaves out the manifest named just "core", which has no
        // permissions and is checked separately below.
        if (!m.plugin.starts_with("core:")) continue;
        perms += m.permissions.size();
        for (const auto& p : m.permissions) {
            EXPECT_FALSE(p.has_allowed_scope || p.has_denied_scope) << p.identifier;
            EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << p.identifier;
            if (!p.allowed_commands.empty()) ++commands;
        }
        EXPECT_TRUE(m.sets.empty()) << m.plugin;
    }
    EXPECT_EQ(perms, 330u);
    EXPECT_EQ(commands, 165u);

    // "core" only gathers the default sets of other built-in manifests, and the order of its
    // members is part of what is checked.
    const Manifest* core = find_manifest("core");
    EXPECT_TRUE(core->permissions.empty());
    EXPECT_EQ(names(core->default_set.members),
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));

    const Manifest* resources = find_manifest("core:resources");
    ASSERT_EQ(resources->permissions.size(), 2u);
    EXPECT_EQ(resources->permissions[0].identifier, "allow-close");
    EXPECT_EQ(resources->permissions[1].identifier, "deny-close");
    EXPECT_EQ(names(resources->default_set.members), std::vector<std::string>{"allow-close"});

    const Manifest* window = find_manifest("core:window");
    EXPECT_EQ(window->permissions.size(), 158u);
    EXPECT_EQ(window->default_set.members.size(), 28u);
    // The title is left out of the defaults, though the decision table above lets "main" call
    // set_title.
    for (auto member : window->default_set.members) EXPECT_NE(member, "allow-set-title");
    // All allow- permissions come before all deny- ones.
    EXPECT_TRUE(window->permissions[78].identifier.starts_with("allow-"));
    // 158 permissions make two halves of 79, so index 78 is the last to allow and 79 the first to
    // deny.
    EXPECT_TRUE(window->permissions[79].identifier.starts_with("deny-"));

    // Only the first three members are pinned, and in this order, which is not alphabetical:
    // default sets keep the order they were given, unlike permissions.
    const auto app = names(find_manifest("core:app")->default_set.members);
    ASSERT_GE(app.size(), 3u);
    EXPECT_EQ(app[0], "allow-version");
    EXPECT_EQ(app[1], "allow-name");
    EXPECT_EQ(app[2], "allow-shell-version");
}

// Collects the entries that break the one command per permission pattern, so that a generator
// change which makes them regular is noticed.
TEST(Manifests, PluginManifestsKeepTheirIrregularEntries) {
    EXPECT_TRUE(find_manifest("clipboard-manager")->default_set.members.empty());
    EXPECT_TRUE(find_manifest("global-shortcut")->default_set.members.empty());
    EXPECT_EQ(names(find_manifest("deep-link")->default_set.members), std::vector<std::string>{"allow-get-current"});
    EXPECT_EQ(names(find_manifest("shell")->default_set.members), std::vector<std::string>{"allow-open"});
    for (auto m : find_manifest("os")->default_set.members) EXPECT_NE(m, "allow-hostname");

    const Manifest* dialog = find_manifest("dialog");
    // Asking and confirming both go through the command "message", for allowing as for denying.
    // The resolved tables hold three grants for that command.
    for (const char* id : {"allow-ask", "allow-confirm"})
        EXPECT_EQ(names(find_permission(*dialog, id)->allowed_commands), std::vector<std::string>{"message"});
    for (const char* id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(names(find_permission(*dialog, id)->denied_commands), std::vector<std::string>{"message"});

    const Manifest* attribution = find_manifest("attribution");
    EXPECT_EQ(attribution->permissions.size(), 4u);
    EXPECT_EQ(find_manifest("review")->permissions.size(), 2u);

    const Manifest* opener = find_manifest("opener");
    const Permission* urls = find_permission(*opener, "allow-default-urls");
    // Checks the pointer and the flag together, since the lines below use both the permission and
    // its scope.
    ASSERT_TRUE(urls && urls->has_allowed_scope);
    // A permission may bring a scope and no command; this one only adds URLs.
    EXPECT_TRUE(urls->allowed_commands.empty());
    ASSERT_EQ(urls->allowed_scope.size(), 4u);
    EXPECT_EQ(urls->allowed_scope[3].value, "https://*");
    for (const char* plugin : {"http", "shell"})
        for (const auto& p : find_manifest(plugin)->permissions) EXPECT_FALSE(p.has_allowed_scope) << p.identifier;
}

// The file system manifest is mostly made of variants for each base folder, so the test fixes the
// totals and then samples each kind of entry.
TEST(Manifests, FileSystemManifestExpandsItsBaseFolders) {
    const Manifest* fs = find_manifest("fs");
    EXPECT_EQ(fs->permissions.size(), 136u);
    EXPECT_EQ(fs->sets.size(), 155u);
    EXPECT_EQ(names(fs->default_set.members),
              (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));

    // Allowing and denying are not mirror images here. Reading lines needs a second command to
    // fetch the next one, and writing a file also needs open and write, yet the deny forms name
    // only the main command. Denying write_file so leaves open and write unnamed.
    EXPECT_EQ(names(find_permission(*fs, "allow-read-text-file-lines")->allowed_commands),
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(names(find_permission(*fs, "deny-read-text-file-lines")->denied_commands),
              std::vector<std::string>{"read_text_file_lines"});
    EXPECT_EQ(names(find_permission(*fs, "allow-write-file")->allowed_commands),
              (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(names(find_permission(*fs, "deny-write-file")->denied_commands), std::vector<std::string>{"write_file"});

    // An entry that exists by name but carries neither command nor scope; it must still be found.
    const Permission* scope = find_permission(*fs, "scope");
    ASSERT_NE(scope, nullptr);
    EXPECT_TRUE(scope->allowed_commands.empty() && !scope->has_allowed_scope && !scope->has_denied_scope);

    // Each of the five application folders gives two patterns, the folder itself and everything
    // below it, ten in all.
    const Permission* recursive = find_permission(*fs, "scope-app-recursive");
    std::vector<std::string> paths;
    for (const auto& e : recursive->allowed_scope) paths.emplace_back(e.value);
    EXPECT_EQ(paths, (std::vector<std::string>{"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                               "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG",
                                               "$APPLOG/**"}));
    // The form that is not recursive has the same two entries but ends in a single star.
    const Permission* appdata = find_permission(*fs, "scope-appdata");
    ASSERT_EQ(appdata->allowed_scope.size(), 2u);
    EXPECT_EQ(appdata->allowed_scope[1].value, "$APPDATA/*");
    EXPECT_FALSE(appdata->has_denied_scope);

    // A permission can be limited to certain platforms, which are listed by name.
    const Permission* linux_data = find_permission(*fs, "deny-webview-data-linux");
    EXPECT_EQ(names(linux_data->platforms), std::vector<std::string>{"linux"});
    EXPECT_EQ(linux_data->denied_scope.size(), 9u);

    // These sets pair a group of commands with a folder scope: the first half says what may be
    // done, the second where.
    EXPECT_EQ(names(find_set(*fs, "allow-appdata-write")->members),
              (std::vector<std::string>{"write-all", "scope-appdata"}));
    EXPECT_EQ(names(find_set(*fs, "allow-appdata-read-recursive")->members),
              (std::vector<std::string>{"read-all", "scope-appdata-recursive"}));
    EXPECT_EQ(find_set(*fs, "write-files")->members.size(), 9u);
    EXPECT_EQ(find_permission(*fs, "write-all"), nullptr);  // a set, not a permission
    // Unlike write-all, read-all is a permission, so a member of a set may be either kind and the
    // name does not tell which.
    EXPECT_NE(find_permission(*fs, "read-all"), nullptr);
    EXPECT_LT(std::string_view("allow-app-meta"), std::string_view("allow-app-meta-recursive"));
    // Again a comparison of addresses, hence of positions among the sets: the shorter name comes
    // before its recursive form, and "meta" before "read".
    EXPECT_LT(find_set(*fs, "allow-app-meta"), find_set(*fs, "allow-app-meta-recursive"));
    EXPECT_LT(find_set(*fs, "allow-app-meta-recursive"), find_set(*fs, "allow-app-read"));
}

// ----- the build step --------------------------------------------------------

int run_generator(const std::string& json_text) {
    // The process number keeps test processes that run at the same time out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("acl-gen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream is a temporary and closes at the end of this statement, so the whole text is
        // on disk before the generator reads it.
        std::ofstream(dir / "p.json") << json_text;
    }
    // The bad inputs are expected to produce complaints, so the error output is dropped; only the
    // status counts.
    const std::string cmd = std::string(QUILL_ACL_GEN) + " " + (dir / "p.json").string() + " " +
                            (dir / "out.cpp").string() + " 2>/dev/null";
    // The value is what system() returns, which need not be the plain exit code, so callers should
    // only compare it with zero.
    const int status = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return status;
}

// Each input has one mistake and is otherwise well formed, except the last, which is not JSON at
// all. A status other than zero is what makes the build stop.
TEST(AclGenerator, FailsTheBuildOnBadData) {
    const std::string good_manifest = R"("manifests": {"x": {"commands": ["run"], "default": ["allow-run"]}})";
    // Builds a fragment, not a document: both arguments are JSON text with their own quotes or
    // brackets, and the caller adds the outer braces.
    auto capability = [](const std::string& windows, const std::string& perm) {
        return R"("capabilities": [{"identifier": "c", "windows": )" + windows + R"(, "permissions": [)" + perm + "]}]";
    };
    // The permission is valid here; the window pattern opens a bracket and never closes it.
    EXPECT_NE(run_generator("{" + good_manifest + ", " + capability(R"(["ma[in"])", R"("x:default")") + "}"), 0);
    // The window is valid here, but plugin x has only the command "run", so "allow-fly" names
    // nothing.
    EXPECT_NE(run_generator("{" + good_manifest + ", " + capability(R"(["main"])", R"("x:allow-fly")") + "}"), 0);
    // With no capabilities, the failure has to come from the manifest's own default set, even
    // though nobody uses it.
    EXPECT_NE(run_generator(R"({"manifests": {"x": {"commands": ["run"], "default": ["allow-walk"]}}, "capabilities": []})"), 0);
    EXPECT_NE(run_generator("{not json"), 0);
}

}  // namespace
}  // namespace shell::acl
