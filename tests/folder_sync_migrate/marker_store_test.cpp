/*
 * Pins down how move markers are stored: one JSON file per project id, written, read back, listed
 * and removed through the marker store. Printed text is compared byte for byte, both with a
 * literal and with the JSON library's output, and a MarkerTextCache must give the same text as a
 * fresh print after any of the changes tried here. The reading tests cover accepted shapes,
 * numeric bounds and exact refusals. The last tests cover ids, absent files, listing order and the
 * labels put on file system failures.
 */
#include <gtest/gtest.h>

#include "core/fs_seam.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "headless_app.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

// Item a has all its fields filled in, while b keeps the defaults for everything but its item, so
// one marker prints both real values and nulls. Only the id varies between callers.
Marker sample_marker(std::string id) {
    Marker m;
    m.project_id = std::move(id);
    m.from = "/old";
    m.to = "/new";
    m.phase = MovePhase::copied;
    MarkerItem a;
    a.item = {"Shots/a.mov", ConflictPolicy::keep_both, true, false};
    a.outcome = ItemOutcome::copied;
    a.dest_rel = "Shots/a (2).mov";
    a.created = true;
    a.size = 5;
    a.mtime = MTime{1700000000, 42};
    a.hash = std::string(64, 'a');
    MarkerItem b;
    b.item = {"b.txt", ConflictPolicy::skip, false, true};
    m.items = {a, b};
    m.created_dirs = {"Shots"};
    // The keys are deliberately not in alphabetical order: z must still come before a in the
    // printed text, so meta has to keep its insertion order.
    m.meta = json::Json::parse(R"({"z":1,"a":[true]})");
    return m;
}

TEST(MarkerStore, WritesPrettyJsonInDeclaredOrder) {
    TempFolder dir;
    const auto folder = dir / "data" / "folder-sync-migrations";  // created with its parents
    ASSERT_TRUE(write_move_marker(folder, sample_marker("p1")));
    const std::string text = read_file(folder / "p1.json");
    const std::string expected = R"({
  "version": 1,
  "projectId": "p1",
  "from": "/old",
  "to": "/new",
  "phase": "copied",
  "items": [
    {
      "item": {
        "rel": "Shots/a.mov",
        "onConflict": "keep_both",
        "removeAfter": true,
        "disposable": false
      },
      "outcome": "copied",
      "destRel": "Shots/a (2).mov",
      "created": true,
      "size": 5,
      "mtime": [
        1700000000,
        42
      ],
      "hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    {
      "item": {
        "rel": "b.txt",
        "onConflict": "skip",
        "removeAfter": false,
        "disposable": true
      },
      "outcome": "pending",
      "destRel": null,
      "created": false,
      "size": 0,
      "mtime": null,
      "hash": null
    }
  ],
  "createdDirs": [
    "Shots"
  ],
  "pruneDirs": [],
  "meta": {
    "z": 1,
    "a": [
      true
    ]
  }
})";
    EXPECT_EQ(text, expected);
    // After a successful write the temporary name is gone and only p1.json remains.
    EXPECT_FALSE(std::filesystem::exists(folder / "p1.json.tmp"));

    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // a marker was there. Both are asserted before the double dereference.
    auto back = read_move_marker(folder, "p1");
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    EXPECT_EQ(marker_text(**back), text);
}

// The marker's text is written without a JSON tree; it must be the text the
// JSON library prints for the same marker, whatever its strings hold.
TEST(MarkerStore, TextIsTheJsonLibrarysPrintOfTheMarker) {
    // Each change is applied to a fresh sample, so the cases do not build on one another.
    const auto with = [](auto change) {
        Marker m = sample_marker("p1");
        change(m);
        return m;
    };
    const std::string awkward[] = {
        "",
        "quote \" and backslash \\",
        "tab\tline\nreturn\r bell\x07 escape\x1b del\x7f",
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac",  // valid UTF-8
        "bad \xff\xfe, cut \xe6\x97, lone \x80 and overlong \xc0\xaf",  // invalid UTF-8
        "/slash/ and {braces} [brackets] , : ;",
    };
    std::vector<Marker> markers = {
        sample_marker("p1"),
        with([](Marker& m) { m.items.clear(); }),
        with([](Marker& m) { m.created_dirs.clear(); m.prune_dirs = {"a", "a/b"}; }),
        with([](Marker& m) { m.meta = nullptr; }),
        with([](Marker& m) { m.meta = json::Json::object(); }),
        with([](Marker& m) { m.meta = json::Json::array(); }),
        with([](Marker& m) { m.meta = "line\nbreak"; }),
        with([](Marker& m) { m.meta = json::Json::parse(R"({"deep":{"list":[1,-2,3.5,{"e":{}},[]],"s":"x\ny"},"n":null})"); }),
        with([](Marker& m) {
            // The largest 32-bit and 64-bit unsigned values must print in full digits. A detour
            // through a double would turn 18446744073709551615 into 18446744073709551616.
            m.version = 4294967295u;
            m.items[0].size = 18446744073709551615ull;
            m.items[0].mtime = MTime{0, 999999999};
            m.items[1].mtime = MTime{18446744073709551615ull, 0};
        }),
    };
    for (const std::string& s : awkward) {
        markers.push_back(with([&](Marker& m) {
            m.from = s;
            m.to = s;
            m.items[0].item.rel = s;
            m.items[0].dest_rel = s;
            // The sample leaves this hash null, so here an optional field also goes from null to a
            // string, even to an empty one, which must print as "" and not as null.
            m.items[1].hash = s;
            m.created_dirs = {s, "plain"};
            m.prune_dirs = {s};
        }));
    }
    for (const auto phase : {MovePhase::copying, MovePhase::copied, MovePhase::removing})
        markers.push_back(with([&](Marker& m) { m.phase = phase; }));
    for (const auto outcome : {ItemOutcome::pending, ItemOutcome::copied, ItemOutcome::identical, ItemOutcome::skipped,
                               ItemOutcome::missing})
        markers.push_back(with([&](Marker& m) { m.items[1].outcome = outcome; }));
    for (const auto policy : {ConflictPolicy::overwrite, ConflictPolicy::skip, ConflictPolicy::keep_both})
        markers.push_back(with([&](Marker& m) { m.items[0].item.on_conflict = policy; }));
    // The replace handler is needed for the invalid UTF-8 strings above, on which dump would throw
    // by default. The false argument keeps valid non-ASCII text unescaped.
    for (std::size_t i = 0; i < markers.size(); ++i)
        EXPECT_EQ(marker_text(markers[i]), to_json(markers[i]).dump(2, ' ', false, json::Json::error_handler_t::replace))
            << "marker " << i;

    // One cache through every marker above and back again: items that
    // change, appear, go and come back as they were printed before, and
    // markers without items, must all give the text printed afresh.
    MarkerTextCache cache;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < markers.size(); ++k) {
            // The second round runs backwards, so the last marker is asked for twice in a row,
            // which also covers a marker that has not changed since the previous call.
            const std::size_t i = round == 0 ? k : markers.size() - 1 - k;
            EXPECT_EQ(cache.text(markers[i]), marker_text(markers[i])) << "round " << round << ", marker " << i;
        }
    }
}

// A move's marker as the copy changes it: one item at a time gets its
// destination and then its outcome, size, time and hash, with folders
// recorded as they are made; each write through one cache is the fresh
// text, and what is written reads back as the marker.
TEST(MarkerStore, ACachedMarkerTextFollowsEveryChangeOfTheMove) {
    TempFolder dir;
    Marker m;
    m.project_id = "cached";
    m.from = "/old";
    m.to = "/new";
    // Ten files share a folder: item 27 becomes d2/f27.bin.
    for (int i = 0; i < 40; ++i) {
        MarkerItem mi;
        mi.item = CopyItem{"d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".bin", ConflictPolicy::keep_both,
                           true, false};
        m.items.push_back(std::move(mi));
    }
    MarkerTextCache cache;
    for (std::size_t i = 0; i < m.items.size(); ++i) {
        // The reference stays valid because nothing is added to or removed from the items inside
        // this loop.
        MarkerItem& mi = m.items[i];
        mi.dest_rel = mi.item.rel;
        mi.created = true;
        // True at 0, 10, 20 and 30, the first file of each folder, so the list of created folders
        // grows while the items around it stay the same.
        if (i % 10 == 0) m.created_dirs.push_back("d" + std::to_string(i / 10));
        ASSERT_EQ(cache.text(m), marker_text(m)) << "before copy " << i;
        // The cache has just produced this same text, so the write goes through it with nothing
        // changed; the read below proves that the file still gets the whole marker.
        ASSERT_TRUE(write_move_marker(dir.path(), m, &cache));
        auto back = read_move_marker(dir.path(), "cached");
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(marker_text(**back), marker_text(m)) << "read back before copy " << i;
        // Items 3, 10, 17, 24, 31 and 38 come out identical and the rest copied, so both outcomes
        // pass through the cache.
        mi.outcome = i % 7 == 3 ? ItemOutcome::identical : ItemOutcome::copied;
        mi.size = 4096 + i;
        mi.mtime = MTime{1700000000 + i, static_cast<std::uint32_t>(i * 1000)};
        mi.hash = std::string(64, static_cast<char>('a' + i % 6));
        ASSERT_EQ(cache.text(m), marker_text(m)) << "after copy " << i;
    }
    m.phase = MovePhase::copied;
    // The cache has seen 40 items and must now print 39, without the last one and without a comma
    // left after the new last item. The phase changes in the same step.
    m.items.pop_back();
    EXPECT_EQ(cache.text(m), marker_text(m));
}

TEST(MarkerStore, ReadsWhatTheFormatAllowsAndRefusesTheRest) {
    TempFolder dir;
    // Left without its closing brace so that each case can append keys before ending the object.
    // Version 7 also shows that the reader accepts a version other than 1.
    const auto base = R"({"version":7,"projectId":"p","from":"/a","to":"/b","phase":"copying","items":[)"
                      R"({"item":{"rel":"x","onConflict":"skip"},"outcome":"pending","created":false,"size":0}],)"
                      R"("createdDirs":[],"pruneDirs":[])";
    struct Case {
        std::string text;
        std::string error;  // empty: reads fine
    };
    // Only some fields may be absent: a marker without meta reads, one without createdDirs is
    // refused. A repeated key is an error rather than the last value winning, and the array form
    // gives the fields by position, in the order they are printed.
    const Case cases[] = {
        {std::string(base) + "}", ""},                                       // no meta, defaults in items
        {std::string(base) + R"(,"meta":{"k":2},"extra":true})", ""},        // an unknown key
        {std::string(base) + R"(,"meta":null,"version":1})", "marker unreadable: duplicate key `version`"},
        {R"({"version":1,"projectId":"p","from":"/a","to":"/b","phase":"copying","items":[],"pruneDirs":[]})",
         "marker unreadable: missing field `createdDirs`"},
        {R"({"version":1,"projectId":"p","from":"/a","to":"/b","phase":"done","items":[],"createdDirs":[],"pruneDirs":[]})",
         "marker unreadable: unknown variant `done`, expected one of `copying`, `copied`, `removing`"},
        {R"([1,"p","/a","/b","copied",[],["d"],[],null])", ""},  // the array form
        {"{not json", "marker unreadable: "},
        {R"({"version":1,"projectId":"?p","from":"/a","to":"/b","phase":"copied","items":[],"createdDirs":[],"pruneDirs":[]})",
         "marker unreadable: bad project id"},  // an id no marker file can have
    };
    for (const auto& c : cases) {
        write_file(dir / "p.json", c.text);
        auto m = read_move_marker(dir.path(), "p");
        if (c.error.empty()) {
            ASSERT_TRUE(m) << c.text << ": " << m.error();
            ASSERT_TRUE(*m);
            EXPECT_EQ((*m)->project_id, "p");
        } else {
            ASSERT_FALSE(m) << c.text;
            // Compared by prefix because the "{not json" case fixes only the label, leaving the
            // parser's own wording free.
            EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
        }
    }
    write_file(dir / "p.json", std::string(base) + "}");
    auto m = read_move_marker(dir.path(), "p");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->version, 7u);
    // An absent meta reads as null, an absent removeAfter as false and an absent destRel as no
    // value.
    EXPECT_TRUE((*m)->meta.is_null());
    EXPECT_FALSE((*m)->items[0].item.remove_after);
    EXPECT_FALSE((*m)->items[0].dest_rel);
}

// One row per length and bound the reader checks: each side of the bound.
TEST(MarkerStore, EveryLengthAndBoundHasARowOnEachSide) {
    TempFolder dir;
    // The three values are passed as raw JSON text, so that numbers too large, negative or
    // fractional for the C++ fields can still be written into the file.
    const auto marker = [](std::string version, std::string size, std::string mtime) {
        return R"({"version":)" + version + R"(,"projectId":"p","from":"/a","to":"/b","phase":"copied","items":[)"
               R"({"item":{"rel":"x","onConflict":"skip"},"outcome":"copied","destRel":"x","created":true,"size":)" +
               size + R"(,"mtime":)" + mtime + R"(}],"createdDirs":[],"pruneDirs":[]})";
    };
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: reads fine; else what the message holds
    };
    // For nanoseconds, 999999999 reads and 1000000000 is refused with a message of its own.
    // 4294967296 no longer fits 32 bits, and for it the row only asks that the number appear in
    // the message.
    const Row rows[] = {
        {"version at 2^32-1", marker("4294967295", "0", "null"), ""},
        {"version at 2^32", marker("4294967296", "0", "null"), "4294967296"},
        {"negative version", marker("-1", "0", "null"), "-1"},
        {"size at 2^64-1", marker("1", "18446744073709551615", "null"), ""},
        {"negative size", marker("1", "-1", "null"), "-1"},
        {"fractional size", marker("1", "1.5", "null"), "1.5"},
        {"mtime of two", marker("1", "0", "[1700000000,999999999]"), ""},
        {"mtime of one", marker("1", "0", "[1700000000]"), "invalid length 1, expected a tuple of size 2"},
        {"mtime of three", marker("1", "0", "[1,2,3]"), "invalid length 3, expected a tuple of size 2"},
        {"mtime of none", marker("1", "0", "[]"), "invalid length 0, expected a tuple of size 2"},
        {"nanoseconds at 10^9", marker("1", "0", "[1,1000000000]"),
         "invalid value: integer `1000000000`, expected nanoseconds below 1000000000"},
        {"nanoseconds past 2^32", marker("1", "0", "[1,4294967296]"), "4294967296"},
        {"negative seconds", marker("1", "0", "[-1,0]"), "-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir / "p.json", row.text);
        auto m = read_move_marker(dir.path(), "p");
        if (row.error.empty()) {
            ASSERT_TRUE(m) << m.error();
            ASSERT_TRUE(*m);
            // The checks after this point are for refused rows only.
            continue;
        }
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().starts_with("marker unreadable: ")) << m.error();
        EXPECT_NE(m.error().find(row.error), std::string::npos) << m.error();
        // A marker the reader refuses is left as it was.
        EXPECT_EQ(read_file(dir / "p.json"), row.text);
    }
    // All upper bounds together, this time checking the values read, since a wrapped or rounded
    // number would still have passed the rows above.
    write_file(dir / "p.json", marker("4294967295", "18446744073709551615", "[1700000000,999999999]"));
    auto m = read_move_marker(dir.path(), "p");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->version, 4294967295u);
    EXPECT_EQ((*m)->items.at(0).size, 18446744073709551615u);
    ASSERT_TRUE((*m)->items.at(0).mtime);
    EXPECT_EQ((*m)->items.at(0).mtime->nanoseconds, 999999999u);
}

TEST(MarkerStore, BadIdTouchesNothing) {
    TempFolder dir;
    const auto folder = dir / "markers";
    // Empty, one character too long, a path separator, and a lone dot inside the name. The limit
    // is 128: 129 fails here and 128 is accepted at the end of the test.
    for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("../x"), std::string("a.b")}) {
        EXPECT_EQ(write_move_marker(folder, sample_marker(id)).error(), "bad project id");
        EXPECT_EQ(read_move_marker(folder, id).error(), "bad project id");
        EXPECT_EQ(remove_move_marker(folder, id).error(), "bad project id");
    }
    // The folder was never made, so the id is checked before any directory is created.
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(write_move_marker(folder, sample_marker(std::string(128, 'a'))));
}

TEST(MarkerStore, AbsentAndRemoved) {
    TempFolder dir;
    auto none = read_move_marker(dir.path(), "p");
    // A missing marker is not an error: the call succeeds and holds an empty optional.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(remove_move_marker(dir.path(), "p"));  // already gone
    ASSERT_TRUE(write_move_marker(dir.path(), sample_marker("p")));
    EXPECT_TRUE(remove_move_marker(dir.path(), "p"));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.json"));
}

TEST(MarkerStore, PendingListSkipsCorruptFilesAndTemporariesAndSortsByBytes) {
    TempFolder dir;
    // A missing folder gives an empty list, just like a folder without markers.
    EXPECT_TRUE(list_pending_moves(dir / "missing").empty());
    for (const char* id : {"b", "B", "a", "a-1"}) ASSERT_TRUE(write_move_marker(dir.path(), sample_marker(id)));
    // One unreadable marker must not hide the others, so it is left out instead of failing the
    // list.
    write_file(dir / "corrupt.json", "{");
    write_file(dir / "zz.json.tmp", read_file(dir / "a.json"));  // a leftover temporary
    write_file(dir / "yy.JSON", read_file(dir / "a.json"));      // the extension is case-sensitive
    write_file(dir / ".json", read_file(dir / "a.json"));        // a hidden name has no extension
    std::filesystem::create_directory(dir / "d.json");           // not readable as a file
    // The name of the file is not checked against the id inside.
    write_file(dir / "other.json", read_file(dir / "b.json"));
    std::vector<std::string> ids;
    for (const auto& m : list_pending_moves(dir.path())) ids.push_back(m.project_id);
    // Upper case sorts first (B is 0x42, a is 0x61), and a comes before a-1 because it is its
    // prefix. The second b comes from other.json: the list keeps both markers with the same id.
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "a-1", "b", "b"}));
}

TEST(MarkerStore, FailuresAreLabelled) {
    TempFolder dir;
    // A regular file in the middle of the path makes it impossible to create the marker folder, so
    // the error carries the folder's label and not the marker's.
    write_file(dir / "file", "x");
    auto s = write_move_marker(dir / "file" / "markers", sample_marker("p"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("marker dir: ")) << s.error();

    // The value returned by the hook acts as the errno of the step. Only marker_write fails, with
    // ENOSPC; the other steps get 0 and go on as usual.
    test_set_fs_hook([](FsOp op, std::string_view) { return op == FsOp::marker_write ? ENOSPC : 0; });
    s = write_move_marker(dir.path(), sample_marker("p"));
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the hook
    // would stay installed for later tests.
    test_set_fs_hook({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "marker: No space left on device (os error 28)");
    // A failed write leaves nothing under the final name that a reader could take for a marker.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.json"));

    // A directory cannot be opened for writing even by root, so this failure does not depend on
    // the user running the tests.
    std::filesystem::create_directory(dir / "p.json.tmp");  // the temporary cannot be opened
    s = write_move_marker(dir.path(), sample_marker("p"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("marker: ")) << s.error();
}

TEST(MarkerStore, MarkerDirIsBelowTheDataFolder) {
    // Only the path is compared, so the test does not depend on this folder being present.
    shell::testing::HeadlessApp app("/tmp/quill-app");
    auto dir = move_marker_dir(app);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, std::filesystem::path("/tmp/quill-app/data/folder-sync-migrations"));
}

}  // namespace
}  // namespace quill::folder_sync_migrate
