/*
 * Collects the text of inline scripts by scanning a lower-cased copy of the page for tags and
 * cutting the matching ranges out of the original. It is a plain text search, not an HTML parser,
 * and it stops at the first script tag that is never closed.
 */
#include "html_scripts.hpp"

#include <algorithm>
#include <cctype>

namespace assetgen {
namespace {

// Changes bytes one for one and keeps the length, so offsets found in the copy are valid in the
// original.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// True when the attribute text of a tag names `name` as an attribute.
bool has_attribute(std::string_view attrs, std::string_view name) {
    const std::string a = lower(attrs);
    std::size_t at = 0;
    while ((at = a.find(name, at)) != std::string::npos) {
        // Requires a space before the name, so "src" isn't found inside "data-src".
        const bool start_ok = at == 0 || std::isspace(static_cast<unsigned char>(a[at - 1]));
        const std::size_t end = at + name.size();
        const bool end_ok = end == a.size() || a[end] == '=' || std::isspace(static_cast<unsigned char>(a[end])) ||
                            a[end] == '/' || a[end] == '>';
        if (start_ok && end_ok) return true;
        at = end;
    }
    return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<script", at)) != std::string::npos) {
        const std::size_t after_name = at + 7;
        // Skips longer tag names that merely begin with "script", such as "<scripts>".
        if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
            low[after_name] != '>') {
            at = after_name;
            continue;
        }
        const std::size_t tag_end = low.find('>', after_name);
        if (tag_end == std::string::npos) break;
        const std::size_t close = low.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        const std::string_view attrs = html.substr(after_name, tag_end - after_name);
        if (!has_attribute(attrs, "src")) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        // Continues after the 8 characters of "</script".
        at = close + 8;
    }
    return out;
}

}  // namespace assetgen
