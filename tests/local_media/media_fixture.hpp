// Fixtures for the media program tests: a headless application over a
// scratch folder with the media state, the programs' folder pointed at a
// folder of fake programs that the tests write, and model files, LoRAs and
// word lists laid out as downloads would leave them.
//
// A fake program is an sh script padded past the presence limit. It records
// what it was given in its own log folder (argv NUL-separated, the working
// folder, the environment, the modes of the work folder and its files,
// standard input), then runs the test's body.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "headless_app.hpp"
#include "models/residency.hpp"
#include "local_media/local_media_state.hpp"
#include "local_media/media_models.hpp"
#include "local_media/media_programs.hpp"

namespace quill::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (c == '\0') {
            items.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return items;
}

// Small pictures by their first bytes.
inline std::string png_base64() { return encode_base64(std::string("\x89PNG\r\n\x1a\n-picture-", 18)); }
inline std::string jpeg_base64() { return encode_base64(std::string("\xFF\xD8\xFF\xE0-jpeg", 9)); }

class MediaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("quill-media-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        dir_ = fs::canonical(dir_);
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_ / "app");
        state_ = &app_->manage(std::make_shared<local_media::LocalMediaState>());
        local_media::set_media_programs_dir(dir_ / "bin");
        models::forget_resident(models::engine_kind::media);
    }
    void TearDown() override {
        local_media::set_media_programs_dir(std::nullopt);
        models::forget_resident(models::engine_kind::media);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path log_dir(const std::string& program) const { return dir_ / "log" / program; }

    // A fake program `name` of at least `size` bytes running `body` after it
    // logged its inputs. In the body, $out is the value after --output (or
    // -o, --out, --tts-output) and $log the program's log folder.
    fs::path write_program(const std::string& name, const std::string& body, std::size_t size = 70'000) {
        const fs::path log = log_dir(name);
        fs::create_directories(log);
        std::string script = "#!/bin/sh\nlog='" + log.string() + "'\n" +
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$log/argv\"\n"
                             "pwd > \"$log/cwd\"\n"
                             "env > \"$log/env\"\n"
                             "stat -c '%a %n' \"$PWD\" \"$PWD\"/* > \"$log/modes\" 2>/dev/null\n"
                             "cat > \"$log/stdin\"\n"
                             "out=''; prev=''\n"
                             "for a in \"$@\"; do case \"$prev\" in --output|-o|--out|--tts-output) out=\"$a\";; esac; "
                             "prev=\"$a\"; done\n" +
                             body + "\nexit 0\n";
        if (script.size() < size) {
            std::string pad = "#";
            while (script.size() + pad.size() + 1 < size) pad.push_back('-');
            script += pad + "\n";
            while (script.size() < size) script.push_back('\n');
        }
        const fs::path path = bin() / name;
        write_text(path, script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::vector<std::string> argv_of(const std::string& program) const {
        return split_nul(read_text(log_dir(program) / "argv"));
    }
    bool ran(const std::string& program) const { return fs::exists(log_dir(program) / "argv"); }

    fs::path media_dir() const { return app_->dirs().data / "local-models" / "media"; }
    fs::path model_dir(const std::string& id) const { return media_dir() / id; }
    fs::path work_dir() const { return app_->dirs().cache / "local-media" / ("job-" + std::to_string(::getpid())); }
    fs::path word_lists() const { return app_->dirs().data / "local-models" / "sd-word-lists" / "2988060a4338"; }

    void add_model_files(const std::string& id, const std::vector<std::string>& files, std::size_t bytes = 16) {
        for (const auto& f : files) write_text(model_dir(id) / f, std::string(bytes, 'w'));
    }
    void add_word_lists() {
        for (const auto& row : local_media::word_list_table()) write_text(word_lists() / row.file, "merges\n");
    }

    fs::path dir_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    local_media::LocalMediaState* state_ = nullptr;
};

}  // namespace quill::testing
