#include "python_job/job_request.hpp"

namespace quill::python_job {

Result<JobRequest> decode_job_request(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return fail("empty job request");
    const std::uint32_t header_bytes = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                                       (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
    if (header_bytes > k_max_header_bytes || body.size() - 4 < header_bytes) return fail("bad job request");
    const std::string_view text(reinterpret_cast<const char*>(body.data() + 4), header_bytes);
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("bad job request: " + parsed.error());
    auto header = json::decode<JobHeader>(*parsed);
    if (!header) return fail("bad job request: " + header.error());

    JobRequest request{std::move(*header), {}};
    auto rest = body.subspan(4 + header_bytes);
    request.inputs.reserve(request.header.inputs.size());
    // Each input is checked against what is left, so no sum can wrap.
    for (const auto& input : request.header.inputs) {
        if (input.bytes > rest.size()) return fail("the job's inputs are shorter than the request says");
        request.inputs.push_back(rest.first(static_cast<std::size_t>(input.bytes)));
        rest = rest.subspan(static_cast<std::size_t>(input.bytes));
    }
    if (!rest.empty()) return fail("the job request has bytes no input claims");
    return request;
}

std::vector<std::uint8_t> encode_job_request(std::string_view header_json,
                                             const std::vector<std::string_view>& inputs) {
    std::vector<std::uint8_t> body;
    const auto n = static_cast<std::uint32_t>(header_json.size());
    body.push_back(static_cast<std::uint8_t>(n >> 24));
    body.push_back(static_cast<std::uint8_t>(n >> 16));
    body.push_back(static_cast<std::uint8_t>(n >> 8));
    body.push_back(static_cast<std::uint8_t>(n));
    body.insert(body.end(), header_json.begin(), header_json.end());
    for (auto input : inputs) body.insert(body.end(), input.begin(), input.end());
    return body;
}

}  // namespace quill::python_job
