// A fake Blender for the tests: a shell script in a folder of its own that
// answers "--version" from a file, records how it was started (arguments,
// working folder, the script it was given and the folder beside it) and
// then behaves as the file "mode" says: ok (writes "payload" to the last
// argument), empty (leaves an empty output), fail (prints "log-lines" and
// exits 2), hang (starts a grandchild and sleeps), gui (only records).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quill::blender::test {
namespace fs = std::filesystem;

class FakeBlender {
public:
    explicit FakeBlender(fs::path dir, std::string version_output = "Blender 4.2.1 LTS\nbuild date: today\n")
        : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        put("version-output", version_output);
        put("mode", "ok");
        std::ofstream(path()) << R"SH(#!/bin/sh
dir=$(dirname "$0")
if [ "$1" = "--version" ]; then
  [ -e "$dir/hang-version" ] && exec sleep 60
  cat "$dir/version-output"
  exit 0
fi
printf '%s\n' "$@" > "$dir/argv"
pwd > "$dir/cwd"
prev=""; script=""; out=""
for a in "$@"; do
  [ "$prev" = "--python" ] && script="$a"
  prev="$a"; out="$a"
done
[ -n "$script" ] && cp "$script" "$dir/script-seen" && ls "$(dirname "$script")" > "$dir/folder-seen"
mode=$(cat "$dir/mode")
case "$mode" in
  ok) cat "$dir/payload" > "$out"; echo QUILLMARK_OK ;;
  empty) : > "$out"; echo "Error: the scene has nothing in it" ;;
  fail) cat "$dir/log-lines"; exit 2 ;;
  hang) sleep 300 & echo $! > "$dir/grandchild"; sleep 300 ;;
  gui) ;;
esac
exit 0
)SH";
        fs::permissions(path(), fs::perms(0755));
    }

    fs::path path() const { return dir_ / "blender"; }
    const fs::path& dir() const { return dir_; }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool has(const std::string& name) const { return fs::exists(dir_ / name); }

private:
    fs::path dir_;
};

}  // namespace quill::blender::test
