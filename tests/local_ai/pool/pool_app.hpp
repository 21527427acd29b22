// A headless app with the text engine and the pool wired as the real one
// does, the tiny model installed, and the calls the pool tests make: the
// pool commands, generations on channels, and their events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "local_ai/pool/pool_commands.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "pool_process.hpp"
#include "temp_folder.hpp"
#include "tiny_gguf.hpp"

namespace quill::testing {

// Generations across two processes that spin their threads are slow on a
// loaded machine: a generous limit, never a measure.
inline bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit right if the system time is changed while a test waits.
    const auto until = std::chrono::steady_clock::now() + 5 * k_patience;
    // The condition is asked before the clock, so one that already holds returns without a sleep,
    // even at the very end of the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A derived suite calls write_model() before the first open_app() and drop_model() after the last
// close_app(). The calls below use pointers that open_app() sets, so they need an open app.
class PoolAppTest : public ::testing::Test {
protected:
    static void write_model() {
        models_ = new TempFolder();
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(models_->path() / "tiny.gguf"));
    }
    static void drop_model() {
        delete models_;
        models_ = nullptr;
    }
    // The app with the model installed under each of `files`.
    void open_app(const std::vector<std::string>& files) {
        // These settings and the thread count belong to the process, not to the app, so
        // close_app() has to reset both or they would leak into the next test.
        local_ai::pool::PoolSettings settings;
        settings.program = QUILLMARK_EXE;
        local_ai::pool::set_pool_settings(settings);
        local_ai::set_generation_threads(1);
        app_ = std::make_unique<shell::testing::HeadlessApp>(tmp_.path());
        local_ai_ = &app_->manage(local_ai::new_local_ai_state());
        auto pool_state = std::make_shared<local_ai::pool::PoolState>();
        // The route and the app share one PoolState. A pool started by a command is therefore the
        // one that generations are routed to.
        local_ai_->text_engine.set_route(local_ai::pool::pool_generation_route(pool_state));
        pool_ = &app_->manage(pool_state);
        harness_ = std::make_unique<CommandHarness>(*app_);
        auto root = models::local_models_root(*app_);
        ASSERT_TRUE(root);
        // copy_file throws if the target exists, so the names in `files` must differ from each
        // other.
        for (const auto& file : files) std::filesystem::copy_file(models_->path() / "tiny.gguf", *root / file);
    }
    void close_app() {
        // The pool and the lending are stopped while the app that manages their state is still
        // alive.
        local_ai::pool::stop_pool(*pool_);
        local_ai::pool::stop_lending(*pool_);
        (void)local_ai_->text_engine.test_engine()->lock_anyway();
        local_ai::set_generation_threads(0);
        local_ai::pool::set_pool_settings({});
    }

    using Body = commands::CommandResult (*)(commands::CommandCall&);
    commands::CommandResult call(Body body, const char* name, json::Json payload) {
        auto c = harness_->call(name, std::move(payload));
        // The command body runs on the calling thread, so a start that waits for its coordinator
        // blocks the caller. Tests that need to act meanwhile run it through std::async.
        return body(c);
    }
    commands::CommandResult start(json::Json request) {
        return call(commands::local_ai_pool_start, "local_ai_pool_start", json::Json{{"request", std::move(request)}});
    }
    json::Json status() {
        return std::get<json::Json>(
            call(commands::local_ai_pool_status, "local_ai_pool_status", json::Json::object())->value);
    }
    // A greedy generation whose events go to `channel`; its id.
    std::uint32_t generate(const char* file, std::uint32_t channel, std::uint32_t max_tokens = 4) {
        auto r = call(commands::local_ai_generate, "local_ai_generate",
                      json::Json{{"request", json::Json{{"modelFile", file}, {"prompt", "hello"},
                                                        {"maxTokens", max_tokens}, {"temperature", 0}}},
                                 {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
        // A failed expectation does not end the test; the id is then 0.
        EXPECT_TRUE(r) << r.error();
        return r ? std::get<json::Json>(r->value).get<std::uint32_t>() : 0;
    }
    std::vector<json::Json> messages(std::uint32_t channel) {
        // The result is a copy taken at this moment, and an unknown channel reads as no messages.
        // Code that waits must call this again to see newer events.
        auto ch = harness_->channel(channel);
        return ch ? ch->messages() : std::vector<json::Json>{};
    }
    bool ended(std::uint32_t channel) {
        for (const auto& m : messages(channel))
            if (m["type"] == "done" || m["type"] == "error") return true;
        return false;
    }
    json::Json last(std::uint32_t channel) {
        // Waits for "done" or "error" first, so the message returned is the one that ended the
        // generation.
        EXPECT_TRUE(eventually([&] { return ended(channel); })) << channel;
        return messages(channel).back();
    }
    std::string text(std::uint32_t channel) {
        // Joins the tokens received so far without waiting; call last() first to get the whole
        // text.
        std::string all;
        for (const auto& m : messages(channel))
            if (m["type"] == "token") all += m["text"].get<std::string>();
        return all;
    }

    // Members are destroyed in reverse order: the harness before the app it refers to, and the app
    // before the folder it was opened on.
    TempFolder tmp_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    local_ai::LocalAiState* local_ai_ = nullptr;
    local_ai::pool::PoolState* pool_ = nullptr;
    std::unique_ptr<CommandHarness> harness_;
    // Static, so one written model serves the whole suite and each test just copies it.
    static inline TempFolder* models_ = nullptr;
};

}  // namespace quill::testing
