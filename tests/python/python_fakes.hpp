// Fixtures for the Python tests: a scratch folder, fake interpreters and
// programs written as small shell scripts, and virtual environments made by
// hand over Debian's /usr/bin/python3.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quill::testing {

namespace fs = std::filesystem;

// The real interpreter with numpy and Pillow (installed by the setup script).
inline const fs::path k_system_python = "/usr/bin/python3";

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An executable script: "#!/bin/sh" and `body`.
inline fs::path write_script(const fs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

// A probe record as a well-behaved interpreter prints it.
inline std::string record_json(const std::string& prefix, const std::string& extra = "") {
    return R"({"python": "3.12.1", "prefix": ")" + prefix +
           R"(", "venv": false, "machine": "x86_64", "packages": {"torch": null, "numpy": "1.26.4"})" + extra + "}";
}

// A fake interpreter that prints `lines` (a here-document keeps the quotes).
inline fs::path write_fake_python(const fs::path& path, const std::string& lines) {
    return write_script(path, "cat <<'QUILL_EOF'\n" + lines + "\nQUILL_EOF\n");
}

// A virtual environment over /usr/bin/python3: bin/python3 links to it and
// pyvenv.cfg marks the root. Returns the environment's interpreter.
inline fs::path make_venv(const fs::path& root, bool system_site_packages = true) {
    fs::create_directories(root / "bin");
    fs::create_symlink(k_system_python, root / "bin" / "python3");
    write_text(root / "pyvenv.cfg", std::string("home = /usr/bin\ninclude-system-site-packages = ") +
                                        (system_site_packages ? "true" : "false") + "\n");
    return root / "bin" / "python3";
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("quill-python-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        dir_ = fs::canonical(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace quill::testing
