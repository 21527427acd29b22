// The application's reading of its pool coordinator child's output
// (local_ai/pool/wire.hpp parse_child_line): the output split into lines at
// "\n", a last piece without one counting as a line, as the coordinator's
// line source hands them over; each line read, its event made into the
// page's form. A line that decodes is written back as the child writes it
// and must read again as the same message.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "local_ai/pool/wire.hpp"

namespace pool = quill::local_ai::pool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        auto message = pool::parse_child_line(line);
        if (!message) continue;
        const std::string written = pool::encode_from_child(*message);
        auto again = pool::parse_child_line(written);
        fuzz::require(again.has_value(), "a line the reader took, written back, reads again");
        fuzz::require(pool::encode_from_child(*again) == written, "and reads as the same message");
        if (auto* event = std::get_if<pool::EventMessage>(&*message))
            (void)pool::gen_event_from_wire(std::move(event->event)).to_json().dump();
    }
    return 0;
}
