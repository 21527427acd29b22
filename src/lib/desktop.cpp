#include "lib/desktop.hpp"

#include <cstdio>

namespace quill {

int run_desktop(const std::vector<std::string>& /*args*/) {
    std::fputs("fatal: quillmark application error: the desktop window is not built yet\n", stderr);
    return 1;
}

}  // namespace quill
