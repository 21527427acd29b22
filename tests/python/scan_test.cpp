#include "python/scan.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "process_state.hpp"
#include "python_fakes.hpp"

namespace quill::python {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::record_json;
using testing::write_fake_python;
using testing::write_script;

class Scan : public testing::ScratchFolder {
protected:
    ScanOptions options(std::chrono::milliseconds probe_deadline = 60s) const {
        ScanOptions o;
        o.roots = {dir_ / "root", dir_ / "home"};
        o.probe_deadline = probe_deadline;
        o.nvidia_deadline = 60s;
        return o;
    }
    fs::path home() const { return dir_ / "home"; }
};

TEST_F(Scan, ProbesInGroupsOfFour) {
    // Each fake notes its start, then waits until the starts of its whole
    // group are in the log: probes run one at a time would never get there.
    const fs::path log = dir_ / "log";
    std::vector<std::string> added;
    for (int i = 0; i < 10; ++i) {
        const int group_end = std::min(10, (i / 4 + 1) * 4);
        auto p = write_script(dir_ / ("py" + std::to_string(i)),
                              "echo start " + std::to_string(i) + " >> " + log.string() + "\n"
                              "n=0\n"
                              "while [ \"$(grep -c start " + log.string() + ")\" -lt " + std::to_string(group_end) +
                                  " ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                              "echo end " + std::to_string(i) + " >> " + log.string() + "\n"
                              "echo 'QUILLMARK_PROBE " + record_json("/prefix/" + std::to_string(i)) + "'\n");
        added.push_back(p.string());
    }
    PythonReport report = scan_interpreters(added, options());
    ASSERT_EQ(report.interpreters.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(report.interpreters[i].prefix, "/prefix/" + std::to_string(i));  // candidate order
        EXPECT_TRUE(report.interpreters[i].added);
    }

    // The log: four starts, their four ends, four starts, four ends, two and two.
    std::ifstream in(log);
    std::vector<std::pair<std::string, int>> entries;
    std::string word;
    int index = 0;
    while (in >> word >> index) entries.emplace_back(word, index);
    ASSERT_EQ(entries.size(), 20u);
    std::size_t at = 0;
    for (int first : {0, 4, 8}) {
        const int size = first == 8 ? 2 : 4;
        for (const char* kind : {"start", "end"}) {
            std::vector<int> seen;
            for (int k = 0; k < size; ++k, ++at) {
                EXPECT_EQ(entries[at].first, kind) << "entry " << at;
                seen.push_back(entries[at].second);
            }
            std::sort(seen.begin(), seen.end());
            std::vector<int> want(size);
            for (int k = 0; k < size; ++k) want[k] = first + k;
            EXPECT_EQ(seen, want);
        }
    }
}

TEST_F(Scan, AddedBeforeFoundOncePerEnvironment) {
    // One environment, added by the user and found by the search.
    const fs::path env = home() / ".virtualenvs" / "env1";
    testing::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
    write_fake_python(env / "bin" / "python3", "QUILLMARK_PROBE " + record_json(env.string()));
    // Two found interpreters that report one prefix: the first is kept.
    write_fake_python(dir_ / "root/usr/bin/python3", "QUILLMARK_PROBE " + record_json("/usr"));
    write_fake_python(dir_ / "root/usr/bin/python3.12", "QUILLMARK_PROBE " + record_json("/usr"));
    // A found interpreter that is broken is left out without a word...
    write_fake_python(home() / ".local/bin/python3", "Traceback: nothing works");
    // ...while added ones that fail are reported.
    const fs::path gone = dir_ / "gone" / "bin" / "python3";
    const fs::path broken = write_fake_python(dir_ / "broken", "QUILLMARK_PROBE {oops");

    PythonReport report = scan_interpreters({gone.string(), (env / "bin/python3").string(), broken.string()}, options());
    ASSERT_EQ(report.interpreters.size(), 2u);
    EXPECT_EQ(report.interpreters[0].path, (env / "bin/python3").string());
    EXPECT_TRUE(report.interpreters[0].added);
    EXPECT_EQ(report.interpreters[1].path, (dir_ / "root/usr/bin/python3").string());
    EXPECT_FALSE(report.interpreters[1].added);
    ASSERT_EQ(report.unusable.size(), 2u);
    EXPECT_EQ(report.unusable[0].path, gone.string());
    EXPECT_EQ(report.unusable[0].reason, "could not start it: No such file or directory (os error 2)");
    EXPECT_EQ(report.unusable[1].path, broken.string());
    EXPECT_TRUE(report.unusable[1].reason.starts_with("it is not a working Python 3 (")) << report.unusable[1].reason;
    EXPECT_TRUE(report.supported);
    EXPECT_FALSE(report.nvidia);
}

// The mended fault: the probe's grandchild keeps the output pipe open; the
// group is killed at the deadline and the scan goes on.
TEST_F(Scan, AHangingInterpreterWhoseChildHoldsThePipeCostsOnlyTheDeadline) {
    const fs::path pid_file = dir_ / "grandchild.pid";
    auto hang = write_script(dir_ / "hang", "sleep 600 &\necho $! > " + pid_file.string() + "\nexec sleep 600\n");
    auto fine = write_fake_python(dir_ / "fine", "QUILLMARK_PROBE " + record_json("/fine"));
    write_script(dir_ / "root/usr/bin/nvidia-smi",
                 "[ $# -eq 2 ] && { echo 'NVIDIA A2, 15356, 535.1'; exit 0; }\n"
                 "echo 'CUDA Version: 12.2'\n");

    PythonReport report = scan_interpreters({hang.string(), fine.string()}, options(500ms));
    ASSERT_EQ(report.unusable.size(), 1u);
    EXPECT_EQ(report.unusable[0].reason, "it did not answer in time");
    ASSERT_EQ(report.interpreters.size(), 1u);
    EXPECT_EQ(report.interpreters[0].prefix, "/fine");
    ASSERT_TRUE(report.nvidia);
    EXPECT_EQ(report.nvidia->cuda, "12.2");

    const pid_t grandchild = testing::wait_for_pid_file(pid_file.string());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::wait_until_gone(grandchild));
    ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace quill::python
