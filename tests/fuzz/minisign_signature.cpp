// A package's minisign signature (shell/plugins/updater minisign
// parse_signature), as the feed carries it: the signature file's text or
// that text in Base64. As the updater's install does, a signature that reads
// is checked against the downloaded package on disk and its signed comment
// tied to the release the feed offered.
#include <string_view>

#include "fuzz_target.hpp"
#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/signed_release.hpp"
#include "updater_world.hpp"

namespace minisign = shell::plugins::minisign;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::updater::world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto record = shell::plugins::parse_release_record(
        R"({"version": "0.40.0", "platforms": {")" + std::string(shell::plugins::release_target()) +
            R"(": {"url": "https://updates.quillmark.app/0.40.0/Quillmark_0.40.0_amd64.AppImage", "signature": "-"}}})",
        shell::plugins::release_target());
    fuzz::require(record.has_value(), "the offered release reads");
    const auto& w = fuzz::updater::world();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sig = minisign::parse_signature(text);
    if (!sig) {
        fuzz::require(!sig.error().empty(), "a refusal says why");
        return 0;
    }
    auto on_disk = minisign::verify_file(w.key, *sig, w.package);
    const std::string_view package = fuzz::updater::k_package;
    auto in_memory = minisign::verify(
        w.key, *sig, std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
    fuzz::require(on_disk.has_value() == in_memory.has_value(), "the file on disk verifies as its bytes do");
    auto tied = shell::plugins::check_signed_release(sig->trusted_comment, *record, w.current);
    if (!tied) fuzz::require(!tied.error().empty(), "a refusal says why");
    return 0;
}
