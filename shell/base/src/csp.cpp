/*
 * Writes a content security policy as header text and derives the policy of a single page from the
 * configured one. A directive keeps its sources either as one space-separated string or as a list,
 * and the functions here read and extend both forms. The page's policy is built on a copy, so the
 * configured policy stays unchanged.
 */
#include "shell/csp.hpp"

#include <algorithm>

namespace shell {

std::vector<std::string> CspDirective::list() const {
    if (const auto* l = std::get_if<std::vector<std::string>>(&sources)) return *l;
    std::vector<std::string> out;
    const std::string& text = std::get<std::string>(sources);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        // Repeated spaces give no empty entries: "a  b" yields "a" and "b".
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string csp_header(const Csp& csp) {
    std::string out;
    for (const auto& [name, directive] : csp) {
        if (!out.empty()) out += "; ";
        out += name;
        if (const auto* text = std::get_if<std::string>(&directive.sources)) {
            if (!text->empty()) out += " " + *text;
        } else {
            for (const auto& s : std::get<std::vector<std::string>>(directive.sources)) out += " " + s;
        }
    }
    return out;
}

namespace {

void add_source(Csp& csp, std::string_view directive, std::string_view source) {
    auto it = csp.find(directive);
    // A missing directive starts as an empty text, so its first source goes in without a leading
    // space.
    if (it == csp.end()) it = csp.emplace(std::string(directive), CspDirective{std::string()}).first;
    auto& sources = it->second.sources;
    if (auto* text = std::get_if<std::string>(&sources)) {
        if (!text->empty()) *text += ' ';
        *text += source;
    } else {
        std::get<std::vector<std::string>>(sources).emplace_back(source);
    }
}

}  // namespace

Csp page_policy(const Csp& csp, std::span<const std::string> exempt, std::span<const CspHash> hashes,
                std::string_view nonce) {
    Csp out = csp;
    // A directive named in exempt gets neither the nonce nor a hash and stays as configured. Hash
    // texts go in as they stand, so they must already carry their quotes.
    auto allowed = [&](std::string_view d) { return std::find(exempt.begin(), exempt.end(), d) == exempt.end(); };
    if (!nonce.empty() && allowed("script-src")) add_source(out, "script-src", "'nonce-" + std::string(nonce) + "'");
    for (const CspHash& h : hashes) {
        const std::string_view d = h.kind == CspHash::Kind::script ? "script-src" : "style-src";
        if (allowed(d)) add_source(out, d, h.text);
    }
    return out;
}

}  // namespace shell
