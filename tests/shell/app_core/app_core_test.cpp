// The shell core the application and the headless double share, on real
// files under a temporary home: typed plugin lookup, the persisted scope
// attached and saved, the stores the back end reads, and the application's
// private names handed to the store plugin and the start-up forbids.
#include "shell/app_core.hpp"

#include <gtest/gtest.h>

#include "file_scope/private_names.hpp"
#include "file_scope/startup_scope.hpp"
#include "scoped_app.hpp"
#include "shell/plugins/app_plugin.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/store.hpp"
#include "shell/scope/glob.hpp"
#include "shell/scope/persisted_scope.hpp"
#include "shell/standard_plugins.hpp"
#include "temp_home.hpp"

namespace shell {
namespace {
namespace fs = std::filesystem;
using quill::testing::slurp;
using quill::testing::TempHome;
using scope::escape_glob;

// A plugin that answers to another plugin's name.
class NamedLike : public plugins::PluginCommands {
public:
    // The name is the only thing a test chooses; calls are all answered with not_mine().
    explicit NamedLike(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    plugins::PluginResult call(const plugins::PluginCall&) override { return plugins::not_mine(); }

private:
    // Owned here because name() returns a view into it, which stays valid as long as the plugin
    // does.
    std::string name_;
};

// Lookup by type and lookup by name must agree on the same object, and a name alone must not be
// enough to get a typed pointer.
TEST(AppCore, TypedLookupFindsThePluginOfThatTypeOnly) {
    TempHome t;
    testing::HeadlessApp app(t.root() / "app");
    // The display-free built-ins and the registered store.
    for (const char* name : {"app", "event", "path", "resources", "store"}) EXPECT_TRUE(app.plugin(name)) << name;
    EXPECT_EQ(app.plugin<plugins::StorePlugin>(), app.plugin("store"));
    EXPECT_EQ(app.plugin<plugins::PathPlugin>(), app.plugin("path"));
    EXPECT_EQ(app.plugin<plugins::AppPlugin>(), app.plugin("app"));

    // Another type under the deep-link plugin's name is not taken for it.
    app.add_plugin(std::make_shared<NamedLike>(std::string(plugins::k_deep_link_plugin)));
    EXPECT_TRUE(app.plugin(plugins::k_deep_link_plugin));
    // The plugin is found by name one line earlier, so the null comes from its type and not from
    // its absence.
    EXPECT_EQ(app.plugin<plugins::DeepLinkPlugin>(), nullptr);

    // The empty list takes the place of the default plugins, so this application has no store.
    // Asking for a stored value then gives an error to report, not a crash.
    testing::HeadlessApp bare(t.root() / "bare", {});
    EXPECT_EQ(bare.plugin<plugins::StorePlugin>(), nullptr);
    const auto r = bare.store_value("prefs.json", "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the key-value store plugin is not registered");
}

TEST(AppCore, ASecondPluginOfANamePanics) {
    TempHome t;
    testing::HeadlessApp app(t.root() / "app");
    // True only for a panic with exactly this text. A call that returns normally gives false, and
    // another kind of exception passes through and fails the test.
    auto panics_with = [](auto&& f, std::string_view text) {
        try {
            f();
        } catch (const quill::PanicException& e) {
            return std::string_view(e.what()) == text;
        }
        return false;
    };
    EXPECT_TRUE(panics_with([&] { app.add_plugin(std::make_shared<NamedLike>("store")); },
                            "plugin registered twice: store"));
    // The shell's own names are refused while the application is being constructed, before
    // add_plugin() could be called on it.
    EXPECT_TRUE(panics_with(
        [&] {
            testing::HeadlessApp other(t.root() / "other",
                                       {plugins::existing_plugin(std::make_shared<NamedLike>("path"))});
        },
        "plugin path is one of the shell's own"));
    // The refused plugin has not replaced the first one.
    EXPECT_EQ(app.plugin("store"), app.plugin<plugins::StorePlugin>());
}

// Runs two applications one after the other on the same root: the first grants and saves, the
// second must get the same grants back from the file alone.
TEST(AppCore, ThePersistedScopeIsRestoredAndSavedAsInTheApplication) {
    TempHome t;
    const auto root = t.root() / "app";
    const auto picked = t.home() / "picked.txt";
    const auto project = t.home() / "Scripts";
    fs::create_directories(project);
    {
        testing::HeadlessApp first(root);
        ASSERT_TRUE(first.register_persisted_scope());
        // Nothing has been saved under this root yet, so registering succeeds and restores empty
        // lists.
        EXPECT_EQ(first.restored_scope(), scope::PatternLists{});
        // The grants come after registering, so it is changes made from then on that must reach
        // the file.
        first.fs_scope().allow_file(picked);
        first.fs_scope().allow_directory(project, true);
        const auto second = first.register_persisted_scope();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "the persisted-scope plugin is registered already");
    }
    const auto saved = scope::parse_persisted_scope(slurp(root / "data" / ".persisted-scope"));
    ASSERT_TRUE(saved);
    // A file gives one pattern and a recursive directory two, the folder and everything below it,
    // so three in all; the second list stays empty. Paths are escaped so that special characters
    // in them count literally.
    const scope::PatternLists expected{
        {escape_glob(picked.string()), escape_glob(project.string()), escape_glob(project.string()) + "/**"}, {}};
    EXPECT_EQ(*saved, expected);

    testing::HeadlessApp next(root);
    // Refused before registering and allowed after, which shows that the access comes from the
    // restored scope.
    EXPECT_FALSE(next.fs_scope().is_allowed(project / "pilot.fountain"));
    ASSERT_TRUE(next.register_persisted_scope());
    EXPECT_EQ(next.restored_scope(), expected);
    EXPECT_TRUE(next.fs_scope().is_allowed(project / "pilot.fountain"));
    EXPECT_TRUE(next.fs_scope().is_allowed(picked));
    EXPECT_FALSE(next.fs_scope().is_allowed(t.home() / "other.txt"));
}

TEST(AppCore, PluginSettingsComeFromTheConfiguration) {
    TempHome t;
    testing::HeadlessApp app(t.root() / "app");
    // A plugin without settings yields a JSON null, not an error.
    EXPECT_EQ(app.plugin_settings("deep-link"), quill::json::Json(nullptr));
    app.set_plugin_settings("deep-link", {{"desktop", {{"schemes", {"x-test"}}}}});
    EXPECT_EQ(app.plugin_settings("deep-link")["desktop"]["schemes"][0], "x-test");
}

// Every private name in the data folder is refused as a store name, and
// every one the start forbids is in the page scope's forbids.
TEST(AppCore, ThePrivateNamesReachTheStoreAndTheStartUpForbids) {
    TempHome t;
    // Replaces the default plugin list with a store that knows the reserved names, so the last
    // check goes through the registered plugin and not just the path function.
    testing::HeadlessApp app(t.root() / "app", {plugins::store_plugin(quill::file_scope::store_reserved_names())});
    const auto& dirs = app.dirs();
    const auto forbidden = quill::file_scope::backend_forbidden_targets(dirs);
    std::size_t in_data = 0;
    for (const auto& n : quill::file_scope::private_names()) {
        const bool config = n.home == quill::file_scope::PrivateName::Home::config;
        const std::string name(n.name);
        // For a private folder the test asks for a file inside it, since the whole folder has to
        // be refused and not only its name.
        const std::string store = n.folder ? name + "/a.json" : name;
        const auto r = plugins::store_file_path(dirs.data, store, quill::file_scope::store_reserved_names());
        // Holds in both directions: names in the data folder are refused, while names in the
        // configuration folder are accepted, as the store's files lie elsewhere.
        EXPECT_EQ(!r, !config) << name;
        if (!config) ++in_data;
        const fs::path home = config ? dirs.config : dirs.data;
        const bool listed = std::any_of(forbidden.begin(), forbidden.end(),
                                        [&](const quill::file_scope::GrantTarget& g) { return g.path == home / name; });
        // Not every private name is forbidden at start, so the flag must agree with the list both
        // when it is set and when it is not.
        EXPECT_EQ(listed, n.forbidden_at_start) << name;
    }
    // Makes sure the loop met at least one name in the data folder; otherwise the refusals would
    // have gone untested.
    EXPECT_GT(in_data, 0u);
    // An ordinary name still passes, so the refusals above are not a refusal of everything.
    EXPECT_TRUE(plugins::store_file_path(dirs.data, "prefs.json", quill::file_scope::store_reserved_names()));
    // Through the page's store plugin as registered.
    EXPECT_EQ(app.store_value("quillmark-vault.hold", "k").error(), "store path not allowed: quillmark-vault.hold");
}

}  // namespace
}  // namespace shell
