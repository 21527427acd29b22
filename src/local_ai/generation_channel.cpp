/*
 * Sends generation events as JSON over a shell channel, ignoring send's result; each sink keeps
 * its channel pointer.
 */
#include "local_ai/generation_channel.hpp"

namespace quill::local_ai {

void send_gen_event(shell::Channel& channel, const GenEvent& event) { (void)channel.send(event.to_json()); }

GenEventSink channel_sink(shell::ChannelPtr channel) {
    return [channel = std::move(channel)](const GenEvent& event) { send_gen_event(*channel, event); };
}

}  // namespace quill::local_ai
