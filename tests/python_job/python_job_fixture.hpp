// Fixtures for the Python job tests: a headless application over a scratch
// folder with the job state and the local AI state, Debian's interpreter
// made known through a search root, test manifests and runner rows put in
// place of the built-in ones, and job requests built from a header.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/byte_source.hpp"
#include "core/file_bytes.hpp"
#include "core/sha256.hpp"
#include "headless_app.hpp"
#include "local_ai/local_ai_state.hpp"
#include "python/interpreter_search.hpp"
#include "python_job/job_request.hpp"
#include "python_job/job_run.hpp"
#include "python_job/model_folder.hpp"
#include "python_job/model_manifest.hpp"
#include "python_job/python_job_state.hpp"
#include "python_job/runner_table.hpp"

namespace quill::testing {

namespace fs = std::filesystem;

inline const fs::path k_debian_python = "/usr/bin/python3";

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole of a reply left in a file, read as the page fetches it: a piece
// of 1 MiB at a time; the reader's message when a piece cannot be read.
inline Result<std::string> read_reply(const FileBytes& reply) {
    std::string out;
    for (std::uint64_t at = 0; at < reply.size; at += std::uint64_t{1} << 20) {
        auto piece = read_file_bytes(reply, at, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, reply.size - at)));
        if (!piece) return fail(std::move(piece.error()));
        out.append(piece->begin(), piece->end());
    }
    return out;
}

inline std::string sha256_of(const std::string& text) {
    Sha256 hasher;
    hasher.update(text);
    return hasher.hex_digest();
}

// A watchdog clock the test moves by hand: a wait ends when the job ends or
// once the test has moved the clock past the wait's timeout.
class FakeWatchdogClock final : public python_job::WatchdogClock {
public:
    bool wait(python_job::JobDoneSignal& done, std::chrono::seconds timeout) override {
        {
            std::lock_guard lock(mutex_);
            armed_ = timeout;
            waited_ = std::chrono::seconds(0);
        }
        cv_.notify_all();
        while (true) {
            if (done.wait_for(std::chrono::milliseconds(5))) return true;
            std::lock_guard lock(mutex_);
            if (waited_ >= timeout) return false;
        }
    }
    // Moves the clock once a wait is armed; gives the timeout it was armed with.
    std::chrono::seconds advance(std::chrono::seconds by) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return armed_.count() > 0; });
        waited_ += by;
        return armed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::seconds armed_{0};
    std::chrono::seconds waited_{0};
};

class PythonJobFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("quill-python-job-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        dir_ = fs::canonical(dir_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_ / "app");
        state_ = &app_->manage(std::make_shared<python_job::PythonJobState>());
        local_ai_ = &app_->manage(local_ai::new_local_ai_state());
        fs::create_directories(dir_ / "root/usr/bin");
        fs::create_symlink(k_debian_python, dir_ / "root/usr/bin/python3");
        python_ = dir_ / "root/usr/bin/python3";
        python::test_override_search_roots(python::SearchRoots{dir_ / "root", dir_ / "home"});
    }
    void TearDown() override {
        python::test_override_search_roots(std::nullopt);
        python_job::test_override_job_runners(std::nullopt);
        python_job::test_override_model_manifests(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A published manifest for `id` with one small file, whose folder holds it.
    fs::path publish_model(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
        json::Json manifest = {{"id", id},
                               {"repo", "quillmark/Test"},
                               {"revision", std::string(40, 'a')},
                               {"files", json::Json::array()}};
        for (const auto& [path, text] : files)
            manifest["files"].push_back({{"path", path}, {"sha256", sha256_of(text)}, {"bytes", text.size()}});
        manifests_.push_back({id, manifest.dump()});
        auto entries = python_job::builtin_model_manifests();
        for (const auto& mine : manifests_) {
            bool replaced = false;
            for (auto& entry : entries)
                if (entry.id == mine.id) entry = mine, replaced = true;
            if (!replaced) entries.push_back(mine);
        }
        python_job::test_override_model_manifests(entries);
        auto folder = python_job::python_model_dir(*app_, id);
        EXPECT_TRUE(folder) << folder.error();
        for (const auto& [path, text] : files) write_file(*folder / path, text);
        return *folder;
    }

    // The built-in rows, with `runner`'s script replaced.
    void use_script(const std::string& runner, const std::string& script) {
        scripts_.push_back(std::make_unique<std::string>(script));
        auto rows = python_job::job_runners();
        for (auto& row : rows)
            if (row.name == runner) row.script_text = *scripts_.back();
        python_job::test_override_job_runners(rows);
    }

    std::vector<std::uint8_t> request(std::uint64_t token, const std::string& runner,
                                      const std::vector<std::pair<std::string, std::string>>& inputs,
                                      const fs::path& interpreter = {}) {
        json::Json header = {{"token", token},
                             {"interpreter", (interpreter.empty() ? python_ : interpreter).string()},
                             {"runner", runner},
                             {"inputs", json::Json::array()}};
        std::vector<std::string_view> bytes;
        for (const auto& [name, text] : inputs) {
            header["inputs"].push_back({{"name", name}, {"bytes", text.size()}});
            bytes.push_back(text);
        }
        return python_job::encode_job_request(header.dump(), bytes);
    }

    // The job of a request whole in memory.
    Result<FileBytes> run_request(const std::vector<std::uint8_t>& body) {
        SpanSource source(body);
        return python_job::run_python_job_request(*app_, *state_, source);
    }

    fs::path jobs_folder() const { return dir_ / "app/cache/python-jobs"; }
    bool no_job_folders() const {
        std::error_code ec;
        return !fs::exists(jobs_folder(), ec) || fs::is_empty(jobs_folder(), ec);
    }

    // Waits (for at most 30 s) until the job process has started.
    bool wait_for_job_process() {
        for (int i = 0; i < 3000; ++i) {
            if (state_->pid.load() != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool wait_for_file(const fs::path& path) {
        for (int i = 0; i < 3000; ++i) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path dir_;
    fs::path python_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    python_job::PythonJobState* state_ = nullptr;
    local_ai::LocalAiState* local_ai_ = nullptr;
    std::vector<python_job::ManifestEntry> manifests_;
    std::vector<std::unique_ptr<std::string>> scripts_;
};

}  // namespace quill::testing
