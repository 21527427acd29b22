/*
 * Answers its one command with a fixed ReviewResult encoded as JSON, and declines other names
 * before doing any work.
 */
#include "review/review_plugin.hpp"

namespace quill::app_plugins {

ReviewResult request_review(shell::AppHandle& /*app*/) { return ReviewResult{false, "unsupported"}; }

shell::plugins::PluginResult ReviewPlugin::call(const shell::plugins::PluginCall& call) {
    if (call.command != "request_review") return shell::plugins::not_mine();
    return shell::plugins::reply(json::encode(request_review(call.app)));
}

}  // namespace quill::app_plugins
