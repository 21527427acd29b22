// The web front end compiled into the executable (generated at build time
// by tools/assetgen from frontend/): the asset table and the two icons.
#pragma once

#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace quill::app_config {

shell::AssetTable asset_table();
// 32 x 32 RGBA pictures from /logo/32x32-tray.png.
shell::Image tray_icon();
shell::Image window_icon();

}  // namespace quill::app_config
