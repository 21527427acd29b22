/*
 * Collects the NVIDIA facts by running nvidia-smi up to twice: once for a comma-separated line per
 * GPU, once without arguments for the banner that names the CUDA version. probe_nvidia ties the
 * steps together. The query decides whether there is a result at all, while a missing banner only
 * leaves the CUDA version empty.
 */
#include "python/nvidia.hpp"

#include <limits>

#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "python/run_with_deadline.hpp"

namespace quill::python {
namespace fs = std::filesystem;

namespace {

std::uint64_t mib_to_bytes(std::uint64_t mib) {
    constexpr std::uint64_t mib_bytes = 1'048'576;
    // Unsigned multiplication would wrap round, so the limit is tested by division first and too
    // large a value becomes the maximum. 8192 MiB gives 8,589,934,592 bytes.
    if (mib > std::numeric_limits<std::uint64_t>::max() / mib_bytes) return std::numeric_limits<std::uint64_t>::max();
    return mib * mib_bytes;
}

std::optional<std::string> finished_output(const fs::path& program, std::vector<std::string> args,
                                           std::chrono::milliseconds deadline) {
    auto outcome = run_with_deadline(ShortCommand{program, std::move(args), std::nullopt}, deadline);
    // A timeout and a failed start both end as none. The exit status is not part of RunFinished,
    // so whatever a failing program printed still goes to the parsers.
    if (auto* done = std::get_if<RunFinished>(&outcome)) return std::move(done->output);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_nvidia_smi(const fs::path& system_root) {
    for (const char* place : {"usr/bin/nvidia-smi", "usr/local/bin/nvidia-smi"}) {
        fs::path p = system_root / place;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

// "GPU A, 8192, 550.10" gives a device "GPU A" with 8,589,934,592 bytes and the driver "550.10".
// Blank lines and lines with fewer than three parts, such as an error message without commas, are
// skipped. With several GPUs the driver of the last accepted line stands.
NvidiaQuery parse_nvidia_query(std::string_view text) {
    NvidiaQuery out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed; the emptied text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (trim_unicode_white_space(line).empty()) continue;
        std::vector<std::string_view> parts;
        for (std::size_t from = 0;;) {
            const auto comma = line.find(',', from);
            parts.push_back(trim_unicode_white_space(line.substr(from, comma == std::string_view::npos ? comma : comma - from)));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (parts.size() < 3) continue;
        const auto mib = job_process::parse_unsigned(parts[1]);
        // A memory field that does not parse as a number becomes 0, so the GPU is still listed.
        out.gpus.push_back(GpuDevice{std::string(parts[0]), mib ? mib_to_bytes(*mib) : 0});
        out.driver = std::string(parts[2]);
    }
    return out;
}

// "CUDA Version: 12.4  |" gives "12.4": digits and dots are taken up to the first other character.
// A label followed by something else, such as "N/A", gives none.
std::optional<std::string> cuda_version_from_banner(std::string_view banner) {
    constexpr std::string_view label = "CUDA Version:";
    const auto at = banner.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = banner.substr(at + label.size());
    rest = trim_unicode_white_space_start(rest);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    return std::string(rest.substr(0, n));
}

std::optional<NvidiaInfo> probe_nvidia(const fs::path& system_root, std::chrono::milliseconds deadline) {
    auto program = find_nvidia_smi(system_root);
    if (!program) return std::nullopt;
    auto query = finished_output(
        *program, {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"}, deadline);
    if (!query) return std::nullopt;
    // This second run gets the full deadline again, so the two together can take about twice that
    // time.
    const std::string banner = finished_output(*program, {}, deadline).value_or(std::string{});
    NvidiaQuery parsed = parse_nvidia_query(*query);
    if (parsed.gpus.empty()) return std::nullopt;
    return NvidiaInfo{std::move(parsed.driver), cuda_version_from_banner(banner), std::move(parsed.gpus)};
}

}  // namespace quill::python
