// A later launch of the program, handed over by the single-instance plugin
// to the running one:
//   1. the deep-link plugin gets the launch's arguments (its links go to
//      the page as "deep-link://new-url");
//   2. the main window is unminimised, shown and focused;
//   3. the launch's files (relative names against its working folder) are
//      granted to the page for this run, join OpenedFiles while the page has
//      not taken the launch files (each URL once), and go to every window as
//      "deep-link://new-url" with the list of "file://" URLs.
// A launch without files stops after 2. A failed send is logged at warn
// level (target "quill_mark_lib::open_files").
//
// Runs on the main thread; OpenedFiles is locked only to read or change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace quill::open_files {

inline constexpr std::string_view k_open_files_log = "quill_mark_lib::open_files";
inline constexpr std::string_view k_new_url_event = "deep-link://new-url";

// `args`: the later launch's arguments, program path first.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace quill::open_files
