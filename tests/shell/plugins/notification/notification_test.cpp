// The notification plugin against a fake notification service on a private
// session bus (fake_desktop_services.py): what reaches the service, the
// service's signals reaching the page as events, and the permission with
// and without the service.
#include <gtest/gtest.h>

#include "child_run.hpp"
#include "desktop_bus.hpp"
#include "scoped_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/notification_plugin.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "temp_folder.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::eventually;

// Calls the fake's own test interface, as a user's click would make it
// emit its signals.
void user_does(const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A fatal assertion in this helper only returns from the helper; the calling test carries on
    // to its next statement.
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    // The call takes over the floating `args`, so callers build it inline and never free it. It
    // waits up to 5 seconds for the method's reply, but that reply says nothing about whether the
    // plugin has handled the resulting signal; callers have to wait for the event themselves.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.quillmark.TestDesktop", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << (error ? error->message : "");
    g_variant_unref(r);
    g_object_unref(bus);
}

// Sends page commands through the real router and access table to one plugin on a private bus. No
// notification service runs until a test creates a FakeDesktop, so a test decides whether and when
// there is one. Members are built in declaration order and destroyed in reverse: the plugin goes
// first, then the app, the bus and last the folder they were set up with.
class Notifications : public ::testing::Test {
protected:
    Notifications() : app(dir.path() / "app") {}

    std::string call(std::string key, Json args = Json::object(), std::string window = "main") {
        // The arguments go through text, so the plugin gets parsed JSON, not the values as the
        // initialiser lists built them.
        const quill::IpcPayload payload{Json::parse(args.dump())};
        PluginCommands* const all[] = {plugin.get()};
        const Headers headers;
        auto r = route_plugin_call(acl, all, RoutedCall{AclRequest{key, window, window, true}, payload, headers, app});
        // Unwraps two layers: no result at all becomes "none", a failed one "error:" with its
        // message, a good one "ok:" with the JSON text. std::get throws if the reply holds
        // something other than Json, which fails the test.
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return "ok:" + std::get<Json>(**r).dump();
    }
    std::vector<testing::EmittedEvent> events_named(const std::string& name) {
        std::vector<testing::EmittedEvent> out;
        // Looks through everything recorded so far, so matches add up over a test and a count of
        // one also rules out duplicates up to that moment.
        for (auto& e : app.recorded_events().snapshot())
            if (e.event == name) out.push_back(e);
        return out;
    }

    quill::testing::TempFolder dir;
    quill::testing::PrivateBus bus;  // before the plugin, which connects to it
    quill::testing::ScopedApp app;
    acl::TableAcl acl;
    std::unique_ptr<NotificationPlugin> plugin = std::make_unique<NotificationPlugin>("Quillmark");
};

TEST_F(Notifications, WithoutTheServiceThePermissionIsDeniedAndNothingIsShown) {
    EXPECT_EQ(call("plugin:notification|is_permission_granted"), "ok:false");
    // The same answer takes three forms: a boolean from is_permission_granted, a bare string here
    // and from permission_state, and an object keyed by `display` from check_permissions.
    EXPECT_EQ(call("plugin:notification|request_permission"), "ok:\"denied\"");
    EXPECT_EQ(call("plugin:notification|permission_state"), "ok:\"denied\"");
    EXPECT_EQ(call("plugin:notification|check_permissions"), R"(ok:{"display":"denied"})");
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Render done"}}}}),
              "error:notifications are not allowed: the desktop has no notification service");
    EXPECT_EQ(call("plugin:notification|get_active"), "ok:[]");
    // What failed took no id: the first notification shown is 1.
    quill::testing::FakeDesktop fake(dir.path() / "calls", {"notifications"});
    // The plugin object is the one that was just refused, so this also shows that it looks for the
    // service again and does not hold on to the earlier denial.
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Render done"}}}}), "ok:1");
}

TEST_F(Notifications, ANotificationReachesTheServiceAndItsActionReachesThePage) {
    quill::testing::FakeDesktop fake(dir.path() / "calls", {"notifications"});
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(call("plugin:notification|is_permission_granted"), "ok:true");
    EXPECT_EQ(call("plugin:notification|request_permission"), "ok:\"granted\"");
    EXPECT_EQ(call("plugin:notification|check_permissions"), R"(ok:{"display":"granted"})");

    EXPECT_EQ(call("plugin:notification|register_action_types",
                   {{"types", {{{"id", "render"}, {"actions", {{{"id", "open"}, {"title", "Open the film"}}}}}}}}),
              "ok:null");
    // Listener ids count up across event names, 1 and then 2, and separately from notification
    // ids: the notification below is 1 as well.
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "actionPerformed"}}), "ok:1");
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "dismissed"}}), "ok:2");
    EXPECT_EQ(call("plugin:notification|notify",
                   {{"options",
                     {{"title", "Render done"}, {"body", "Scene 4 is ready"}, {"icon", "video-x-generic"},
                      {"actionTypeId", "render"}, {"sound", "ignored"}}}}),
              "ok:1");
    const auto calls = fake.calls();
    // The permission queries and registrations above leave no entry in the record, so the single
    // one is the Notify.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["call"], "Notify");
    EXPECT_EQ(calls[0]["app"], "Quillmark");
    EXPECT_EQ(calls[0]["summary"], "Render done");
    EXPECT_EQ(calls[0]["body"], "Scene 4 is ready");
    EXPECT_EQ(calls[0]["icon"], "video-x-generic");
    EXPECT_EQ(calls[0]["replaces"], 0);
    // A flat list of key and label pairs: "default" with an empty label comes first, then the
    // action registered under the type `render`.
    EXPECT_EQ(calls[0]["actions"], Json::array({"default", "", "open", "Open the film"}));
    // Replies are compared as text, so key order counts: id, title, body, actionTypeId. The icon
    // and the sound are not reported back.
    EXPECT_EQ(call("plugin:notification|get_active"),
              R"(ok:[{"id":1,"title":"Render done","body":"Scene 4 is ready","actionTypeId":"render"}])");
    EXPECT_EQ(call("plugin:notification|get_pending"), "ok:[]");

    // The user chooses "Open the film".
    user_does("Invoke", g_variant_new("(us)", 1u, "open"));
    // The signal reaches the plugin on its own time after user_does has returned, hence the
    // polling.
    ASSERT_TRUE(eventually([&] { return !events_named("notification://actionPerformed").empty(); }));
    auto action = events_named("notification://actionPerformed");
    ASSERT_EQ(action.size(), 1u);
    EXPECT_EQ(action[0].target, "main");
    // An action event carries the whole notification as get_active lists it, while the dismissal
    // below carries just the id and a reason.
    EXPECT_EQ(action[0].payload.dump(),
              R"({"id":1,"actionId":"open","notification":{"id":1,"title":"Render done","body":"Scene 4 is ready","actionTypeId":"render"}})");

    // Then dismisses it: gone from the active list, and the page is told.
    user_does("Dismiss", g_variant_new("(u)", 1u));
    ASSERT_TRUE(eventually([&] { return !events_named("notification://dismissed").empty(); }));
    EXPECT_EQ(events_named("notification://dismissed")[0].payload.dump(), R"({"id":1,"reason":"dismissed"})");
    EXPECT_EQ(call("plugin:notification|get_active"), "ok:[]");
}

TEST_F(Notifications, APageIdReplacesItsNotificationAndCancelClosesIt) {
    quill::testing::FakeDesktop fake(dir.path() / "calls", {"notifications"});
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(call("plugin:notification|show", {{"options", {{"id", 40}, {"title", "Exporting"}}}}), "ok:40");
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"id", 40}, {"title", "Exported"}}}}), "ok:40");
    // Ids the plugin hands out are not moved on by the page's own 40: the batch gets 1 and 2.
    EXPECT_EQ(call("plugin:notification|batch", {{"notifications", {{{"title", "a"}}, {{"title", "b"}}}}}),
              "ok:[1,2]");
    auto calls = fake.calls();
    // Show, notify and the two of the batch, so indexes 2 and 3 below are "a" and "b".
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1]["replaces"], calls[0]["id"]);  // the same notification, updated in place
    // Needed for the last check: without a listener, the absence of a dismissed event would prove
    // nothing.
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "dismissed"}}), "ok:1");

    // cancel takes bare ids, remove_active takes objects with an `id`; both close the notification
    // at the service.
    EXPECT_EQ(call("plugin:notification|cancel", {{"notifications", {40}}}), "ok:null");
    EXPECT_EQ(call("plugin:notification|remove_active", {{"notifications", {{{"id", 1}}}}}), "ok:null");
    EXPECT_EQ(call("plugin:notification|get_active"), R"(ok:[{"id":2,"title":"b","body":""}])");
    EXPECT_EQ(call("plugin:notification|cancel"), "ok:null");  // every shown one
    EXPECT_EQ(call("plugin:notification|get_active"), "ok:[]");
    calls = fake.calls();
    std::vector<int> closed;
    for (const auto& c : calls)
        if (c["call"] == "CloseNotification") closed.push_back(c["id"].get<int>());
    // The service numbers notifications itself, so the expected ids come from its record: 40 was
    // sent as calls[0], "a" as calls[2] and "b" as calls[3], closed in that order.
    EXPECT_EQ(closed, (std::vector<int>{calls[0]["id"].get<int>(), calls[2]["id"].get<int>(), calls[3]["id"].get<int>()}));
    // Closing from the page is no dismissal by the user.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An event that should not come cannot be polled for, so the fixed pause above gives a stray
    // one time to arrive.
    EXPECT_TRUE(events_named("notification://dismissed").empty());
}

TEST_F(Notifications, BadInputAndTheChannelCommands) {
    quill::testing::FakeDesktop fake(dir.path() / "calls", {"notifications"});
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}),
              "error:invalid args `options` for command `notify`: the notification needs a text `title`");
    // 4294967296 is 2^32, one more than the largest value 32 bits can hold.
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}, {"id", 4294967296}}}}),
              "error:invalid args `options` for command `notify`: `id` must be a 32-bit whole number");
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "clicked"}}),
              "error:unknown notification event clicked: use actionPerformed or dismissed");
    for (const char* c : {"create_channel", "delete_channel", "list_channels"})
        EXPECT_EQ(call(std::string("plugin:notification|") + c, {{"id", "x"}}),
                  "error:notification channels are not supported on this platform");
    // The options are valid here; the window name is what differs from the accepted calls, so the
    // refusal comes from the access table.
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}}}}, "splashscreen"),
              "error:Command plugin:notification|notify not allowed by ACL");
    // Each call above was turned down before anything was sent to the service.
    EXPECT_TRUE(fake.calls().empty());
}

// A listener that went away gets nothing more.
TEST_F(Notifications, RemovedListenersHearNothing) {
    quill::testing::FakeDesktop fake(dir.path() / "calls", {"notifications"});
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "actionPerformed"}}), "ok:1");
    // The removed id is not handed out again: the next listener gets 2.
    EXPECT_EQ(call("plugin:notification|remove_listener", {{"event", "actionPerformed"}, {"id", 1}}), "ok:null");
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}}}}), "ok:1");
    user_does("Invoke", g_variant_new("(us)", 1u, "default"));
    // A listener registered after the signal proves it was handled.
    EXPECT_EQ(call("plugin:notification|register_listener", {{"event", "dismissed"}}), "ok:2");
    // Works as a marker: D-Bus delivers one sender's signals in order, so once this dismissal has
    // become an event, the earlier Invoke has been received too and the empty list below means
    // something.
    user_does("Dismiss", g_variant_new("(u)", 1u));
    ASSERT_TRUE(eventually([&] { return !events_named("notification://dismissed").empty(); }));
    EXPECT_TRUE(events_named("notification://actionPerformed").empty());
}

}  // namespace
}  // namespace shell::plugins
