// The updater's public key (shell/plugins/updater minisign
// parse_public_key_base64) as its settings carry it, and the key file's own
// text (parse_public_key). A key read either way is checked for use as the
// updater checks it before fetching a feed.
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "fuzz_target.hpp"
#include "shell/plugins/updater/minisign.hpp"

namespace minisign = shell::plugins::minisign;

namespace {

void check_key(const quill::Result<minisign::PublicKey>& key) {
    if (!key) {
        fuzz::require(!key.error().empty(), "a refusal says why");
        return;
    }
    (void)minisign::is_unusable_key(*key);
    const std::string id = minisign::key_id_text(key->key_id);
    fuzz::require(!id.empty() && id.size() <= 16, "a key id of at most 16 hex digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_key(minisign::parse_public_key_base64(text));
    auto file = minisign::parse_public_key(text);
    check_key(file);
    if (!file) return 0;
    // The same file in the settings' form reads as the same key.
    auto setting = minisign::parse_public_key_base64(quill::encode_base64(text));
    fuzz::require(setting.has_value(), "a key file read as text reads in the settings' form too");
    fuzz::require(setting->key == file->key && setting->key_id == file->key_id, "as the same key");
    return 0;
}
