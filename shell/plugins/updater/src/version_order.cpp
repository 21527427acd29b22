/*
 * Parses version strings with a further check on their dotted parts, and orders parsed versions.
 * Both halves split text with the same helper, and the ordering relies on the check having refused
 * leading zeros. Build text is checked but never compared.
 */
#include "shell/plugins/updater/version_order.hpp"

#include <algorithm>
#include <vector>

namespace shell::plugins {
namespace {

// The views point into the caller's text, which must outlive them. Empty text gives no
// identifiers, while "a..b" or a trailing dot gives an empty one, which valid_identifiers refuses.
std::vector<std::string_view> identifiers(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    for (;;) {
        const auto dot = text.find('.');
        out.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

bool numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifiers(std::string_view text, bool pre_release) {
    for (std::string_view id : identifiers(text)) {
        if (id.empty()) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        // So "rc.01" is refused as pre-release text, while "01" passes as build text.
        if (pre_release && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

// Numeric identifiers without leading zeros: the longer is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Equal lengths compare as text, with no conversion that a long number could overflow.
    return a.compare(b) <=> 0;
}

}  // namespace

quill::Result<SemVer> parse_version(std::string_view text) {
    auto v = parse_semver(text);
    if (!v) return v;
    if (!valid_identifiers(v->pre, true) || !valid_identifiers(v->build, false))
        return quill::fail("invalid version " + std::string(text));
    return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // False orders before true, so 1.0.0-rc is less than 1.0.0, and two releases are equal here.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    const auto x = identifiers(a.pre), y = identifiers(b.pre);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        const bool nx = numeric(x[i]), ny = numeric(y[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (nx && ny) c = compare_numeric(x[i], y[i]);
        else if (nx != ny) c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = x[i].compare(y[i]) <=> 0;
        if (c != 0) return c;
    }
    // Every shared identifier matched, so "alpha" comes before "alpha.1".
    return x.size() <=> y.size();
}

}  // namespace shell::plugins
