// The names the page hands the companion-file writer (src/publish_beside
// publish_write_beside): the "x-video" and "x-name" headers, percent-
// encoded, called as the dispatcher calls the command. The videos lie in a
// private temporary folder: one the user chose in the application, a link
// to it that was chosen too, and one that was not chosen.
//
// Input: "<x-video>\n<x-name>". A leading "@" in x-video stands for the
// chosen video's path and "!" for the chosen link's, percent-encoded, as
// the page passes back a path it was given; the rest follows as written.
// Whatever happens, the only change on disk is one new file beside the
// video, under the name the command replies.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "command_harness.hpp"
#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "publish_beside/publish_commands.hpp"
#include "publish_beside/publish_target.hpp"

namespace {

namespace fs = std::filesystem;

struct World {
    fs::path top, videos, video, link, other;
    shell::testing::HeadlessApp* app;
    quill::testing::CommandHarness* harness;
};

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const World& world() {
    static const World w = [] {
        const fs::path top = fs::canonical(fuzz::scratch_folder("publish"));
        World made{top, top / "home" / "Videos", top / "home" / "Videos" / "trailer.mp4",
                   top / "home" / "Videos" / "cut.mov", top / "home" / "Other" / "other.mp4", nullptr, nullptr};
        write(made.video, "video");
        write(made.videos / "captions.srt", "taken");
        write(made.other, "not chosen");
        fs::create_symlink(made.video, made.link);
        made.app = new shell::testing::HeadlessApp(top / "app");
        made.app->fs_scope().allow_file(made.video);
        made.app->fs_scope().allow_file(made.link);
        made.harness = new quill::testing::CommandHarness(*made.app);
        return made;
    }();
    return w;
}

std::set<fs::path> tree(const fs::path& top) {
    std::set<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path());
    return out;
}

// As the page's encodeURIComponent writes a path.
std::string percent_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string video_header(std::string_view text) {
    const World& w = world();
    if (text.starts_with('@')) return percent_encoded(w.video.native()) + std::string(text.substr(1));
    if (text.starts_with('!')) return percent_encoded(w.link.native()) + std::string(text.substr(1));
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line = input.find('\n');
    const std::string_view video = input.substr(0, line);
    const std::string_view name = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

    const auto before = tree(w.top);
    const std::vector<std::uint8_t> body = {'c'};
    auto call = w.harness->call_bytes("publish_write_beside", body,
                                      {{"x-video", video_header(video)}, {"x-name", std::string(name)}});
    auto result = quill::commands::publish_write_beside(call);
    auto after = tree(w.top);
    if (!result) {
        fuzz::require(!result.error().empty(), "a refusal says why");
        fuzz::require(after == before, "and nothing on disk changed");
        return 0;
    }
    const auto* reply = std::get_if<quill::json::Json>(&result->value);
    fuzz::require(reply && reply->is_string(), "the reply is the name used");
    const std::string used = reply->get<std::string>();
    fuzz::require(quill::publish_beside::is_plain_file_name(used), "a plain file name");
    const fs::path written = w.videos / used;
    fuzz::require(after.erase(written) == 1 && after == before, "the one change is that file beside the video");
    fuzz::require(fs::is_regular_file(fs::symlink_status(written)) && fs::file_size(written) == 1, "holding the bytes");
    fs::remove(written);
    return 0;
}
