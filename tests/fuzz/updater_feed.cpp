// The updater's release feed (shell/plugins/updater parse_release_record)
// on any body up to the fetch's cap (max_feed_bytes, 1 MiB). What the
// updater does with a record that reads follows: the version compared with
// the application's own, the record handed to the page as JSON, and at
// install the record's signature read, checked against the downloaded
// package and tied to the record.
#include <string_view>

#include "fuzz_target.hpp"
#include "shell/invoke.hpp"
#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/signed_release.hpp"
#include "updater_world.hpp"

namespace minisign = shell::plugins::minisign;
namespace plugins = shell::plugins;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::updater::world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& w = fuzz::updater::world();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto record = plugins::parse_release_record(body, plugins::release_target());
    if (!record) {
        fuzz::require(!record.error().empty(), "a refusal says why");
        return 0;
    }
    fuzz::require(record->url.scheme == "https", "a package comes over https only");
    fuzz::require(!record->signature.empty(), "a record carries a signature");
    auto again = plugins::parse_version(record->version_text);
    fuzz::require(again.has_value(), "the record's version text reads again");
    fuzz::require(plugins::compare_versions(*again, record->version) == 0, "as the same version");
    (void)plugins::compare_versions(record->version, w.current);
    std::string error;
    fuzz::require(shell::write_json(record->raw, &error).has_value(), "the page can be handed the record");
    (void)plugins::package_file_name(*record);

    auto sig = minisign::parse_signature(record->signature);
    if (!sig) return 0;
    (void)minisign::verify_file(w.key, *sig, w.package);
    (void)plugins::check_signed_release(sig->trusted_comment, *record, w.current);
    return 0;
}
