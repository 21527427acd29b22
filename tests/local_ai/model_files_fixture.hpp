// A headless app with the local AI state, for the model-file commands: call
// a body as the dispatcher would and read its reply; write files of a test
// tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "command_harness.hpp"
#include "local_ai/local_ai_state.hpp"
#include "temp_folder.hpp"

namespace quill::testing {

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class ModelFilesTest : public ::testing::Test {
protected:
    ModelFilesTest()
        : app_(std::make_unique<shell::testing::HeadlessApp>(tmp_.path() / "app")),
          state_(&app_->manage(local_ai::new_local_ai_state())),
          harness_(std::make_unique<CommandHarness>(*app_)),
          models_(tmp_.path() / "app" / "data" / "local-models") {}

    using Body = commands::CommandResult (*)(commands::CommandCall&);
    commands::CommandResult call(Body body, const char* name, json::Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    static json::Json value(const commands::CommandResult& r) {
        EXPECT_TRUE(r) << r.error();
        return r ? std::get<json::Json>(r->value) : json::Json();
    }

    TempFolder tmp_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    local_ai::LocalAiState* state_;
    std::unique_ptr<CommandHarness> harness_;
    std::filesystem::path models_;
};

}  // namespace quill::testing
