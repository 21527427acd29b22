// The store-review plugin ("review"): `request_review` asks the platform
// for an app-store review. No desktop platform offers one, so it answers
// at once {requested: false, reason: "unsupported"} and touches nothing.
// Any other command name is handed back to the shell.
//
// Thread-safe (stateless).
#pragma once

#include <optional>
#include <string>

#include "shell/plugins/plugin_command.hpp"

namespace quill::app_plugins {

struct ReviewResult {
    bool requested = false;
    std::optional<std::string> reason;  // left out when none
    static constexpr std::string_view json_name = "ReviewResult";
    static constexpr auto json_fields = std::make_tuple(json::field("requested", &ReviewResult::requested),
                                                        json::field_omit_none("reason", &ReviewResult::reason));
};

class ReviewPlugin : public shell::plugins::PluginCommands {
public:
    std::string_view name() const override { return "review"; }
    shell::plugins::PluginResult call(const shell::plugins::PluginCall& call) override;
};

ReviewResult request_review(shell::AppHandle& app);

}  // namespace quill::app_plugins
