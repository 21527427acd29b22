// assetgen <frontend-dir> <out.cpp> [--rgba <asset-key> <function>]...
//
// Writes a C++ source with the constant asset table of the front end:
// every file Brotli-compressed under its key ("/app/index.html"), the CSP
// hash of every script (".js", ".mjs"), and for every HTML page the hashes
// of its inline scripts, each map a CHD perfect hash (shell/assets.hpp).
// --rgba also decodes a PNG asset into a function returning its pixels as
// 8-bit RGBA (window and tray icons).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chd.hpp"
#include "html_scripts.hpp"

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string key;
    std::vector<std::uint8_t> raw, compressed;
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& raw) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) size = raw.size() + 1024;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                               &size, out.data())) {
        std::cerr << "assetgen: brotli failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& os, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    os << "alignas(16) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) os << "\n   ";
        os << ' ' << static_cast<unsigned>(bytes[i]) << ',';
    }
    if (bytes.empty()) os << "0";
    os << "\n};\n";
}

bool decode_png(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h,
                std::vector<std::uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    image.format = PNG_FORMAT_RGBA;
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return false;
    w = image.width;
    h = image.height;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: assetgen <frontend-dir> <out.cpp> [--rgba <asset-key> <function>]...\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path out_path = argv[2];
    std::vector<std::pair<std::string, std::string>> rgba_requests;
    for (int i = 3; i < argc; i += 3) {
        if (std::string(argv[i]) != "--rgba" || i + 2 >= argc) {
            std::cerr << "assetgen: bad option " << argv[i] << "\n";
            return 2;
        }
        rgba_requests.emplace_back(argv[i + 1], argv[i + 2]);
    }

    std::vector<Asset> assets;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (name.starts_with('.')) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        Asset a;
        a.key = "/" + fs::relative(it->path(), root).generic_string();
        a.raw = read_file(it->path());
        assets.push_back(std::move(a));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    for (auto& a : assets) a.compressed = brotli(a.raw);

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const auto& a : assets) {
        const std::string_view text(reinterpret_cast<const char*>(a.raw.data()), a.raw.size());
        if (a.key.ends_with(".js") || a.key.ends_with(".mjs")) global_hashes.push_back(csp_hash(text));
        if (a.key.ends_with(".html")) {
            auto& list = page_hashes[a.key];
            for (const auto& script : assetgen::inline_scripts(text)) list.push_back(csp_hash(script));
        }
    }

    std::vector<std::string> keys;
    for (const auto& a : assets) keys.push_back(a.key);
    auto asset_layout = assetgen::build_chd(keys);
    std::vector<std::string> page_keys;
    for (const auto& [k, _] : page_hashes) page_keys.push_back(k);
    auto page_layout = assetgen::build_chd(page_keys);
    if (!asset_layout || !page_layout) {
        std::cerr << "assetgen: " << (asset_layout ? page_layout.error() : asset_layout.error()) << "\n";
        return 1;
    }

    std::ostringstream os;
    os << "// Generated by tools/assetgen from frontend/; do not edit.\n"
       << "#include <cstdint>\n\n#include \"app_config/frontend_assets.hpp\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) write_bytes(os, "a" + std::to_string(i), assets[i].compressed);
    os << "\nconst shell::AssetEntry k_entries[] = {\n";
    for (std::size_t slot = 0; slot < assets.size(); ++slot) {
        const std::size_t i = asset_layout->order[slot];
        os << "    {" << cpp_string(assets[i].key) << ", {a" << i << ", sizeof a" << i << "}},\n";
    }
    if (assets.empty()) os << "    {\"\", {}},\n";
    os << "};\n\nconst shell::Disp k_disps[] = {";
    for (const auto& d : asset_layout->disps) os << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    if (asset_layout->disps.empty()) os << "{0u, 0u}";
    os << "};\n\nconst shell::CspHash k_global_hashes[] = {\n";
    for (const auto& h : global_hashes) os << "    {shell::CspHash::Kind::script, " << cpp_string(h) << "},\n";
    if (global_hashes.empty()) os << "    {shell::CspHash::Kind::script, \"\"},\n";
    os << "};\n\n";
    std::size_t pi = 0;
    for (const auto& [key, list] : page_hashes) {
        os << "const shell::CspHash k_page" << pi++ << "[] = {";
        for (const auto& h : list) os << "{shell::CspHash::Kind::script, " << cpp_string(h) << "}, ";
        if (list.empty()) os << "{shell::CspHash::Kind::script, \"\"}";
        os << "};\n";
    }
    os << "\nconst shell::PageHashes k_pages[] = {\n";
    for (std::size_t slot = 0; slot < page_keys.size(); ++slot) {
        const std::size_t i = page_layout->order[slot];
        const auto& list = page_hashes[page_keys[i]];
        os << "    {" << cpp_string(page_keys[i]) << ", {k_page" << i << ", " << list.size() << "}},\n";
    }
    if (page_keys.empty()) os << "    {\"\", {}},\n";
    os << "};\n\nconst shell::Disp k_page_disps[] = {";
    for (const auto& d : page_layout->disps) os << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    if (page_layout->disps.empty()) os << "{0u, 0u}";
    os << "};\n\n";

    for (std::size_t r = 0; r < rgba_requests.size(); ++r) {
        const auto& [key, fn] = rgba_requests[r];
        auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.key == key; });
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> px;
        if (it == assets.end() || !decode_png(it->raw, w, h, px)) {
            std::cerr << "assetgen: cannot decode " << key << " as PNG\n";
            return 1;
        }
        write_bytes(os, "k_rgba" + std::to_string(r), px);
        os << "const std::uint32_t k_rgba" << r << "_size[2] = {" << w << "u, " << h << "u};\n\n";
    }
    os << "}  // namespace\n\nnamespace quill::app_config {\n\nshell::AssetTable asset_table() {\n"
       << "    shell::AssetTable t;\n"
       << "    t.assets = {" << asset_layout->seed << "ull, {k_disps, " << asset_layout->disps.size()
       << "}, {k_entries, " << assets.size() << "}};\n"
       << "    t.global_hashes = {k_global_hashes, " << global_hashes.size() << "};\n"
       << "    t.pages = {" << page_layout->seed << "ull, {k_page_disps, " << page_layout->disps.size()
       << "}, {k_pages, " << page_keys.size() << "}};\n"
       << "    return t;\n}\n";
    for (std::size_t r = 0; r < rgba_requests.size(); ++r) {
        os << "\nshell::Image " << rgba_requests[r].second << "() {\n"
           << "    return {k_rgba" << r << "_size[0], k_rgba" << r << "_size[1], {k_rgba" << r << ", k_rgba" << r
           << " + sizeof k_rgba" << r << "}};\n}\n";
    }
    os << "\n}  // namespace quill::app_config\n";

    const std::string text = os.str();
    // Leave an unchanged output alone, so nothing rebuilds needlessly.
    if (fs::exists(out_path)) {
        auto old = read_file(out_path);
        if (std::string(old.begin(), old.end()) == text) return 0;
    }
    fs::create_directories(out_path.parent_path());
    std::ofstream out(out_path, std::ios::binary);
    out << text;
    return out ? 0 : 1;
}
