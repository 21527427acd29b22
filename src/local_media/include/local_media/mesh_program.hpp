// A textured 3D model from one picture through `quillmark-trellis`: the
// page's request, its checks, the program's command line and the run inside
// the media job frame.
//
// Blocking: runs on the blocking pool under the media engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_media/local_media_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::local_media {

enum class MeshFamily { trellis, pixal3d };

}  // namespace quill::local_media

namespace quill::json {
template <>
inline constexpr auto enum_names<local_media::MeshFamily> =
    names_of<local_media::MeshFamily>({{local_media::MeshFamily::trellis, "trellis"}, {local_media::MeshFamily::pixal3d, "pixal3d"}});
}  // namespace quill::json

namespace quill::local_media {

struct MeshRequest {
    std::string model;
    MeshFamily family{};
    std::vector<std::string> files;
    std::string picture;
    std::uint32_t resolution = 0;
    std::optional<std::uint32_t> faces;
    std::optional<std::uint32_t> seed;
    bool texture = true;

    static constexpr std::string_view json_name = "MeshRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &MeshRequest::model), json::field("family", &MeshRequest::family),
        json::field("files", &MeshRequest::files), json::field("picture", &MeshRequest::picture),
        json::field("resolution", &MeshRequest::resolution), json::field("faces", &MeshRequest::faces),
        json::field("seed", &MeshRequest::seed), json::field_or_default("texture", &MeshRequest::texture));
};

inline constexpr std::string_view k_mesh_not_built = "on-device 3D generation isn't included in this build";

Result<Bytes> generate_mesh_with_helper(const shell::AppHandle& app, LocalMediaState& state,
                                        const MeshRequest& request, const shell::ChannelPtr& on_event,
                                        const std::optional<std::string>& job_id);

}  // namespace quill::local_media
