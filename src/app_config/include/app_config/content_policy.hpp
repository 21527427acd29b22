// The page's content security policy: nine directives, with the shell's page
// scheme ("quill:"), its page origin ("quill://localhost") and its http and
// https page origins ("http://quill.localhost", "https://quill.localhost").
#pragma once

#include "shell/csp.hpp"

namespace quill::app_config {

shell::Csp content_security_policy();

}  // namespace quill::app_config
