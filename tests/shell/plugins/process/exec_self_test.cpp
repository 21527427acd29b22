// Starting the program again, in a child of the test that becomes the new
// run: under an AppImage (APPIMAGE set) the new run starts from the image,
// here a fake one that records its start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/plugins/exec_self.hpp"
#include "temp_folder.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fake AppImage: writes its arguments, one a line, to `record` and ends
// with 7.
fs::path fake_app_image(const fs::path& dir, const fs::path& record, fs::perms mode) {
    const fs::path image = dir / "Quillmark.AppImage";
    std::ofstream(image) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                         << "'\nexit 7\n";
    fs::permissions(image, mode);
    return image;
}

// The exit status of a child that sets APPIMAGE to `app_image` (unset when
// empty) and starts the program again. Should the test's own binary start
// instead, it runs no test and ends with 0.
int restart_in_child(const std::string& app_image) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (app_image.empty()) ::unsetenv("APPIMAGE");
        else ::setenv("APPIMAGE", app_image.c_str(), 1);
        (void)exec_self({"quillmark", "--gtest_filter=-*", "--opened", "a file.fountain"});
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecSelf, UnderAnAppImageTheNewRunStartsFromTheImage) {
    quill::testing::TempFolder folder;
    const fs::path record = folder.path() / "started.txt";
    const fs::path image = fake_app_image(folder.path(), record, fs::perms(0755));
    EXPECT_EQ(restart_in_child(image.string()), 7);
    EXPECT_EQ(read(record), image.string() + "\n--gtest_filter=-*\n--opened\na file.fountain\n");
}

TEST(ExecSelf, WithoutAUsableAppImageTheNewRunIsThisProgram) {
    quill::testing::TempFolder folder;
    const fs::path record = folder.path() / "started.txt";
    const fs::path image = fake_app_image(folder.path(), record, fs::perms(0644));  // not executable
    for (const std::string& app_image : {std::string(), image.string(), std::string("Quillmark.AppImage"),
                                         folder.path().string()}) {
        SCOPED_TRACE(app_image);
        EXPECT_EQ(restart_in_child(app_image), 0);
        EXPECT_FALSE(fs::exists(record));
    }
}

}  // namespace
}  // namespace shell::plugins
