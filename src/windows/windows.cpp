/*
 * Looks windows up by label and acts on those found; the splash closes after "main" is shown, so
 * the screen is not left empty between.
 */
#include "windows/windows.hpp"

namespace quill::windows {

void show_main_window(shell::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    main->unminimize();
    main->show();
    main->focus();
}

void close_splashscreen(shell::AppHandle& app) {
    if (auto main = app.window("main")) {
        main->show();
        main->focus();
    }
    if (auto splash = app.window("splashscreen")) splash->close();
}

}  // namespace quill::windows
