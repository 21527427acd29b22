// The AI's read on real files through the real grant logic: a temporary
// home, the page scope's start-up forbids, the scripted dialog on a clock
// the test moves, and swaps made while the dialog is open or after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ai_read/ai_read_commands.hpp"
#include "command_harness.hpp"
#include "file_scope/startup_scope.hpp"
#include "lib/catalogue.hpp"
#include "scoped_app.hpp"
#include "temp_home.hpp"

namespace quill::ai_read {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedApp;
using testing::TempHome;

// Folds content and failure into one string, so that a single comparison covers both; the "error:
// " prefix keeps a message from passing for file content.
std::string text_of(const Result<Bytes>& r) {
    if (!r) return "error: " + r.error();
    return std::string(r->begin(), r->end());
}

class AiRead : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: the home before the app that takes its
    // root, and the clock before the env that points to it. The temporary directories are set
    // before the forbids, so what those take from the app belongs to the temporary home.
    AiRead() : app(t.root() / "unused") {
        app.set_dirs(t.dirs());
        file_scope::forbid_backend_files(app);
        dialogs().set_clock(&clock);
        docs = t.home() / "Documents";
        fs::create_directories(docs);
    }
    shell::testing::ScriptedDialogs& dialogs() { return app.scripted_dialogs(); }
    Result<Bytes> read(const fs::path& p, std::optional<std::string_view> locale = std::nullopt) {
        return ai_read(app, env, p.native(), locale);
    }
    // Allowed by the user, 0.8 s after the dialog came up.
    void allow_next() { dialogs().answer_ask(true, 800ms); }

    TempHome t;
    ScopedApp app;
    ManualClock clock;
    AiReadEnv env{&clock, {}, {}};
    fs::path docs;
};

TEST_F(AiRead, OnlyAnAllowFromAHumanReads) {
    TempHome::write(docs / "a.txt", "scene one");
    struct Case {
        std::optional<bool> confirm;
        std::chrono::nanoseconds after;
        std::string expected;
    };
    // The limit is met at exactly 800 ms: one nanosecond less, 799,999,999 ns, is declined even
    // though the answer was yes. A late yes still counts, and a slow no stays a no.
    const Case cases[] = {
        {true, 500ms, "error: declined"},
        {true, 799'999'999ns, "error: declined"},
        {true, 800ms, "scene one"},  // exactly 0.8 s
        {true, 5s, "scene one"},
        {false, 2s, "error: declined"},
        {std::nullopt, 2s, "error: declined"},  // the dialog went away unanswered
    };
    for (const auto& c : cases) {
        dialogs().answer_ask(c.confirm, c.after);
        EXPECT_EQ(text_of(read(docs / "a.txt")), c.expected) << c.after.count();
    }
}

TEST_F(AiRead, TheDialogNamesTheApprovedFileInThePagesLanguage) {
    TempHome::write(docs / "real\u202etxt.doc", "x");
    // The link's own name is harmless to show; the dialog must name the file behind it.
    fs::create_symlink(docs / "real\u202etxt.doc", docs / "link");
    allow_next();
    // The spaces around the path are trimmed before use, and "pt_BR" must find the Portuguese
    // texts despite its underscore.
    ASSERT_TRUE(read("  " + (docs / "link").native() + " ", "pt_BR"));
    const auto asked = dialogs().asked_messages();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Permitir que a IA leia este arquivo?");
    EXPECT_EQ(asked[0].message, "A IA pediu para ler este arquivo no seu computador e usá-lo no seu projeto:\n\n\"" +
                                    docs.native() + "/real\\u{202E}txt.doc\"");
    EXPECT_EQ(asked[0].ok_label, "Permitir");
    EXPECT_EQ(asked[0].cancel_label, "Não permitir");
}

TEST_F(AiRead, TheApplicationsOwnFilesAndTheUsersKeysNeverReachADialog) {
    std::vector<fs::path> refused;
    for (const auto& target : file_scope::backend_forbidden_targets(app.dirs()))
        refused.push_back(target.kind == file_scope::GrantTarget::Kind::file ? target.path : target.path / "inner.json");
    refused.push_back(t.home() / ".ssh" / "id_ed25519");
    refused.push_back(t.home() / ".config" / "other-app" / "token");
    refused.push_back(app.dirs().data / "local-models" / "model.gguf");
    // The files really exist, so a refusal cannot be put down to a missing file.
    for (const auto& p : refused) TempHome::write(p, "secret");
    // The link lies in a folder that may be read; it is refused for the file it leads to.
    fs::create_symlink(app.dirs().config / "mcp.json", docs / "notes.txt");  // a link in ~/Documents
    refused.push_back(docs / "notes.txt");
    // What the page's scope forbids, outside every off-limits folder.
    TempHome::write(docs / "private.txt", "secret");
    app.scope().forbid_file(docs / "private.txt");
    refused.push_back(docs / "private.txt");

    for (const auto& p : refused) {
        allow_next();  // would be allowed, were it asked
        EXPECT_EQ(text_of(read(p)), "error: the AI may not read that file") << p;
    }
    // The error text alone would not show this: the refusals must come without asking the user.
    EXPECT_TRUE(dialogs().asked_messages().empty());

    // No new answer is queued for this read: it uses one of the allows the refused reads left
    // over. It also shows that an ordinary file still reaches the dialog, so the empty list above
    // means something.
    TempHome::write(docs / "a.txt", "fine");
    EXPECT_EQ(text_of(read(docs / "a.txt")), "fine");
    EXPECT_EQ(dialogs().asked_messages().size(), 1u);
}

TEST_F(AiRead, ALinkRetargetedWhileTheDialogIsOpenIsNotRead) {
    TempHome::write(docs / "one.txt", "one");
    TempHome::write(docs / "two.txt", "two");
    fs::create_symlink(docs / "one.txt", docs / "link");
    // Runs while the dialog is up: the user is shown one.txt, and by the time of the answer the
    // link leads to two.txt.
    dialogs().while_open([&](const shell::MessageDialogOptions&) {
        fs::remove(docs / "link");
        fs::create_symlink(docs / "two.txt", docs / "link");
    });
    allow_next();
    EXPECT_EQ(text_of(read(docs / "link")), "error: the file changed while it was being approved");
}

TEST_F(AiRead, SwapsAfterTheApprovalCannotRedirectTheRead) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& sub)> swap;
        std::string expected;
    };
    // Its a.txt holds a text of its own, so a redirected read would show up as "other file" in the
    // comparison.
    const fs::path elsewhere = t.home() / "Elsewhere";
    TempHome::write(elsewhere / "a.txt", "other file");
    const Case cases[] = {
        {"folder replaced by another folder",
         [&](const fs::path& sub) {
             // The path stays the same letter for letter and again leads to a regular file, so
             // comparing paths would not notice the swap.
             fs::rename(sub, docs / "sub-old");
             TempHome::write(sub / "a.txt", "other file");
         },
         "error: the file changed while it was being approved"},
        {"folder replaced by a link",
         [&](const fs::path& sub) {
             // Here the path now resolves into another folder, though its spelling is unchanged.
             fs::rename(sub, docs / "sub-old");
             fs::create_directory_symlink(elsewhere, sub);
         },
         "error: the file changed while it was being approved"},
        {"file replaced by a fifo",
         [&](const fs::path& sub) {
             // A fifo is refused for its kind, so the message differs from that of a swapped
             // regular file.
             fs::remove(sub / "a.txt");
             ASSERT_EQ(::mkfifo((sub / "a.txt").c_str(), 0600), 0);
         },
         "error: that is not a file"},
        {"file removed", [&](const fs::path& sub) { fs::remove(sub / "a.txt"); },
         "error: could not read the file: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const fs::path sub = docs / "sub";
        // Each swap leaves something different behind, so both names are cleared first. On a link
        // remove_all deletes only the link, and Elsewhere stays whole for the next case. A
        // leftover sub-old with a file in it would make the next rename fail.
        fs::remove_all(sub);
        fs::remove_all(docs / "sub-old");
        TempHome::write(sub / "a.txt", "approved file");
        // Replaces the hook of the previous round; the swap falls between the user's yes and the
        // read.
        env.hooks.after_approval = [&] { c.swap(sub); };
        allow_next();
        EXPECT_EQ(text_of(read(sub / "a.txt")), c.expected) << c.name;
    }
}

TEST_F(AiRead, AFifoSwappedInAfterTheChecksNeitherBlocksNorIsRead) {
    TempHome::write(docs / "a.txt", "approved file");
    // Later than after_approval: the checks have passed by now. Opening a fifo for reading
    // normally waits for a writer, and there is none here, so a plain open of the path would hang
    // the test.
    env.hooks.before_open = [&] {
        // A rename keeps the file itself, so one already held still has its content under the new
        // name.
        fs::rename(docs / "a.txt", docs / "a-old.txt");
        ASSERT_EQ(::mkfifo((docs / "a.txt").c_str(), 0600), 0);
    };
    allow_next();
    // The held file is read, not whatever now lies at the path.
    EXPECT_EQ(text_of(read(docs / "a.txt")), "approved file");
}

TEST_F(AiRead, OnlyRegularFilesAreRead) {
    fs::create_directories(docs / "folder");
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
    // The user's yes does not help: a folder and a fifo are refused for what they are.
    for (const auto& p : {docs / "folder", docs / "pipe"}) {
        allow_next();
        EXPECT_EQ(text_of(read(p)), "error: that is not a file") << p;
    }
    EXPECT_EQ(text_of(read(docs / "missing.txt")),
              "error: could not read the file: No such file or directory (os error 2)");
    // The answer is about the path's form, not about a missing file, although no such file exists
    // either.
    EXPECT_EQ(text_of(read("Documents/a.txt")), "error: give the file's full path");
}

TEST_F(AiRead, OneDialogAtATimeAndTheNextOnlyAfterTheReadEnded) {
    TempHome::write(docs / "a.txt", "a");
    TempHome::write(docs / "b.txt", "b");
    std::mutex mutex;
    std::vector<std::string> seen;
    // Two threads report here, hence the mutex around the list.
    const auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    };
    std::thread second;
    std::atomic<bool> started{false};
    Result<Bytes> second_result = fail("not run");
    dialogs().while_open([&](const shell::MessageDialogOptions& o) {
        // The message ends with the quoted path, and `a.txt"` is six characters: starting six from
        // the end and taking five leaves "a.txt".
        note("dialog " + o.message.substr(o.message.size() - 6, 5));
        // Only the first dialog starts the second request; without the exchange the second
        // request's own dialog would start a third.
        if (!started.exchange(true))
            second = std::thread([&] { second_result = read(docs / "b.txt"); });
        std::this_thread::sleep_for(100ms);  // the second request is waiting by now
    });
    // Stretches the time between approval and read, so a second dialog that did not wait would be
    // noted before "read done".
    env.hooks.after_approval = [&] { std::this_thread::sleep_for(50ms); };
    env.hooks.after_read = [&] { note("read done"); };
    // Answers are used in the order they are queued: the no goes to a.txt, the yes to b.txt.
    dialogs().answer_ask(false, 800ms);  // the first is refused: its turn ends at once
    allow_next();
    EXPECT_EQ(text_of(read(docs / "a.txt")), "error: declined");
    // The join comes before second_result is looked at, since the other thread writes it. It also
    // frees the thread object for the second round: assigning to one still joinable would end the
    // program.
    second.join();
    EXPECT_EQ(text_of(second_result), "b");

    // Then two that are both allowed.
    seen.clear();
    // Lets the first dialog of this round start a second request again.
    started = false;
    allow_next();
    allow_next();
    second_result = fail("not run");
    EXPECT_EQ(text_of(read(docs / "a.txt")), "a");
    second.join();
    EXPECT_EQ(text_of(second_result), "b");
    // The first "read done" before "dialog b.txt" is the point: the turn lasts until the read has
    // ended, not just until the dialog closes.
    EXPECT_EQ(seen, (std::vector<std::string>{"dialog a.txt", "read done", "dialog b.txt", "read done"}));
}

TEST_F(AiRead, TheCatalogueRowReadsWithTheRealClock) {
    TempHome::write(docs / "a.txt", "through the command");
    dialogs().set_clock(nullptr);
    // With the real clock this delay is truly waited out, so it lies only 50 ms above the limit.
    dialogs().answer_ask(true, 850ms);
    testing::CommandHarness harness(app);
    const auto* row = commands::find_command("ai_read_file");
    ASSERT_TRUE(row);
    // ASSERT rather than EXPECT, as the handler is called directly below and must be of the
    // expected kind.
    ASSERT_EQ(row->kind, commands::Kind::async);
    auto call = harness.call("ai_read_file", {{"path", (docs / "a.txt").native()}, {"locale", "fr-CA"}});
    auto reply = row->handler(call);
    ASSERT_TRUE(reply) << reply.error();
    const auto& bytes = std::get<Bytes>(reply->value);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "through the command");
    EXPECT_EQ(dialogs().asked_messages().at(0).title, "Laisser l'IA lire ce fichier ?");

    dialogs().answer_ask(true, 100ms);  // too quick for a person
    auto quick = harness.call("ai_read_file", {{"path", (docs / "a.txt").native()}});
    auto refused = row->handler(quick);
    ASSERT_FALSE(refused);
    // Too quick a yes gets the same word as a no, so the caller cannot tell them apart.
    EXPECT_EQ(refused.error(), "declined");

    auto bad = harness.call("ai_read_file", {{"locale", "en"}});
    auto r = row->handler(bad);
    ASSERT_FALSE(r);
    // The given locale does not matter: the missing `path` is what the error must name.
    EXPECT_TRUE(r.error().starts_with("invalid args `path` for command `ai_read_file`")) << r.error();
}

}  // namespace
}  // namespace quill::ai_read
