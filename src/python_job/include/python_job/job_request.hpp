// The request of one Python job as the page sends it: four bytes of header
// length (big-endian, at most 65,536), the JSON header, then the inputs'
// bytes one after another in the header's order. The header comes first so
// that the inputs can be copied on as they are read, never held whole.
//
// Pure functions; thread-safe (a source is read by one thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/byte_source.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::python_job {

inline constexpr std::uint32_t k_max_header_bytes = 65'536;

struct JobInput {
    std::string name;
    std::uint64_t bytes = 0;

    static constexpr std::string_view json_name = "JobInput";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("name", &JobInput::name), json::field("bytes", &JobInput::bytes));
};

struct JobHeader {
    std::uint64_t token = 0;
    std::string interpreter;
    std::string runner;
    std::vector<JobInput> inputs;

    static constexpr std::string_view json_name = "JobHeader";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("token", &JobHeader::token), json::field("interpreter", &JobHeader::interpreter),
                        json::field("runner", &JobHeader::runner), json::field("inputs", &JobHeader::inputs));
};

// Reads the header length and the header from `body`, which then stands at
// the first input's bytes. A body that knows its length has the inputs'
// lengths checked against it here; any other has them checked as they are
// copied. The message the page gets: "empty job request", "bad job
// request", "bad job request: <reader's text>", "the job's inputs are
// shorter than the request says", "the job request has bytes no input
// claims", "read the job request: <source's text>".
Result<JobHeader> read_job_header(ByteSource& body);

// The body for a header and its inputs' bytes (tests and benchmarks).
std::vector<std::uint8_t> encode_job_request(std::string_view header_json,
                                             const std::vector<std::string_view>& inputs);

}  // namespace quill::python_job
