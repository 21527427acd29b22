// The tray plugin on the real shell under Xvfb, with the test as the
// desktop's status-notifier host on the private session bus: a tray icon
// the page makes shows up as an item with its title, icon folder and menu
// (read over com.canonical.dbusmenu), a click on its menu reaches the
// item's handler, the menu follows changes, and get_by_id finds the
// application's own "main" tray.
#include "shell_on_display.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "status_notifier_host.hpp"

namespace shell::testing_display {
namespace {
namespace fs = std::filesystem;

using quill::testing::call_item;
using quill::testing::item_property;
using quill::testing::menu_entries;
using Item = quill::testing::TrayItem;
using Entry = quill::testing::TrayMenuEntry;
using TrayHost = quill::testing::StatusNotifierHost;

// Keeps the order of the entries, so comparing the result with a list checks the menu's order as
// well as its texts.
std::vector<std::string> labels(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

// The parent folders come first because ofstream makes none. The stream is a temporary that closes
// at the end of its statement, so the bytes are in the file when this returns. A failed write is
// not reported.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// With the error code, a folder that cannot be opened gives an empty set instead of an exception.
// Two sets taken at different times can be compared to see whether files came or went.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path
// that cannot be read gives 0, so a missing folder can't pass for one with mode 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes a real PNG in memory: a square of one opaque colour, `side` pixels wide. GLib owns the
// encoded buffer, so it is copied into the string before g_free.
std::string png_bytes(int side = 16) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    gdk_pixbuf_fill(p, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(p);
    return out;
}

// An icon path is read only where the page's own fs plugin reads, only a
// regular file of a few MiB, never waiting on a fifo; every refusal gives
// the same answer, so none tells whether a file exists.
void icon_paths(AppHandle& app, PluginCaller& call, Seen& seen, std::uint32_t tray, const fs::path& temp) {
    const fs::path assets = app.dirs().data / "assets";
    const std::string bytes = png_bytes();
    write_file(assets / "icon.png", bytes);
    // This is a good picture outside the assets folder, so its refusal must come from where it
    // lies and not from what it holds.
    const fs::path secret = fs::path(std::getenv("HOME")) / "Private" / "secret.png";
    write_file(secret, bytes);
    // The link's own name is in the allowed folder while its target is outside, so a check of the
    // name alone would let it through.
    fs::create_symlink(secret, assets / "secret-link.png");
    // A valid PNG followed by 5 << 20 = 5,242,880 zero bytes: the start decodes well, so only the
    // size can be the ground for refusing it.
    write_file(assets / "large.png", bytes + std::string(5 << 20, '\0'));
    const fs::path fifo = assets / "pipe.png";
    // Nobody holds the fifo's write end, so a plain blocking open for reading would wait here with
    // no end.
    seen.check(::mkfifo(fifo.c_str(), 0600) == 0, "a fifo is made");

    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", (assets / "icon.png").string()}}).ok == Json(nullptr),
               "an icon file the page may read is used");
    // Taken after the accepted icon above, so that icon's picture is already in the set and a
    // later difference can only come from the refused calls.
    const auto before = names_in(temp);
    // Each entry fails for its own reason: outside the folder, missing, a link leading out, a
    // device, too large, a relative path, and a fifo. The relative one is refused although assets
    // holds a file of that name.
    for (const fs::path& refused : {secret, assets / "missing.png", assets / "secret-link.png", fs::path("/dev/zero"),
                                    assets / "large.png", fs::path("icon.png"), fifo}) {
        // Should the fifo be opened and waited on, a writer lets it go.
        std::atomic<bool> answered{false}, released{false};
        // Keeps a blocked call from hanging the test. It waits up to 200 times 100 ms, about 20
        // seconds, for both calls to answer; for paths other than the fifo it then simply ends.
        std::thread valve([&] {
            for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(100ms);
            // Loops instead of opening once, because set_icon and new may each get stuck on the
            // fifo, one after the other.
            while (!answered && refused == fifo) {
                released = true;
                // With O_NONBLOCK this open fails at once when no reader is there, so the valve
                // can't get stuck itself. When a reader is waiting, the open releases it and the
                // close gives it the end of the file.
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(100ms);
            }
        });
        const auto r = call("tray", "set_icon", {{"rid", tray}, {"icon", refused.string()}});
        const auto made = call("tray", "new", {{"options", {{"id", "by-path"}, {"icon", refused.string()}}}});
        // Must be set before the join: the valve leaves its loops on this flag, and for the fifo
        // the second loop has no other end.
        answered = true;
        valve.join();
        // The whole text is compared, not a part of it, so a reason that differs from one path to
        // the next would fail here.
        seen.check(r.error == "cannot read the icon " + refused.string(), refused.string() + " is refused: " + r.error);
        seen.check(made.error == "cannot read the icon " + refused.string(), "new with " + refused.string() + ": " + made.error);
        seen.check(!released, refused.string() + " answers without waiting for a writer");
    }
    // A small file of a huge picture is refused before its pixels take memory.
    Json huge = Json::array();
    // A picture of one colour packs into few bytes, but 3000 by 3000 pixels at 4 bytes each would
    // unpack to 36,000,000. It is sent as bytes, so the path rules above play no part.
    for (unsigned char b : png_bytes(3000)) huge.push_back(b);
    const auto big = call("tray", "set_icon", {{"rid", tray}, {"icon", huge}});
    seen.check(big.error.find("larger than 1024 pixels") != std::string::npos, "a huge picture is refused: " + big.error);
    seen.check(names_in(temp) == before, "a refused icon writes no picture");
    // Every refused `new` in the loop used this one id, so a single lookup covers them all.
    seen.check(call("tray", "get_by_id", {{"id", "by-path"}}).ok == Json(nullptr), "a refused new makes no tray");
}

// The pictures go to the application's own cache folder, private to the
// user, or to a folder the page's own fs plugin may write in; a tray id
// never names another folder.
void picture_folders(AppHandle& app, PluginCaller& call, Seen& seen, std::uint32_t tray, const fs::path& temp,
                     const Json& icon) {
    // Nothing here creates this folder, so finding it at the end of these checks would mean that a
    // refused call had made it.
    const fs::path config = fs::path(std::getenv("HOME")) / ".config" / "quill-tray-test";
    const auto made = call("tray", "new", {{"options", {{"id", "elsewhere"}, {"icon", icon}, {"tempDirPath", config.string()}}}});
    seen.check(made.error == "forbidden path: " + config.string(), "a folder the page may not write is refused: " + made.error);
    seen.check(call("tray", "get_by_id", {{"id", "elsewhere"}}).ok == Json(nullptr), "and makes no tray");
    const auto moved = call("tray", "set_temp_dir_path", {{"rid", tray}, {"path", config.string()}});
    seen.check(moved.error == "forbidden path: " + config.string(), "set_temp_dir_path refuses it too: " + moved.error);
    seen.check(!fs::exists(config), "the refused folder is not made");

    // Null takes the tray back to the application's own folder. It must come before the set_icon
    // below, whose picture is then looked for in the cache.
    seen.check(call("tray", "set_temp_dir_path", {{"rid", tray}, {"path", nullptr}}).ok == Json(nullptr),
               "set_temp_dir_path null");
    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", icon}}).ok == Json(nullptr), "an icon in the own folder");
    const fs::path own = app.dirs().cache / "tray";
    std::size_t writer_pictures = 0;
    // Each matching name adds 1. The tray's earlier pictures went to `temp`, so exactly one is
    // expected here.
    for (const auto& n : names_in(own)) writer_pictures += n.find("-writer-") != std::string::npos;
    seen.check(writer_pictures == 1, "the picture is in the cache's tray folder");
    // An exact match: a single bit for the group or for others would fail it.
    seen.check(mode_of(own) == 0700, "which only the user may enter");
    seen.check(call("tray", "set_temp_dir_path", {{"rid", tray}, {"path", temp.string()}}).ok == Json(nullptr),
               "set_temp_dir_path back");

    // Joined to `temp` as it stands, this id would climb two folders, from data/assets/tray-icons
    // up to data.
    const auto odd = call("tray", "new", {{"options", {{"id", "../../escape"}, {"icon", icon}, {"tempDirPath", temp.string()}}}});
    seen.check(odd.ok.has_value(), "an id with slashes is a name only: " + odd.error);
    bool inside = false;
    for (const auto& n : names_in(temp)) inside |= n.find("escape") != std::string::npos && n.find('/') == std::string::npos;
    seen.check(inside, "its picture is in the folder");
    // Two parents above `temp` is the data folder, where the climbing id would have put its
    // picture. The second half looks there for an entry named just "escape".
    seen.check(!fs::exists(temp.parent_path().parent_path() / "escape-1.png") && names_in(app.dirs().data).count("escape") == 0,
               "and nowhere above it");
    call("tray", "remove_by_id", {{"id", "../../escape"}});
}

// Builds one tray, "writer", and takes it through its life: registration, menu, changes, refusals,
// removal. The helpers above work on the same tray by its rid, so they must run before it is
// removed.
void scenario(AppHandle& app, TrayHost& host, Seen& seen) {
    PluginCaller call(app);
    const std::string identifier = context().config.identifier;
    // Asks every registered item for its Id over the bus on each call. It gives nothing until the
    // item has registered, so callers poll it.
    auto item_with_id = [&](const std::string& id) -> std::optional<Item> {
        for (const auto& item : host.items())
            if (item_property(host.bus(), item, "Id") == id) return item;
        return std::nullopt;
    };

    // The application's own tray is there by its id.
    auto main_rid = call("tray", "get_by_id", {{"id", "main"}});
    seen.check(main_rid.ok && main_rid.ok->is_number_unsigned(), "get_by_id finds main: " + main_rid.error);
    auto again = call("tray", "get_by_id", {{"id", "main"}});
    // The same rid twice shows that a lookup doesn't open a new handle each time.
    seen.check(again.ok == main_rid.ok, "get_by_id gives the same rid again");
    seen.check(call("tray", "get_by_id", {{"id", "nobody"}}).ok == Json(nullptr), "an unknown id is null");

    // A menu from the menu plugin.
    auto rid = [](const Reply& r) { return r.ok && r.ok->is_object() ? (*r.ok)["rid"].get<std::uint32_t>() : 0u; };
    // The handler's text names channel 7, the channel that is read below after the click.
    const auto scene = rid(call("menu", "new", {{"kind", "MenuItem"}, {"handler", "__CHANNEL__:7"},
                                                 {"options", {{"id", "scene"}, {"text", "New scene"}}}}));
    // The items mix the rid of an item made before with the description of one made on the spot.
    // Their order here is the order expected on the bus.
    const auto menu = rid(call("menu", "new", {{"kind", "Menu"}, {"options", {{"items", Json::array({scene,
        Json{{"kind", "MenuItem"}, {"id", "notes"}, {"text", "Notes"}}})}}}}));

    const std::string bytes = png_bytes();
    Json icon = Json::array();
    for (unsigned char b : bytes) icon.push_back(b);
    // A folder the page's own fs plugin may write in.
    const fs::path assets = app.dirs().data / "assets";
    const fs::path temp = assets / "tray-icons";
    // Only the parent is made here; the tray-icons folder itself is left to the tray calls.
    fs::create_directories(assets);
    auto made = call("tray", "new", {{"options", {{"id", "writer"}, {"icon", icon}, {"menu", menu},
                                                  {"title", "Writing"}, {"tooltip", "Quillmark writing"},
                                                  {"tempDirPath", temp.string()}}}});
    seen.check(made.ok && (*made.ok)["id"] == "writer", "tray new: " + made.error);
    const auto tray = rid(made);
    seen.check(call("tray", "new", {{"options", {{"id", "writer"}}}}).error.find("exists already") != std::string::npos,
               "an id is used once");

    std::optional<Item> item;
    // The predicate stores each lookup in `item`, so the one that succeeds is kept for the rest of
    // the scenario. The item's Id is the application identifier, a dash and the tray's id.
    seen.check(eventually([&] { return (item = item_with_id(identifier + "-writer")).has_value(); }),
               "the page's tray registers as a status-notifier item");
    // Everything below dereferences `item`, so without one the scenario has to end here.
    if (!item) return;
    seen.check(item_property(host.bus(), *item, "Title") == "Writing", "the title reaches the item");
    seen.check(item_property(host.bus(), *item, "IconThemePath") == temp.string(), "the icon folder reaches the item");
    // The property is the file's name without ".png". It is kept to be compared after the next
    // set_icon.
    const std::string icon_name = item_property(host.bus(), *item, "IconName");
    seen.check(fs::exists(temp / (icon_name + ".png")), "the icon is saved in the temporary folder: " + icon_name);

    const std::string menu_path = item_property(host.bus(), *item, "Menu");
    std::vector<Entry> entries;
    seen.check(eventually([&] {
                   // The last answer stays in `entries`, because the click below needs the id that
                   // the bus gave the first entry.
                   entries = menu_entries(host.bus(), *item, menu_path);
                   return labels(entries) == std::vector<std::string>{"New scene", "Notes"};
               }),
               "the tray's menu is the page's menu");
    if (entries.size() == 2) {
        // The arguments of a dbusmenu Event are the entry's id, the kind of event, a variant of
        // data and a timestamp. The last two are zero here.
        GVariant* clicked = call_item(host.bus(), *item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u),
                                     nullptr);
        if (clicked) g_variant_unref(clicked);
        auto channel = call.channel(7);
        seen.check(eventually([&] { return channel->messages().size() == 1; }), "a click reaches the item's handler");
        if (!channel->messages().empty()) seen.check(channel->messages()[0] == Json{{"id", "scene"}}, "with its id");
    }

    // The menu follows the page's changes.
    call("menu", "set_text", {{"rid", scene}, {"text", "New act"}});
    seen.check(eventually([&] {
                   // The menu's path is read afresh on every try, so the check doesn't rely on the
                   // path staying the same after a change.
                   return labels(menu_entries(host.bus(), *item, item_property(host.bus(), *item, "Menu"))) ==
                          std::vector<std::string>{"New act", "Notes"};
               }),
               "the tray's menu follows set_text");

    // Title, icon and visibility.
    seen.check(call("tray", "set_title", {{"rid", tray}, {"title", "Act two"}}).ok.has_value(), "set_title");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Title") == "Act two"; }), "the title changes");
    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", icon}}).ok.has_value(), "set_icon");
    // The very same bytes are set again, so the new name comes from the call and not from a
    // different picture.
    seen.check(eventually([&] { return item_property(host.bus(), *item, "IconName") != icon_name; }),
               "a new icon has a new name");
    seen.check(call("tray", "set_visible", {{"rid", tray}, {"visible", false}}).ok.has_value(), "set_visible");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Status") == "Passive"; }), "hidden is passive");
    seen.check(call("tray", "set_visible", {{"rid", tray}, {"visible", true}}).ok.has_value(), "set_visible true");
    seen.check(eventually([&] { return item_property(host.bus(), *item, "Status") == "Active"; }), "shown is active");
    // These calls are checked only for answering null; no effect on the item is looked for. The
    // rid is added in the loop, and the null icon is accepted.
    for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
             {"set_tooltip", {{"tooltip", "x"}}},
             {"set_icon_as_template", {{"asTemplate", true}}},
             {"set_show_menu_on_left_click", {{"onLeft", false}}},
             {"set_icon_with_as_template", {{"icon", nullptr}, {"asTemplate", false}}},
             {"set_temp_dir_path", {{"path", temp.string()}}},
         }) {
        args["rid"] = tray;
        seen.check(call("tray", command, args).ok == Json(nullptr), command);
    }
    seen.check(call("tray", "set_icon", {{"rid", tray}, {"icon", Json::array({1, 2, 3})}}).error.find("no image") !=
                   std::string::npos, "bytes that are no picture are refused");

    // Both helpers need the tray alive and its folder set to `temp`, which the last entry of the
    // loop above has just set again.
    icon_paths(app, call, seen, tray, temp);
    picture_folders(app, call, seen, tray, temp, icon);

    seen.check(call("tray", "remove_by_id", {{"id", "writer"}}).ok == Json(nullptr), "remove_by_id");
    seen.check(call("tray", "get_by_id", {{"id", "writer"}}).ok == Json(nullptr), "a removed tray is gone");
    // The rid from `new` is used once more after the removal by id, to show that removing the tray
    // closes its handle too.
    seen.check(call("tray", "set_title", {{"rid", tray}, {"title", "x"}}).error.find("invalid") != std::string::npos,
               "its rid is closed");
}

TEST(TrayPlugin, APageTrayIconWithItsMenuOnTheStatusNotifierHost) {
    // The host is there before the shell starts, so the trays find it when they register, and it
    // outlives the scenario that refers to it.
    TrayHost host;
    run_scenario([&](AppHandle& app, Seen& seen) { scenario(app, host, seen); });
}

}  // namespace
}  // namespace shell::testing_display
