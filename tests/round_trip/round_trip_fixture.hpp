// Shared pieces of the round-trip tests: an application over a temporary
// folder, a work file begun through the real command, fake programs made
// from the recorder, and the records they leave.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "command_harness.hpp"
#include "round_trip/app_commands.hpp"
#include "round_trip/apps.hpp"
#include "round_trip/work_file_commands.hpp"
#include "round_trip/work_files.hpp"
#include "scoped_app.hpp"
#include "temp_folder.hpp"

namespace quill::round_trip::test {
namespace fs = std::filesystem;

// One start of the recorder.
struct Started {
    std::string arg0, exe, cwd;
    std::vector<std::string> args;
};

// A record is kept only once its closing empty line has been read, so a last record still being
// written is left out and a later read picks it up. A file that doesn't exist yet gives an empty
// list, not an error.
inline std::vector<Started> read_records(const fs::path& file) {
    std::vector<Started> out;
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
            continue;
        }
        // The first three lines are fixed and whatever follows becomes the arguments: five lines
        // before the empty one give two args, three lines give none. Shorter groups are dropped,
        // which also keeps the indexing in range.
        if (lines.size() >= 3) out.push_back({lines[0], lines[1], lines[2], {lines.begin() + 3, lines.end()}});
        lines.clear();
    }
    return out;
}

// Sets an environment variable for the fixture's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not survive a change to the same variable. An unset variable leaves old_
        // empty, and the destructor then unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class RoundTripFixture : public ::testing::Test {
protected:
    RoundTripFixture()
        : folder_("quill-rt-apps"),
          app_(folder_.path()),
          harness_(app_),
          record_env_("QUILL_RECORD_FILE", (folder_ / "record.txt").string()) {
        forget_allowed_apps_for_test();
    }
    ~RoundTripFixture() override { forget_allowed_apps_for_test(); }

    fs::path root() const { return app_.dirs().local_data / "round-trip"; }
    fs::path record_file() const { return folder_ / "record.txt"; }

    // A work file through round_trip_begin.
    Begun begin(std::string_view name, std::string_view body = "work") {
        // The body travels as raw bytes and the name in the x-name header, so the name passes
        // through the command's own decoding and checks.
        auto call = harness_.call_bytes("round_trip_begin", Bytes(body.begin(), body.end()),
                                        {{"x-name", std::string(name)}});
        auto r = commands::round_trip_begin(call);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return *json::decode<Begun>(std::get<json::Json>(r->value));
    }

    // A copy of the recorder at `path` with `mode`.
    static fs::path fake_program(const fs::path& path, fs::perms mode = fs::perms(0755)) {
        fs::create_directories(path.parent_path());
        fs::copy_file(ARGV_RECORDER_PATH, path, fs::copy_options::overwrite_existing);
        // The mode is set after the copy, since copy_file brings the source's permissions along.
        // Passing a mode without execute bits gives a program that can't be started.
        fs::permissions(path, mode);
        return path;
    }
    static fs::path plain_file(const fs::path& path, std::string_view text = "x", fs::perms mode = fs::perms(0644)) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, mode);
        return path;
    }

    // Waits for the n-th start to be recorded.
    std::vector<Started> wait_for_starts(std::size_t n) {
        std::vector<Started> got;
        // Each try reads the whole record file afresh. The result is the last reading, which can
        // hold more than n starts, or fewer if the wait gave up, so callers should check its size
        // before indexing.
        testing::eventually([&] {
            got = read_records(record_file());
            return got.size() >= n;
        });
        return got;
    }

    commands::CommandResult open(std::optional<std::string> app, const std::string& file, const std::string& launch) {
        json::Json args{{"file", file}, {"launch", launch}};
        // With no app given, the appPath key is left out altogether instead of being sent as null.
        if (app) args["appPath"] = *app;
        auto call = harness_.call("round_trip_open", std::move(args));
        return commands::round_trip_open(call);
    }

    // Declaration order matters: the app is built on the folder's path and the harness on the app.
    // Destruction runs backwards, so the environment is restored first and the folder goes last.
    testing::TempFolder folder_;
    shell::testing::HeadlessApp app_;
    testing::CommandHarness harness_;
    ScopedEnv record_env_;
};

}  // namespace quill::round_trip::test
