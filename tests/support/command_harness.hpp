// Calls command bodies the way the dispatcher would, over a HeadlessApp,
// and keeps the channels a call opened so a test can read their messages.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "commands/command.hpp"
#include "headless_app.hpp"

namespace quill::testing {

class CommandHarness {
public:
    explicit CommandHarness(shell::testing::HeadlessApp& app) : app_(app) {}

    commands::CommandCall call(std::string name, json::Json payload, commands::Headers headers = {},
                               std::string label = "main") {
        return make(std::move(name), IpcPayload{std::move(payload)}, std::move(headers), std::move(label));
    }
    commands::CommandCall call_bytes(std::string name, Bytes body, commands::Headers headers = {},
                                     std::string label = "main") {
        return make(std::move(name), IpcPayload{std::move(body)}, std::move(headers), std::move(label));
    }

    // A call whose raw body still arrives in pieces.
    commands::CommandCall call_arriving(std::string name, std::shared_ptr<PieceQueue> body,
                                        commands::Headers headers = {}, std::string label = "main") {
        return make(std::move(name), IpcPayload{std::move(body)}, std::move(headers), std::move(label));
    }

    // The channel with this id, once a call has opened it.
    std::shared_ptr<shell::testing::RecordingChannel> channel(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(id);
        return it == channels_.end() ? nullptr : it->second;
    }

private:
    commands::CommandCall make(std::string name, IpcPayload payload, commands::Headers headers, std::string label) {
        return commands::CommandCall(std::move(name), std::move(payload), std::move(headers), std::move(label), app_,
                                     [this](std::uint32_t id) -> shell::ChannelPtr {
                                         std::lock_guard lock(mutex_);
                                         auto& c = channels_[id];
                                         if (!c) c = std::make_shared<shell::testing::RecordingChannel>(id);
                                         return c;
                                     });
    }

    shell::testing::HeadlessApp& app_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<shell::testing::RecordingChannel>> channels_;
};

}  // namespace quill::testing
