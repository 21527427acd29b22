// Where Python interpreters live on this machine, and which paths the
// application may start as Python.
//
// The search walks fixed places (the system's bin folders, the user's
// ~/.local/bin, pyenv, uv, virtualenvwrapper, the conda family) with file
// system calls only; no process is started. Each interpreter has an identity
// for de-duplication: the environment's root for a virtual environment, else
// the file with every link resolved.
//
// Thread-safe; nothing is cached between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace quill::python {

// The two roots of the search: the file system root for the system places
// (/usr/bin, /usr/local/bin, /opt/...) and HOME for the user's places. An
// empty home makes the home places relative to the working folder, as an
// unset HOME does.
struct SearchRoots {
    std::filesystem::path system_root = "/";
    std::filesystem::path home;
};

// "/" and the HOME variable (empty when unset).
SearchRoots default_search_roots();

// The roots the commands and is_known_interpreter use: the default, unless a
// test replaced them. Pass none to go back to the default.
SearchRoots current_search_roots();
void test_override_search_roots(std::optional<SearchRoots> roots);

// The interpreter inside a folder the user chose: the first regular file
// (links followed) of bin/python3, bin/python in the folder, then in its
// .venv, then in its venv. None when there is none.
std::optional<std::filesystem::path> venv_python(const std::filesystem::path& folder);

// The identity: the folder two levels up when it holds a pyvenv.cfg file,
// else the canonical path, else the path as given.
std::filesystem::path interpreter_key(const std::filesystem::path& path);

// The interpreters found, in search order, each a regular file, no two with
// one identity (the first met wins).
std::vector<std::filesystem::path> search_interpreters(const SearchRoots& roots);

// Paths equal component by component ("a//b/./c/" equals "a/b/c").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is an added interpreter (python.json is read first) or
// one the search finds. Every start of a Python process asks this first.
bool is_known_interpreter(const shell::AppHandle& app, const std::filesystem::path& path);
bool is_known_interpreter(const shell::AppHandle& app, const std::filesystem::path& path, const SearchRoots& roots);

}  // namespace quill::python
