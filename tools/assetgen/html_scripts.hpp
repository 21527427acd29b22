// The inline scripts of an HTML page: the text of every <script> element
// that has no src attribute, exactly as it stands between the tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace assetgen {

std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace assetgen
