// A fake Blender for the tests: a shell script in a folder of its own that
// answers "--version" from a file, records how it was started (arguments,
// working folder, the script it was given and the folder beside it) and
// then behaves as the file "mode" says: ok (writes "payload" to the last
// argument), empty (leaves an empty output), fail (prints "log-lines" and
// exits 2), hang (starts a grandchild and sleeps), gui (only records),
// probe (writes what it can see and do, as "key=value" lines, to the last
// argument: for a run inside the real sandbox, where it cannot record).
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
  probe)
    {
      echo "home=$(ls -A "$HOME" | tr '\n' ' ')"
      echo "root=$(ls -A / | tr '\n' ' ')"
      echo "secret=$(cat "$(cat "$dir/secret-path")" 2>/dev/null || echo unreadable)"
      if touch "$(cat "$dir/outside-folder")/written" 2>/dev/null; then echo outside=written; else echo outside=refused; fi
      if touch /usr/quillmark-probe 2>/dev/null; then echo usr=written; else echo usr=refused; fi
      if touch "$dir/written" 2>/dev/null; then echo program=written; else echo program=refused; fi
      echo "net=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')"
      echo "processes=$(ls /proc | grep -c '^[0-9]')"
      echo "caps=$(grep CapEff /proc/self/status | cut -f2)"
      echo "env=$(env | cut -d= -f1 | sort | tr '\n' ' ')"
    } > "$out"
    ;;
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

// A stand-in for the sandbox program that runs what follows its "--" as it
// is, or, with a `complaint`, prints it as bubblewrap does and exits 1.
inline fs::path fake_sandbox(const fs::path& path, const std::string& complaint = "") {
    fs::create_directories(path.parent_path());
    if (complaint.empty())
        std::ofstream(path) << "#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n";
    else
        std::ofstream(path) << "#!/bin/sh\necho '" << complaint << "' >&2\nexit 1\n";
    fs::permissions(path, fs::perms(0755));
    return path;
}

}  // namespace quill::blender::test
