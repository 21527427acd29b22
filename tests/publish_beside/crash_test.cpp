// A writer killed halfway through its bytes leaves no file under any
// candidate name. Its own binary: it forks, and no other thread of a suite
// may be running then.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/unique_fd.hpp"
#include "publish_beside/free_name.hpp"
#include "temp_folder.hpp"

namespace quill::publish_beside {
namespace {
namespace fs = std::filesystem;

TEST(PublishCrash, AWriterKilledMidwayLeavesNoFileUnderACandidateName) {
    for (bool hidden : {false, true}) {
        testing::TempFolder dir(hidden ? "publish-crash-hidden" : "publish-crash-unnamed");
        const std::vector<std::uint8_t> bytes(4 << 20, 'c');
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            WriteHooks hooks{[] { ::raise(SIGKILL); }, hidden};
            (void)write_under_free_name(fd.get(), "captions.srt", bytes, hooks);
            ::_exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.front(), '.') << name;  // at most the hidden temporary
            EXPECT_FALSE(name.starts_with("captions")) << name;
        }
    }
}

}  // namespace
}  // namespace quill::publish_beside
