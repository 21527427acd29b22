// The deep-link plugin behind the real permission check: the page may only
// read the current links; registration takes the application's schemes only.
#include <gtest/gtest.h>

#include "scoped_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/plugin_router.hpp"

namespace shell::plugins {
namespace {
using quill::testing::TempHome;

// Runs the deep-link plugin by two routes: through the router with the permission table, as a
// page's call goes, and directly, past that table. Both routes reduce the answer to one string, so
// that a test compares text: "none" when nobody took the command, "error:" with the message, or
// "ok:" with the JSON result. The plugin is built without the app and receives it with each call,
// which is how the schemes set in the constructor reach it. Members are built in the order
// declared, so the temporary home must stay ahead of the app, whose folder lies inside it.
class DeepLinkPage : public ::testing::Test {
protected:
    DeepLinkPage()
        : app(t.root() / "app"),
          deep_link(DeepLinkOptions{"quill-test-handler.desktop", "Quillmark",
                                    {"/opt/quillmark", "notes.fountain", "quillmark://scene/4"}, {}, "/usr/bin/true"}) {
        app.set_plugin_settings("deep-link", {{"desktop", {{"schemes", Json::array({"quillmark"})}}}});
    }
    std::string routed(std::string key, const quill::IpcPayload& payload) {
        // The router gets a list of plugins; with this one alone in it, an answer can come from no
        // other.
        PluginCommands* const all[] = {&deep_link};
        auto r = route_plugin_call(acl, all, RoutedCall{AclRequest{key, "main", "main", true}, payload, {}, app});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return "ok:" + std::get<Json>(**r).dump();
    }
    std::string call(std::string key, Json args = Json::object()) {
        return routed(std::move(key), quill::IpcPayload{Json::parse(args.dump())});
    }
    // Needed for the commands the permission table denies to the page: through routed they would
    // end at the refusal and the plugin's own checks would never run.
    std::string direct(PluginCommands& plugin, std::string_view command, Json args) {
        const quill::IpcPayload payload{std::move(args)};
        const Headers headers;
        const GrantedScopes scopes;
        auto r = plugin.call(PluginCall{command, payload, headers, app, scopes});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return "ok:" + std::get<Json>(**r).dump();
    }

    TempHome t;
    quill::testing::ScopedApp app;
    acl::TableAcl acl;
    DeepLinkPlugin deep_link;
};

TEST_F(DeepLinkPage, ThePageReadsTheCurrentDeepLinksOnly) {
    // Of the three launch arguments only the one with the application's scheme is returned; the
    // program path and notes.fountain are dropped.
    EXPECT_EQ(call("plugin:deep-link|get_current"), R"(ok:["quillmark://scene/4"])");
    for (const char* key : {"plugin:deep-link|register", "plugin:deep-link|unregister", "plugin:deep-link|is_registered"})
        EXPECT_EQ(call(key, {{"protocol", "quillmark"}}), std::string("error:Command ") + key + " not allowed by ACL");
}

TEST_F(DeepLinkPage, DeepLinkRegistrationTakesOnlyTheApplicationsSchemes) {
    EXPECT_EQ(direct(deep_link, "register", {{"protocol", "https"}}),
              "error:the scheme https is not one of the application's");
    EXPECT_EQ(direct(deep_link, "is_registered", Json::object()),
              "error:invalid args `protocol` for command `is_registered`: command is_registered missing required key "
              "protocol");
    // These five calls depend on their order: each is_registered reads the state left by the call
    // before it, going from false to true and back to false.
    EXPECT_EQ(direct(deep_link, "is_registered", {{"protocol", "quillmark"}}), "ok:false");
    EXPECT_EQ(direct(deep_link, "register", {{"protocol", "quillmark"}}), "ok:null");
    EXPECT_EQ(direct(deep_link, "is_registered", {{"protocol", "quillmark"}}), "ok:true");
    EXPECT_EQ(direct(deep_link, "unregister", {{"protocol", "quillmark"}}), "ok:null");
    EXPECT_EQ(direct(deep_link, "is_registered", {{"protocol", "quillmark"}}), "ok:false");
    EXPECT_EQ(direct(deep_link, "no_such_command", Json::object()), "none");
}

TEST_F(DeepLinkPage, WithoutLinksGetCurrentIsNull) {
    // No argument here is a link, and the answer is null rather than an empty list.
    DeepLinkPlugin none(DeepLinkOptions{"x.desktop", "Quillmark", {"/opt/quillmark", "notes.fountain"}, {}, {}});
    EXPECT_EQ(direct(none, "get_current", Json::object()), "ok:null");
}

}  // namespace
}  // namespace shell::plugins
