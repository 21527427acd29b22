/*
 * Checks the steps run when the application quits: their order, that one failure does not cut the
 * rest short, and that a sequence runs once. Most tests swap the real actions for recorders that
 * keep the real names, so order and error handling are seen without touching processes. The last
 * two run the real steps on a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_app.hpp"
#include "lib/exit_sequence.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;

// Written out by hand so that a reordering in exit_steps() fails here; the recorders take their
// order from exit_steps() and could not show it alone.
const std::vector<std::string> k_order = {"mcp-discovery", "decision-server", "python-job",  "pool-proxies",
                                          "pool-lending",  "media-job",       "lora-job",    "job-registry"};

class ExitSequenceTest : public ::testing::Test {
protected:

    // The application's steps, each replaced by a stub that records its name
    // (and throws when asked to).
    std::vector<ExitStep> recording_steps(std::vector<std::string>& ran, std::string_view throwing = {}) {
        std::vector<ExitStep> steps;
        for (const auto& step : exit_steps()) {
            // The vector is captured by reference, so it must outlive the steps returned.
            steps.push_back({step.name, [&ran, name = step.name, throwing](shell::AppHandle&) {
                                 // The name is recorded before the throw, so a failing step also
                                 // appears in the list and the result can be compared with the
                                 // full order.
                                 ran.emplace_back(name);
                                 if (name == throwing) throw std::runtime_error("signal failed");
                             }});
        }
        return steps;
    }

    // Must stay declared before root_, which refers to the path inside it; members are initialised
    // in declaration order.
    quill::testing::TempFolder temp_{"exit-seq"};
    const fs::path& root_ = temp_.path();
};

TEST_F(ExitSequenceTest, StepsComeInTheirFixedOrder) {
    std::vector<std::string> names;
    for (const auto& step : exit_steps()) names.emplace_back(step.name);
    EXPECT_EQ(names, k_order);

    shell::testing::HeadlessApp app(root_);
    std::vector<std::string> ran;
    run_exit_steps(app, recording_steps(ran));
    EXPECT_EQ(ran, k_order);
}

TEST_F(ExitSequenceTest, AFailingStepDoesNotStopTheOnesAfterIt) {
    shell::testing::HeadlessApp app(root_);
    // The first, a middle and the last step fail in turn.
    for (const auto& throwing : {"mcp-discovery", "pool-proxies", "job-registry"}) {
        std::vector<std::string> ran;
        run_exit_steps(app, recording_steps(ran, throwing));
        EXPECT_EQ(ran, k_order) << throwing;
    }
}

TEST_F(ExitSequenceTest, RunsOnceOnly) {
    shell::testing::HeadlessApp app(root_);
    std::vector<std::string> ran;
    ExitSequence sequence(recording_steps(ran));
    EXPECT_TRUE(sequence.run(app));
    // The second run reports false and adds no names.
    EXPECT_FALSE(sequence.run(app));
    EXPECT_EQ(ran, k_order);
}

TEST_F(ExitSequenceTest, QuittingWithNothingRunningDeletesOnlyTheDiscoveryFile) {
    shell::testing::HeadlessApp app(root_);
    const fs::path config = app.dirs().config;
    fs::create_directories(config);
    for (auto name : {"mcp.json", "python.json", "ai_endpoints.json"}) std::ofstream(config / name) << "{}";

    ExitSequence sequence;
    EXPECT_TRUE(sequence.run(app));
    EXPECT_FALSE(fs::exists(config / "mcp.json"));
    EXPECT_TRUE(fs::exists(config / "python.json"));
    EXPECT_TRUE(fs::exists(config / "ai_endpoints.json"));
}

TEST_F(ExitSequenceTest, MissingDiscoveryFileOrFolderIsIgnored) {
    shell::testing::HeadlessApp app(root_ / "nowhere");
    std::vector<std::string> ran;
    auto steps = exit_steps();
    // An extra step at the end shows that the real ones got through with no folder to work in.
    steps.push_back({"after", [&ran](shell::AppHandle&) { ran.emplace_back("after"); }});
    run_exit_steps(app, steps);
    EXPECT_EQ(ran, std::vector<std::string>{"after"});
    // Quitting must not create the folder either.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace quill
