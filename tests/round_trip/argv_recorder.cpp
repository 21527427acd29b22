// Stands in for an editor or Blender: appends what it was started with to the
// file named by QUILL_RECORD_FILE, one record of lines ending in an empty
// line: argv[0], the program really executed, the working folder, then each
// further argument.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    const char* record = std::getenv("QUILL_RECORD_FILE");
    if (!record) return 2;
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string text = std::string(argv[0]) + "\n" + exe + "\n" + cwd + "\n";
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    text += "\n";
    std::ofstream(record, std::ios::app) << text;
    return 0;
}
