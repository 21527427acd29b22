/*
 * Reads the file name and version out of a trusted comment and holds them against the feed's
 * record and the running version. The comment must come from a signature that has already been
 * verified, since nothing here checks that.
 */
#include "shell/plugins/updater/signed_release.hpp"

#include <optional>

#include "core/hex.hpp"
#include "shell/plugins/updater/version_order.hpp"

namespace shell::plugins {

quill::Result<SignedRelease> parse_signed_release(std::string_view comment) {
    std::optional<std::string> file, version;
    std::size_t i = 0;
    while (i < comment.size()) {
        if (comment[i] == ' ' || comment[i] == '\t') {
            ++i;
            continue;
        }
        // Without a further separator the item runs to the end of the comment. Separators cannot
        // be escaped, so a file name with a space is cut: "file:My App" names "My", and "App" is
        // ignored.
        const std::size_t end = std::min(comment.find_first_of(" \t", i), comment.size());
        const std::string_view item = comment.substr(i, end - i);
        i = end;
        std::optional<std::string>* slot = item.starts_with("file:")      ? &file
                                           : item.starts_with("version:") ? &version
                                                                          : nullptr;
        if (!slot) continue;
        const std::string_view key = item.substr(0, item.find(':'));
        // An empty value also fills the slot, so "file: file:a" fails as a repeat. The value
        // starts after the first colon; later colons belong to it.
        if (*slot) return quill::fail("the signed comment names more than one " + std::string(key));
        *slot = std::string(item.substr(item.find(':') + 1));
    }
    if (!file || file->empty()) return quill::fail("the signed comment names no file");
    if (!version || version->empty()) return quill::fail("the signed comment names no version");
    return SignedRelease{std::move(*file), std::move(*version)};
}

std::string package_file_name(const ReleaseRecord& record) {
    // An empty name matches no comment, because parse_signed_release refuses an empty "file:".
    if (record.url.path.empty()) return {};
    return quill::percent_decode(record.url.path.back());
}

quill::Status check_signed_release(std::string_view trusted_comment, const ReleaseRecord& record,
                                   const SemVer& current) {
    auto release = parse_signed_release(trusted_comment);
    if (!release) return quill::fail(release.error());
    const std::string file = package_file_name(record);
    if (release->file != file)
        return quill::fail("the signature is for the file " + release->file + ", not " + file);
    std::string_view signed_text = release->version;
    if (signed_text.starts_with('v')) signed_text.remove_prefix(1);
    auto signed_version = parse_version(signed_text);
    if (!signed_version) return quill::fail("the signed version " + release->version + " is no version");
    const SemVer& offered = record.version;
    // Precedence ignores build metadata, so it is compared separately: 1.2.0+a and 1.2.0+b rank
    // equal but are different releases.
    if (compare_versions(*signed_version, offered) != 0 || signed_version->build != offered.build)
        return quill::fail("the signature is for version " + release->version + ", not " + record.version_text);
    // An equal version is refused too. With 1.2.0 running, a package signed as 1.2.0 does not
    // install, but 1.2.1 does.
    if (compare_versions(*signed_version, current) <= 0)
        return quill::fail("the signed version " + release->version + " is not newer than this one");
    return {};
}

}  // namespace shell::plugins
