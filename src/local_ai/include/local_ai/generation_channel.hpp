// Generation events onto the page's channel, as JSON.
#pragma once

#include "local_ai/generate.hpp"
#include "shell/channel.hpp"

namespace quill::local_ai {

// Writes the event as JSON to the page's channel; a failed send (the page is
// gone) is ignored and the generation runs on.
void send_gen_event(shell::Channel& channel, const GenEvent& event);
// A sink over send_gen_event; it keeps the channel alive.
GenEventSink channel_sink(shell::ChannelPtr channel);

}  // namespace quill::local_ai
