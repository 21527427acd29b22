// The dispatcher and the catalogue, through the real dispatch path over the
// headless app: names, kinds, argument errors, reply kinds, and the bodies
// of the shell's own commands.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "lib/catalogue.hpp"
#include "lib/dispatcher.hpp"
#include "open_files/opened_files.hpp"
#include "recording_responder.hpp"

namespace quill::commands {
namespace {
namespace fs = std::filesystem;
using shell::InvokeReply;

// The fixture holds a headless app with a main and a splash window, and sends commands through
// dispatch_command with a responder that records the answer. Tests use call_json for JSON
// arguments and call for raw bodies, then unwrap the outcome with json_of or error_of.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep apart tests that run at the same time in
        // separate processes.
        root_ = fs::temp_directory_path() / ("dispatch-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut off may have left a folder of the same name, so it is removed before
        // the app is given this root.
        fs::remove_all(root_);
        fs::create_directories(root_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(root_);
        main_ = app_->add_window("main", false);
        splash_ = app_->add_window("splashscreen", true);
    }
    void TearDown() override { fs::remove_all(root_); }

    // For a name that was not handled, reply is empty and thread is a default id; the responder is
    // there in both cases so that a test can count its answers.
    struct Outcome {
        bool handled;
        std::optional<InvokeReply> reply;
        std::thread::id thread;
        std::shared_ptr<shell::testing::RecordingResponder> responder;
    };

    Outcome call(std::string name, IpcPayload payload, std::string label = "main") {
        auto responder = std::make_shared<shell::testing::RecordingResponder>();
        shell::Invoke invoke;
        invoke.command = std::move(name);
        invoke.payload = std::move(payload);
        invoke.webview_label = std::move(label);
        // Channels are also kept in channels_, so they last as long as the fixture. The function
        // holds this and must not be called after the fixture is gone.
        invoke.channel = [this](std::uint32_t id) {
            auto c = std::make_shared<shell::testing::RecordingChannel>(id);
            channels_.push_back(c);
            return c;
        };
        invoke.responder = responder;
        const bool handled = dispatch_command(invoke, *app_);
        // Returns before the wait, because a name that is handed back gets no answer and there
        // would be nothing to wait for.
        if (!handled) return {false, std::nullopt, {}, responder};
        auto reply = responder->wait();
        return {true, reply, responder->thread(), responder};
    }
    Outcome call_json(std::string name, std::string_view json, std::string label = "main") {
        return call(std::move(name), IpcPayload{json::Json::parse(json)}, std::move(label));
    }
    // An error travels as a JSON string, so it is parsed to remove the quotes and escapes. The
    // placeholder text for a reply of another kind makes the caller's comparison fail with
    // something readable instead of reading an empty reply.
    static std::string error_of(const Outcome& o) {
        EXPECT_TRUE(o.reply);
        if (!o.reply || o.reply->kind != InvokeReply::Kind::error) return "<not an error>";
        return json::Json::parse(o.reply->json).get<std::string>();
    }
    // The counterpart of error_of for JSON replies; here the placeholder is itself a JSON string,
    // unequal to the values the tests expect.
    static json::Json json_of(const Outcome& o) {
        EXPECT_TRUE(o.reply);
        if (!o.reply || o.reply->kind != InvokeReply::Kind::json) return "<not json>";
        return json::Json::parse(o.reply->json);
    }

    fs::path root_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    std::shared_ptr<shell::testing::HeadlessWindow> main_, splash_;
    std::vector<std::shared_ptr<shell::testing::RecordingChannel>> channels_;
};

TEST_F(Dispatch, CatalogueHoldsEveryNameOnceAndEachDispatches) {
    auto rows = catalogue();
    // The size is asserted here and again for the set of names, so a new command means changing
    // both numbers.
    ASSERT_EQ(rows.size(), 128u);
    std::set<std::string_view> names;
    for (const auto& row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // Compares addresses, not contents: the lookup must return the catalogue's own row. The
        // loop therefore takes each row by reference, as a copy would have another address.
        EXPECT_EQ(find_command(row.name), &row);
    }
    EXPECT_EQ(names.size(), 128u);
    // Kinds of a few rows from each part of the table.
    EXPECT_EQ(find_command("set_native_theme")->kind, Kind::sync);
    EXPECT_EQ(find_command("vault_password_resolve")->kind, Kind::async);
    EXPECT_EQ(find_command("local_ai_generate")->kind, Kind::sync);
    EXPECT_EQ(find_command("local_lora_save")->kind, Kind::async);
    // The first and last rows are pinned, so a command added at either end of the table changes
    // these two lines.
    EXPECT_EQ(rows.front().name, "set_native_theme");
    EXPECT_EQ(rows.back().name, "local_lora_save");
}

TEST_F(Dispatch, UnknownNamesAreHandedBack) {
    // Names must match exactly. The list tries other capitals, a trailing space, an empty name, an
    // unknown one and one with a plugin prefix; each must come back unhandled and without an
    // answer.
    for (const char* name : {"Set_Native_Theme", "set_native_theme ", "", "no_such_command", "plugin:fs|read_file"}) {
        auto o = call_json(name, "{}");
        EXPECT_FALSE(o.handled) << name;
        EXPECT_EQ(o.responder->answers(), 0) << name;
    }
    EXPECT_EQ(find_command("SET_NATIVE_THEME"), nullptr);
}

TEST_F(Dispatch, ArgumentErrors) {
    struct Case {
        std::string name;
        std::optional<std::string> json;  // none: a raw body
        std::string error;
    };
    // The texts are compared whole, since they tell apart a missing key, a null and a value of the
    // wrong type. A raw body has its own message, while a JSON array is reported as lacking the
    // key.
    const Case cases[] = {
        {"set_native_theme", "{}",
         "invalid args `dark` for command `set_native_theme`: command set_native_theme missing required key dark"},
        {"set_native_theme", R"({"dark":null})",
         "invalid args `dark` for command `set_native_theme`: invalid type: null, expected a boolean"},
        {"set_native_theme", R"({"dark":"yes"})",
         "invalid args `dark` for command `set_native_theme`: invalid type: string \"yes\", expected a boolean"},
        {"disk_free_bytes", std::nullopt,
         "invalid args `path` for command `disk_free_bytes`: command disk_free_bytes expected a value for key path "
         "but the IPC call used a bytes payload"},
        {"disk_free_bytes", "[]",
         "invalid args `path` for command `disk_free_bytes`: command disk_free_bytes missing required key path"},
        {"install_token", R"({"candidate":5})",
         "invalid args `candidate` for command `install_token`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        // The two raw bytes have no meaning; the command should fail on the kind of payload before
        // looking at them.
        auto o = c.json ? call_json(c.name, *c.json) : call(c.name, IpcPayload{Bytes{1, 2}});
        EXPECT_EQ(error_of(o), c.error) << c.name;
    }
}

TEST_F(Dispatch, SetNativeThemeSetsTheCallingWindow) {
    // The unknown key "extra" is ignored and does not cause an argument error.
    EXPECT_EQ(json_of(call_json("set_native_theme", R"({"dark":true,"extra":[1]})")), json::Json(nullptr));
    EXPECT_EQ(main_->state().theme, shell::Theme::dark);
    EXPECT_EQ(json_of(call_json("set_native_theme", R"({"dark":false})")), json::Json(nullptr));
    EXPECT_EQ(main_->state().theme, shell::Theme::light);
    // The calls came from main, so the splash window must still have no theme set.
    EXPECT_FALSE(splash_->state().theme);

    // A refusal of the shell is logged, and the reply is still null.
    std::vector<std::string> logged;
    // The observer writes to a local vector by reference, so the previous one has to be put back
    // before this test ends. Filtering on the target keeps other log lines out of the exact
    // comparison.
    auto previous = log::set_observer([&](const log::Record& r) {
        if (r.target == "quill_mark_lib") logged.push_back(r.message);
    });
    main_->refuse_theme("no theme here");
    EXPECT_EQ(json_of(call_json("set_native_theme", R"({"dark":true})")), json::Json(nullptr));
    log::set_observer(previous);
    EXPECT_EQ(logged, (std::vector<std::string>{"set_native_theme failed: no theme here"}));

    // A web view that is no window's own.
    EXPECT_NE(error_of(call_json("set_native_theme", R"({"dark":true})", "elsewhere")).find("invalid args `window`"),
              std::string::npos);
}

TEST_F(Dispatch, CloseSplashscreenShowsMainAndClosesTheSplash) {
    EXPECT_EQ(json_of(call_json("close_splashscreen", "{}")), json::Json(nullptr));
    EXPECT_EQ(main_->calls(), (std::vector<std::string>{"show", "focus"}));  // not unminimised
    EXPECT_TRUE(main_->state().visible);
    // The test holds its own pointer to the splash window and can therefore read its calls after
    // the app has dropped it.
    EXPECT_EQ(splash_->calls(), (std::vector<std::string>{"close"}));
    EXPECT_EQ(app_->window_labels(), (std::vector<std::string>{"main"}));
    // A second call finds the splash gone.
    EXPECT_EQ(json_of(call_json("close_splashscreen", "{}")), json::Json(nullptr));
    // The second run shows and focuses main again, two calls more, while the splash stays at its
    // single close.
    EXPECT_EQ(main_->calls().size(), 4u);
    EXPECT_EQ(splash_->calls().size(), 1u);
}

TEST_F(Dispatch, TakeOpenedFilesOnceAndGrantsThem) {
    const fs::path file = root_ / "scene one.fountain";
    std::ofstream(file) << "INT. ROOM";
    // The files are collected first and then handed to the app as managed state, which is where
    // the command finds them.
    auto urls = open_files::collect_opened_files({file.string()}, std::nullopt);
    app_->manage(std::make_shared<open_files::OpenedFiles>(urls));
    // Checked before the command runs, so that the later check shows the permission came from
    // taking the files and not from the app's start.
    EXPECT_FALSE(app_->fs_scope().is_allowed(file));
    const auto first = json_of(call_json("take_opened_files", "{}"));
    // The root is put into the expected address as it is, which holds as long as the temporary
    // path has no characters that need escaping. The space in the file's name becomes %20.
    EXPECT_EQ(first, json::Json::array({"file://" + root_.string() + "/scene%20one.fountain"}));
    EXPECT_TRUE(app_->fs_scope().is_allowed(file));
    // The first call marked the list as taken, so the second gets an empty array and not an error.
    EXPECT_EQ(json_of(call_json("take_opened_files", "{}")), json::Json::array());
    EXPECT_TRUE(app_->state<open_files::OpenedFiles>().record.lock_anyway()->taken);
}

TEST_F(Dispatch, DiskFreeBytes) {
    const fs::path file = root_ / "f.txt";
    std::ofstream(file) << "x";
    // The arguments are built as a JSON value and then written out, so that characters in the path
    // are escaped properly.
    const auto at_root = json_of(call_json("disk_free_bytes", json::Json{{"path", root_.string()}}.dump()));
    ASSERT_TRUE(at_root.is_number_unsigned());
    EXPECT_GT(at_root.get<std::uint64_t>(), 0u);
    // A file, and a folder not made yet, are measured on the nearest folder.
    for (const fs::path& p : {file, root_ / "not" / "yet" / "made"}) {
        const auto v = json_of(call_json("disk_free_bytes", json::Json{{"path", p.string()}}.dump()));
        ASSERT_TRUE(v.is_number_unsigned()) << p;
        // Free space moves a little under a busy machine; the same volume.
        const auto a = static_cast<double>(at_root.get<std::uint64_t>()), b = static_cast<double>(v.get<std::uint64_t>());
        // The gap is taken relative to the first reading: with 100 GB free at the root, a second
        // reading of 96 GB passes and one of 94 GB does not.
        EXPECT_LT(std::abs(a - b) / a, 0.05) << p;
    }
    EXPECT_TRUE(json_of(call_json("disk_free_bytes", R"({"path":"/"})")).is_number_unsigned());
    // No part of this relative path exists, so there is no nearest folder to measure; the empty
    // path ends in the same error.
    EXPECT_EQ(error_of(call_json("disk_free_bytes", R"({"path":"no-such-folder-here/deeper"})")), "no such folder");
    EXPECT_EQ(error_of(call_json("disk_free_bytes", R"({"path":""})")), "no such folder");
    // The length of 6 is needed: four characters, the zero byte and the x. Without it the string
    // would end at the zero byte and the path would be a plain "/tmp".
    const auto nul = error_of(call(
        "disk_free_bytes", IpcPayload{json::Json{{"path", std::string("/tmp\0x", 6)}}}));
    EXPECT_NE(nul.find("nul byte"), std::string::npos) << nul;
}

TEST_F(Dispatch, FixedAnswers) {
    EXPECT_EQ(json_of(call_json("round_trip_available", "{}")), json::Json(true));
    EXPECT_EQ(json_of(call_json("local_mesh_supported", "{}")), json::Json(false));
    // The candidate's text makes no difference to the answer, but the key must still be present,
    // as the next check shows.
    EXPECT_EQ(json_of(call_json("install_token", R"({"candidate":"anything at all"})")), json::Json(nullptr));
    EXPECT_EQ(error_of(call_json("install_token", "{}")),
              "invalid args `candidate` for command `install_token`: command install_token missing required key "
              "candidate");
}

TEST(Replies, Kinds) {
    auto json = to_reply(json_reply(Json{{"a", 1}, {"b", "c"}}));
    EXPECT_EQ(json.kind, InvokeReply::Kind::json);
    EXPECT_EQ(json.json, R"({"a":1,"b":"c"})");
    EXPECT_EQ(to_reply(null_reply()).json, "null");
    // The values 0 and 255 show that bytes go through untouched, without being read as text.
    auto bytes = to_reply(bytes_reply(Bytes{0, 255, 7}));
    EXPECT_EQ(bytes.kind, InvokeReply::Kind::bytes);
    EXPECT_EQ(bytes.bytes, (Bytes{0, 255, 7}));
    auto error = to_reply(fail("a job is running; stop it first"));
    EXPECT_EQ(error.kind, InvokeReply::Kind::error);
    // The error text arrives quoted, as a JSON string, which is why error_of has to parse it.
    EXPECT_EQ(error.json, R"("a job is running; stop it first")");
    // A value the writer refuses becomes a failure with the writer's text.
    auto refused = to_reply(json_reply(Json(std::string("\xc3\x28"))));
    // The byte c3 opens a two-byte character and 28 cannot continue one, so the string is not
    // valid UTF-8.
    EXPECT_EQ(refused.kind, InvokeReply::Kind::error);
    EXPECT_NE(json::Json::parse(refused.json).get<std::string>().find("invalid UTF-8"), std::string::npos);
}

TEST(OpenedFilesCollect, ArgumentsBecomeFileUrls) {
    const fs::path dir = fs::temp_directory_path() / ("collect-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "draft.fountain") << "x";
    std::ofstream(dir / "with space#1.txt") << "x";
    std::ofstream(dir / "caf\xc3\xa9.txt") << "x";
    // The link's address must keep the link's own name and not that of the file it points to.
    fs::create_symlink(dir / "draft.fountain", dir / "link.fountain");
    const std::string d = dir.string();
    struct Case {
        std::vector<std::string> args;
        std::optional<fs::path> base;
        std::vector<std::string> urls;
    };
    // Options, missing files, folders, devices, a lone dash and empty arguments give nothing.
    // Relative names are joined to the base, "./" disappears, and a file named twice is listed
    // twice, in argument order. A hash sign must be escaped, or the rest of the name would read as
    // a fragment.
    const Case cases[] = {
        {{"draft.fountain", "--verbose", d + "/missing.fountain"}, dir, {"file://" + d + "/draft.fountain"}},
        {{d + "/with space#1.txt"}, std::nullopt, {"file://" + d + "/with%20space%231.txt"}},
        {{"caf\xc3\xa9.txt"}, dir, {"file://" + d + "/caf%C3%A9.txt"}},
        {{"folder", "/dev/null", "-", ""}, dir, {}},
        {{"link.fountain", "./draft.fountain", "draft.fountain"},
         dir,
         {"file://" + d + "/link.fountain", "file://" + d + "/draft.fountain", "file://" + d + "/draft.fountain"}},
        {{"--quillmark-rpc-coordinator"}, dir, {}},
    };
    // The message uses the first argument, so each case needs at least one.
    for (const auto& c : cases) EXPECT_EQ(open_files::collect_opened_files(c.args, c.base), c.urls) << c.args.front();

    // Without a base, relative names are taken against the current folder.
    const fs::path cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back straight after the check,
    // before dir is removed.
    fs::current_path(dir);
    EXPECT_EQ(open_files::collect_opened_files({"draft.fountain"}, std::nullopt),
              std::vector<std::string>{"file://" + d + "/draft.fountain"});
    fs::current_path(cwd);
    // Goes the other way, from address to path, and must give back the space and the hash sign.
    EXPECT_EQ(open_files::file_url_path("file://" + d + "/with%20space%231.txt"), dir / "with space#1.txt");
    // A relative path has no file address and gives an empty result.
    EXPECT_FALSE(open_files::file_url("relative/path"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quill::commands
