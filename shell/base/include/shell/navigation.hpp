// Where the frames of an application window may navigate, decided on the
// navigation's address before any request is made. WebKit asks the same
// question for the main frame and every sub-frame and does not say which
// one navigates, so the answer covers both: the application's own pages,
// the empty documents sub-frames start with, and what the page policy lets
// sub-frames show. What is not an application page is refused again as a
// main-frame document (on its response, and at its commit).
//
// Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/csp.hpp"

namespace shell {

enum class NavigationTarget {
    app_page,        // one of the application's pages
    empty_document,  // about:blank or about:srcdoc: nothing is fetched
    frame_source,    // a sub-frame address the policy allows
    refused,         // no frame of the application may load it
};

// The sources that govern sub-frames: "frame-src", else "child-src", else
// "default-src"; none when the policy has none of them.
std::vector<std::string> frame_sources(const Csp& policy);

// What a navigation to `uri` is, for a window whose pages have the origin
// `page_origin` and whose policy gives `sources` for sub-frames.
NavigationTarget navigation_target(std::string_view uri, std::string_view page_origin,
                                   std::span<const std::string> sources);

}  // namespace shell
