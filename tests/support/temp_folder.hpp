// A fresh folder for one test: made with mkdtemp under the temporary folder
// (so it is new, private to its maker and never a name another run holds),
// named after its prefix and the running test, given in canonical form (so
// canonical forms of paths inside equal their text), and removed with
// everything in it when the object goes. The one temporary-folder helper of
// the tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quill::testing {

class TempFolder {
public:
    TempFolder() : TempFolder("quill-test") {}
    explicit TempFolder(std::string_view prefix) {
        std::string name(prefix);
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
            name += std::string("-") + info->test_suite_name() + "-" + info->name();
        // Room for the random part within a file name's 255 bytes.
        if (name.size() > 160) name.resize(160);
        for (char& c : name)
            if (c == '/') c = '_';
        std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = std::filesystem::canonical(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

}  // namespace quill::testing
