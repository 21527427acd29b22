/*
 * Checks the steps that turn a path into facts: running a program under a deadline, asking a
 * Python interpreter about itself, and asking nvidia-smi about the cards. Real processes do the
 * work, mostly shell scripts written into a scratch folder, with the system's Python and hand-made
 * environments where true answers matter. A run ends as finished, failed to start or timed out,
 * and the probe tests show how each outcome becomes a record or a message. The parsers for
 * nvidia-smi text are also tested on their own, without a process.
 */
#include "python/probe.hpp"

#include <signal.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "process_state.hpp"
#include "python/nvidia.hpp"
#include "python/probe_script.hpp"
#include "python/run_with_deadline.hpp"
#include "python_fakes.hpp"

namespace quill::python {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::record_json;
using testing::write_fake_python;
using testing::write_script;
using testing::write_text;

// For tests that are not about time: 60 seconds leaves room on a slow machine, and a program that
// ends sooner is not waited for any longer. Tests that must reach the deadline pass a few hundred
// milliseconds instead.
constexpr auto k_generous = std::chrono::milliseconds(60'000);

// What /usr/bin/python3 itself says, asked without the probe.
std::string ask_system_python(const std::string& code) {
    // Gives the first line of the output, so "3.12.1\n" becomes "3.12.1". Without a line break
    // find returns npos and the whole text is kept, and empty output stays empty, which the
    // PyTorch check below relies on. "<failed>" stands for a program that did not start or ran out
    // of time.
    auto r = run_with_deadline({testing::k_system_python, {"-c", code}, std::nullopt}, k_generous);
    auto* done = std::get_if<RunFinished>(&r);
    return done ? done->output.substr(0, done->output.find('\n')) : "<failed>";
}

class RunWithDeadline : public testing::ScratchFolder {};

TEST_F(RunWithDeadline, CapturesOutputWhateverTheExitStatus) {
    // A non-zero exit still counts as finished, and what goes to standard error is not part of the
    // output.
    auto p = write_script(dir_ / "p", "echo out; echo err >&2; exit 3\n");
    auto r = run_with_deadline({p, {}, dir_}, k_generous);
    ASSERT_TRUE(std::holds_alternative<RunFinished>(r));
    EXPECT_EQ(std::get<RunFinished>(r).output, "out\n");
}

TEST_F(RunWithDeadline, KeepsTheFirst256KiBAndDrainsTheRest) {
    // Writes 1 MiB, four times the limit. A reader that stopped at 256 KiB with the pipe still
    // open would leave tr blocked on a full pipe until the deadline, so RunFinished shows that the
    // rest was read and dropped.
    auto p = write_script(dir_ / "p", "head -c 1048576 /dev/zero | tr '\\0' 'z'\n");
    auto r = run_with_deadline({p, {}, std::nullopt}, k_generous);
    ASSERT_TRUE(std::holds_alternative<RunFinished>(r));
    const auto& out = std::get<RunFinished>(r).output;
    EXPECT_EQ(out.size(), k_captured_output_bytes);
    EXPECT_EQ(out.find_first_not_of('z'), std::string::npos);
}

TEST_F(RunWithDeadline, StartFailureCarriesTheSystemText) {
    auto r = run_with_deadline({dir_ / "missing", {}, std::nullopt}, k_generous);
    ASSERT_TRUE(std::holds_alternative<RunFailed>(r));
    EXPECT_EQ(std::get<RunFailed>(r).error, "No such file or directory (os error 2)");
}

// The mended fault: a child of the program that holds the output pipe open
// used to keep the caller reading long after the deadline.
TEST_F(RunWithDeadline, AHangingProgramAndItsPipeHoldingChildEndAtTheDeadline) {
    // The background sleep inherits the output pipe, and its pid goes to a file. exec then turns
    // the shell itself into a second sleep. Ending only that one would leave the pipe open, so the
    // first sleep has to go as well.
    auto p = write_script(dir_ / "hang", "sleep 600 &\necho $! > " + (dir_ / "pid").string() + "\nexec sleep 600\n");
    auto r = run_with_deadline({p, {}, std::nullopt}, 300ms);
    EXPECT_TRUE(std::holds_alternative<RunTimedOut>(r));
    const pid_t grandchild = testing::wait_for_pid_file((dir_ / "pid").string());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::wait_until_gone(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(RunWithDeadline, AProgramThatEndedButLeftAChildOnThePipeStillAnswers) {
    // Here the shell exits at once with its answer already in the pipe, while the sleep keeps the
    // write end open and no end of file arrives. The outcome must follow the program's own end and
    // keep what was read, and the leftover sleep must still be ended.
    auto p = write_script(dir_ / "leave", "echo answer\nsleep 600 &\necho $! > " + (dir_ / "pid").string() + "\n");
    auto r = run_with_deadline({p, {}, std::nullopt}, 500ms);
    ASSERT_TRUE(std::holds_alternative<RunFinished>(r));
    EXPECT_EQ(std::get<RunFinished>(r).output, "answer\n");
    const pid_t grandchild = testing::wait_for_pid_file((dir_ / "pid").string());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::wait_until_gone(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(RunWithDeadline, AChildThatLeftTheGroupCannotHoldTheCallerEither) {
    // setsid gives the sleep its own session and process group, so a signal to the program's group
    // does not reach it. A background job of a script is not a group leader, so setsid does not
    // fork and $! is the pid of the sleep itself. The test has to kill it at the end, or it would
    // run on for ten minutes.
    auto p = write_script(dir_ / "escape",
                          "setsid sleep 600 &\necho $! > " + (dir_ / "pid").string() + "\nexec sleep 600\n");
    auto r = run_with_deadline({p, {}, std::nullopt}, 300ms);
    EXPECT_TRUE(std::holds_alternative<RunTimedOut>(r));
    const pid_t escaped = testing::wait_for_pid_file((dir_ / "pid").string());
    ASSERT_GT(escaped, 0);
    // Returned while the escaped child still holds the pipe: it was not waited for.
    EXPECT_FALSE(testing::process_gone(escaped));
    ::kill(escaped, SIGKILL);
}

class Probe : public testing::ScratchFolder {};

TEST_F(Probe, TheRealInterpreter) {
    auto result = probe_interpreter(testing::k_system_python, k_generous);
    ASSERT_TRUE(result) << result.error().message();
    const Interpreter& py = *result;
    EXPECT_EQ(py.path, "/usr/bin/python3");
    // Expected values come from the same interpreter by a separate run, so the test holds for
    // whatever versions the machine has.
    EXPECT_EQ(py.python, ask_system_python("import sys; print('.'.join(map(str, sys.version_info[:3])))"));
    EXPECT_EQ(py.prefix, "/usr");
    EXPECT_FALSE(py.venv);
    utsname un{};
    ::uname(&un);
    EXPECT_EQ(py.machine, un.machine);
    // Each package asked for has an entry, with no value when it is not installed. Absence is thus
    // an empty optional and not a missing key, for which at() would throw.
    EXPECT_EQ(py.packages.size(), k_probe_packages.size());
    EXPECT_EQ(py.packages.at("numpy"), ask_system_python("import numpy; print(numpy.__version__)"));
    // The key is the distribution name, pillow, while the module to import is called PIL.
    EXPECT_EQ(py.packages.at("pillow"), ask_system_python("import PIL; print(PIL.__version__)"));
    EXPECT_EQ(py.packages.at("tirn"), std::nullopt);
    // Debian's interpreter may or may not have PyTorch: the probe reports what it has.
    const std::string torch_version = ask_system_python(
        "import importlib.metadata as m\n"
        "try: print(m.version('torch'))\n"
        "except m.PackageNotFoundError: pass");
    if (torch_version.empty()) {
        EXPECT_EQ(py.packages.at("torch"), std::nullopt);
        EXPECT_FALSE(py.torch);
    } else {
        EXPECT_EQ(py.packages.at("torch"), torch_version);
        EXPECT_TRUE(py.torch);
    }
    EXPECT_FALSE(py.torch_error);
    EXPECT_FALSE(py.added);

    // On the page: record order, package names in byte order.
    const auto j = json::encode(py);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // These names are not in alphabetical order, so the check also fails if JSON objects start to
    // sort their keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "python", "prefix", "venv", "machine", "packages", "torch",
                                              "torchError", "added"}));
    std::vector<std::string> names;
    for (auto it = j["packages"].begin(); it != j["packages"].end(); ++it) names.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "accelerate");
}

// A virtual environment with a torch package of the test's own making.
fs::path venv_with_torch(const fs::path& root, const std::string& torch_init) {
    auto python = testing::make_venv(root);
    // The site-packages path contains the major and minor version, such as
    // lib/python3.12/site-packages for 3.12. With any other folder name the environment would not
    // see the package.
    const std::string version = ask_system_python("import sys; print('%d.%d' % sys.version_info[:2])");
    const fs::path site = root / "lib" / ("python" + version) / "site-packages";
    // The metadata gives a version without an import, while __init__.py decides what an import
    // does. A test can therefore have torch installed as 2.3.0 and still make its import fail.
    write_text(site / "torch-2.3.0.dist-info" / "METADATA", "Metadata-Version: 2.1\nName: torch\nVersion: 2.3.0\n");
    write_text(site / "torch" / "__init__.py", torch_init);
    return python;
}

TEST_F(Probe, AVirtualEnvironmentWhoseTorchFailsToImport) {
    auto python = venv_with_torch(dir_ / "env", "raise RuntimeError('x' * 400)\n");
    auto result = probe_interpreter(python, k_generous);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->venv);
    EXPECT_EQ(result->prefix, (dir_ / "env").string());
    EXPECT_EQ(result->packages.at("torch"), "2.3.0");
    EXPECT_TRUE(result->packages.at("numpy"));  // system site packages are visible
    EXPECT_FALSE(result->torch);
    ASSERT_TRUE(result->torch_error);
    EXPECT_EQ(result->torch_error->size(), 300u);
    // The error text is cut at 300 characters. "RuntimeError: " takes 14 of them, so 286 of the
    // 400 x's remain.
    EXPECT_EQ(*result->torch_error, "RuntimeError: " + std::string(300 - 14, 'x'));
}

TEST_F(Probe, WhatTorchSeesOfTheGpus) {
    // This module has neither backends nor version.hip, so the probe must take missing attributes
    // as no MPS and no HIP version and not as an import error. The memory size is 24 * 1024^3
    // bytes, which does not fit in 32 bits.
    auto python = venv_with_torch(dir_ / "env", R"PY(
class _Props:
    name = "Fake GPU"
    total_memory = 25769803776
class cuda:
    @staticmethod
    def is_available(): return True
    @staticmethod
    def device_count(): return 2
    @staticmethod
    def get_device_properties(i): return _Props()
class version:
    cuda = "12.1"
)PY");
    auto result = probe_interpreter(python, k_generous);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->torch) << result->torch_error.value_or("");
    EXPECT_TRUE(result->torch->cuda);
    EXPECT_EQ(result->torch->cuda_version, "12.1");
    EXPECT_EQ(result->torch->hip_version, std::nullopt);
    EXPECT_FALSE(result->torch->mps);
    EXPECT_EQ(result->torch->devices,
              (std::vector<GpuDevice>{{"Fake GPU", 25769803776ull}, {"Fake GPU", 25769803776ull}}));
    EXPECT_EQ(json::encode(*result->torch).dump(),
              R"({"cuda":true,"cudaVersion":"12.1","hipVersion":null,"mps":false,"devices":[{"name":"Fake GPU","memoryBytes":25769803776},{"name":"Fake GPU","memoryBytes":25769803776}]})");
}

TEST_F(Probe, TheCommandLineAndThePrivateFolder) {
    const fs::path log = dir_ / "seen";
    // Stands in for Python and writes down its arguments, working folder and folder mode before it
    // prints a valid record. The log folder must exist before the probe runs, since a shell
    // redirection creates files but no folders.
    auto python = write_script(dir_ / "python3",
                               "printf '%s\\n' \"$@\" > " + log.string() + "/args\n"
                               "pwd > " + log.string() + "/cwd\n"
                               "stat -c %a . > " + log.string() + "/mode\n"
                               "echo 'QUILLMARK_PROBE " + record_json("/p") + "'\n");
    fs::create_directories(log);
    auto result = probe_interpreter(python, k_generous);
    ASSERT_TRUE(result) << result.error().message();

    std::ifstream args_in(log / "args");
    std::string all((std::istreambuf_iterator<char>(args_in)), std::istreambuf_iterator<char>());
    // -E makes Python ignore its PYTHON* environment variables and -B stops it from writing .pyc
    // files. The package names follow the script as separate arguments, in the order of
    // k_probe_packages.
    std::string expected = "-E\n-B\n-c\n" + std::string(k_probe_script) + "\n";
    for (auto name : k_probe_packages) expected += std::string(name) + "\n";
    EXPECT_EQ(all, expected);

    std::string cwd, mode;
    std::ifstream(log / "cwd") >> cwd;
    std::ifstream(log / "mode") >> mode;
    const fs::path folder(cwd);
    EXPECT_TRUE(folder.filename().string().starts_with("quillmark-python-" + std::to_string(::getpid()) + "-"));
    // The parent is compared in canonical form because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(folder.parent_path(), fs::canonical(fs::temp_directory_path()));
    EXPECT_EQ(mode, "700");
    EXPECT_FALSE(fs::exists(folder));  // removed after the probe
}

TEST_F(Probe, FakeInterpretersTable) {
    const std::string ok = "QUILLMARK_PROBE " + record_json("/fake");
    struct Case {
        const char* name;
        std::string output;
        std::string failure;  // empty: the probe succeeds
    };
    // Without a recognised marker the message stands bare, and a record that cannot be read adds
    // the reason in brackets. The marker needs its trailing space but may be indented and follow
    // other lines, and the first one counts: the garbage after a second marker does no harm.
    const std::vector<Case> cases = {
        {"prints nothing", "", "it is not a working Python 3"},
        {"record without the marker", record_json("/fake"), "it is not a working Python 3"},
        {"marker without its space", "QUILLMARK_PROBE" + record_json("/fake"), "it is not a working Python 3"},
        {"marker after other lines, indented", "Python noise\nmore\n   \t" + ok + "  ", ""},
        {"a second marker is ignored", ok + "\nQUILLMARK_PROBE {garbage", ""},
        {"garbage after the marker", "QUILLMARK_PROBE {not json", "it is not a working Python 3 ("},
        {"a required key is missing",
         R"(QUILLMARK_PROBE {"python": "3.12.1", "prefix": "/x", "venv": false, "packages": {}})",
         "it is not a working Python 3 (missing field `machine`)"},
        {"torch without its devices",
         "QUILLMARK_PROBE " + record_json("/x", R"(, "torch": {"cuda": false, "mps": false})"),
         "it is not a working Python 3 (missing field `devices`)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto python = write_fake_python(dir_ / ("fake-" + std::to_string(n++)), c.output);
        auto result = probe_interpreter(python, k_generous);
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->prefix, "/fake");
            // The record holds no path, so this one comes from the path that was probed.
            EXPECT_EQ(result->path, python.string());
            EXPECT_FALSE(result->torch);
            EXPECT_FALSE(result->torch_error);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ProbeFailure::Kind::not_python);
            // A failure text ending in an open bracket is a prefix: the parser's own wording
            // follows it, so only the start and the closing bracket are checked.
            if (c.failure.ends_with("(")) {
                EXPECT_TRUE(result.error().message().starts_with(c.failure)) << result.error().message();
                EXPECT_TRUE(result.error().message().ends_with(")"));
            } else {
                EXPECT_EQ(result.error().message(), c.failure);
            }
        }
    }
}

TEST_F(Probe, StartFailuresTimeOutsAndSlowAnswers) {
    auto missing = probe_interpreter(dir_ / "gone" / "python3", k_generous);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not start it: No such file or directory (os error 2)");

    write_text(dir_ / "garbage", std::string("\x7f\x01\x02garbage bytes", 16));
    // Without execute permission the start would fail with a permission error before the system
    // looked at the file's format.
    fs::permissions(dir_ / "garbage", fs::perms::owner_all);
    auto garbage = probe_interpreter(dir_ / "garbage", k_generous);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "could not start it: Exec format error (os error 8)");

    auto hang = write_script(dir_ / "hang", "exec sleep 600\n");
    auto timed_out = probe_interpreter(hang, 300ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "it did not answer in time");

    // Answers after one second, well inside the deadline: slowness alone is no failure.
    auto slow = write_script(dir_ / "slow", "sleep 1\necho 'QUILLMARK_PROBE " + record_json("/slow") + "'\n");
    auto answered = probe_interpreter(slow, k_generous);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->prefix, "/slow");
}

TEST(NvidiaQuery, LinesTable) {
    // Blank lines and lines with fewer than three fields are skipped, fields are trimmed, and a
    // fourth field is ignored. Memory is given in MiB, so 24564 becomes 24564 * 1048576 =
    // 25757220864 bytes, and a size that is not a number becomes 0 without losing the card.
    auto q = parse_nvidia_query(
        "NVIDIA GeForce RTX 4090, 24564, 550.54.14\n"
        "  \n"
        "only, two\n"
        "Tesla T4 , [N/A] , 550.54.15 , extra\n");
    EXPECT_EQ(q.gpus, (std::vector<GpuDevice>{{"NVIDIA GeForce RTX 4090", 24564ull * 1048576}, {"Tesla T4", 0}}));
    EXPECT_EQ(q.driver, "550.54.15");  // the last card line wins
    EXPECT_TRUE(parse_nvidia_query("").gpus.empty());
}

TEST(NvidiaQuery, CudaVersionFromTheBanner) {
    // The number is taken from behind "CUDA Version:", however many spaces follow, and the driver
    // version before it is left alone. Where no number follows, as with N/A, there is no value.
    EXPECT_EQ(cuda_version_from_banner("| Driver Version: 535.1   CUDA Version:    12.2     |"), "12.2");
    EXPECT_EQ(cuda_version_from_banner("CUDA Version:12.4.1|"), "12.4.1");
    EXPECT_EQ(cuda_version_from_banner("CUDA Version: N/A"), std::nullopt);
    EXPECT_EQ(cuda_version_from_banner("no such text"), std::nullopt);
}

class Nvidia : public testing::ScratchFolder {
protected:
    void fake_smi(const std::string& banner_body) {
        // Answers the two calls the probe makes: the exact query arguments give one card line, and
        // no arguments run banner_body. Other arguments end with status 9, so a changed command
        // line makes the tests fail.
        write_script(dir_ / "usr/bin/nvidia-smi",
                     "if [ \"$1\" = --query-gpu=name,memory.total,driver_version ] && "
                     "[ \"$2\" = --format=csv,noheader,nounits ] && [ $# -eq 2 ]; then\n"
                     "  printf 'NVIDIA L4, 23034, 550.90.07\\n'; exit 0\nfi\n"
                     "[ $# -eq 0 ] || exit 9\n" +
                         banner_body);
    }
};

TEST_F(Nvidia, QueryAndBanner) {
    EXPECT_FALSE(probe_nvidia(dir_, k_generous));  // no nvidia-smi
    fake_smi("echo '| NVIDIA-SMI 550.90.07   Driver Version: 550.90.07   CUDA Version: 12.4  |'\n");
    auto info = probe_nvidia(dir_, k_generous);
    ASSERT_TRUE(info);
    EXPECT_EQ(json::encode(*info).dump(),
              R"({"driver":"550.90.07","cuda":"12.4","gpus":[{"name":"NVIDIA L4","memoryBytes":24152899584}]})");
}

TEST_F(Nvidia, AHangingBannerLeavesCudaUnknown) {
    fake_smi("exec sleep 600\n");
    // The query answers at once and only the banner meets the deadline, so the card must survive
    // and just the CUDA version is lost.
    auto info = probe_nvidia(dir_, 500ms);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cuda, std::nullopt);
    EXPECT_EQ(info->gpus.size(), 1u);
}

TEST_F(Nvidia, NoCardsOrAFailingQueryGiveNoFacts) {
    // The program runs and finishes, but its text has no card line, which counts the same as
    // having no nvidia-smi. This also shows that usr/local/bin is searched.
    write_script(dir_ / "usr/local/bin/nvidia-smi", "echo 'No devices were found'\n");
    EXPECT_FALSE(probe_nvidia(dir_, k_generous));
    fs::remove(dir_ / "usr/local/bin/nvidia-smi");
    // Now the query itself hangs. Without its cards there is nothing to report, so the banner
    // cannot save the result.
    write_script(dir_ / "usr/local/bin/nvidia-smi", "exec sleep 600\n");
    EXPECT_FALSE(probe_nvidia(dir_, 300ms));
}

}  // namespace
}  // namespace quill::python
