/*
 * Reads the front of a job request and leaves the body standing at the first input's byte.
 * read_job_header takes the length, then the text, then parses and decodes it, and stops at the
 * first step that fails. A source that fails has its own text passed on, while a body that merely
 * ends early gets a fixed message. encode_job_request writes the same layout.
 */
#include "python_job/job_request.hpp"

namespace quill::python_job {
namespace {

// Each input is checked against what is left, so no sum can wrap.
Status check_lengths(const JobHeader& header, std::uint64_t left) {
    for (const auto& input : header.inputs) {
        // With 10 bytes left, inputs of 6 and 5 fail at the second, since 5 is more than the
        // remaining 4; inputs of 6 and 3 leave 1 byte, which the check after the loop refuses.
        if (input.bytes > left) return fail("the job's inputs are shorter than the request says");
        left -= input.bytes;
    }
    if (left != 0) return fail("the job request has bytes no input claims");
    return {};
}

}  // namespace

Result<JobHeader> read_job_header(ByteSource& body) {
    std::uint8_t length[4];
    auto got = read_exact(body, length);
    if (!got) return fail("read the job request: " + got.error());
    if (!*got) return fail("empty job request");
    // The bytes 0, 0, 1, 2 give 258. Each byte is widened first, because a plain int shifted by 24
    // could reach its sign bit.
    const std::uint32_t header_bytes = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                                       (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
    // Checked before the text is allocated, so the sender's number cannot ask for a larger buffer.
    if (header_bytes > k_max_header_bytes) return fail("bad job request");
    std::string text(header_bytes, '\0');
    got = read_exact(body, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!got) return fail("read the job request: " + got.error());
    if (!*got) return fail("bad job request");
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("bad job request: " + parsed.error());
    auto header = json::decode<JobHeader>(*parsed);
    if (!header) return fail("bad job request: " + header.error());
    if (const auto left = body.left())
        if (auto fits = check_lengths(*header, *left); !fits) return fail(std::move(fits.error()));
    return std::move(*header);
}

std::vector<std::uint8_t> encode_job_request(std::string_view header_json,
                                             const std::vector<std::string_view>& inputs) {
    std::vector<std::uint8_t> body;
    // The header limit is not applied here, so a test can build a request that read_job_header
    // refuses as too long.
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
