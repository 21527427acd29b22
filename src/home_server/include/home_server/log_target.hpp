// The home server's log target; every line also starts "[home-server] ".
#pragma once

#include <string_view>

namespace quill::home_server {
inline constexpr std::string_view k_log_target = "quill_mark_lib::home_server";
}
