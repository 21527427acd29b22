// Cost of the permission check and of the page's file-scope test, each
// against a baseline run side by side in this process:
//   acl_check            TableAcl::check of a granted plugin command
//   acl_baseline         a hash-map lookup of the same key among the 167 keys
//   scope_is_allowed     PatternFsScope::is_allowed with 1,000 folder grants
//   scope_resolve        resolve_for_scope alone (the file-system part of the test)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "shell/acl/table_acl.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "shell/scope/scope_path.hpp"
#include "report.hpp"

namespace {
namespace fs = std::filesystem;

template <class F>
double ns_per_call(int n, F&& f) {
    volatile int sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) sink = sink + f(i);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

}  // namespace

int main() {
    shell::acl::TableAcl checker;
    std::unordered_map<std::string, int> keys;
    for (const auto& e : shell::acl::resolved_tables().allowed) keys.emplace(std::string(e.key), 1);
    const shell::AclRequest request{"plugin:fs|read_file", "main", "main", true};
    const int acl_n = 1'000'000;
    const double acl = ns_per_call(acl_n, [&](int) { return checker.check(request) ? 1 : 0; });
    const double acl_base = ns_per_call(acl_n, [&](int) { return keys.count(std::string(request.command_key)) ? 1 : 0; });

    std::string tmpl = (fs::temp_directory_path() / "scope-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = fs::canonical(tmpl);
    shell::scope::PatternFsScope scope;
    for (int i = 0; i < 1000; ++i) {
        const fs::path dir = root / ("project-" + std::to_string(i)) / "scenes";
        fs::create_directories(dir);
        scope.allow_directory(dir.parent_path(), true);
    }
    for (int i = 0; i < 20; ++i) scope.forbid_file(root / ("project-" + std::to_string(i)) / "private.txt");
    const fs::path target = root / "project-999" / "scenes" / "act1.fountain";
    std::ofstream(target) << "x";
    const int scope_n = 20'000;
    const double allowed = ns_per_call(scope_n, [&](int) { return scope.is_allowed(target) ? 1 : 0; });
    const double resolve = ns_per_call(scope_n, [&](int) { return shell::scope::resolve_for_scope(target) ? 1 : 0; });
    fs::remove_all(root);

    std::printf("acl_check: %.1f ns/call\n", acl);
    std::printf("acl_baseline: %.1f ns/call\n", acl_base);
    quill::bench::print_time_ratio("acl_check vs a hash-map lookup", acl, acl_base, "ns/call");
    std::printf("scope_is_allowed: %.1f ns/call\n", allowed);
    std::printf("scope_resolve: %.1f ns/call\n", resolve);
    quill::bench::print_time_ratio("scope_is_allowed vs resolve_for_scope alone", allowed, resolve, "ns/call");
    return 0;
}
