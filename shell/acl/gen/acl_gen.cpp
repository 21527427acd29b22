// Build tool: reads permissions.json, expands the manifests (the regular
// allow-/deny- pair of every command, the fs base-folder permissions and
// sets), resolves the capabilities into the command tables and writes them
// as constant C++ tables (shell/acl/tables.hpp).
//
//   acl_gen <permissions.json> <out.cpp> [NAME=VALUE ...]
//
// Each NAME=VALUE replaces "${NAME}" in every text of the data, so that a
// value the rest of the build uses too (a host name) is written once; a
// "${" left over fails the build.
//
// Any fault in the data (an unknown member, a duplicate identifier, a
// window pattern that is no valid glob) fails the build with a message.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "acl_gen: " << message << "\n";
    std::exit(1);
}

struct Entry {
    std::string kind, value;
};

struct Perm {
    std::string id;
    std::vector<std::string> allow, deny;
    std::optional<std::vector<Entry>> allow_scope, deny_scope;
    std::vector<std::string> platforms;
};

struct PermSet {
    std::string id;
    std::vector<std::string> members;
};

struct Manifest {
    std::string plugin;
    std::vector<std::string> default_members;
    std::map<std::string, Perm> perms;
    std::map<std::string, PermSet> sets;
};

std::vector<std::string> strings(const Json& j, const std::string& what) {
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array()) die(what + ": expected an array of strings");
    for (const auto& e : j) {
        if (!e.is_string()) die(what + ": expected an array of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<Entry> entries(const Json& j, const std::string& what) {
    std::vector<Entry> out;
    if (!j.is_array()) die(what + ": expected an array of scope entries");
    for (const auto& e : j) {
        if (!e.is_object() || e.size() != 1 || !e.begin().value().is_string())
            die(what + ": a scope entry is an object with one string member");
        const std::string kind = e.begin().key();
        if (kind != "url" && kind != "path") die(what + ": unknown scope entry kind " + kind);
        out.push_back({kind, e.begin().value().get<std::string>()});
    }
    return out;
}

std::string dashed(std::string s) {
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

void add_perm(Manifest& m, Perm p) {
    if (m.perms.count(p.id)) die(m.plugin + ": permission " + p.id + " twice");
    m.perms.emplace(p.id, std::move(p));
}

void add_set(Manifest& m, PermSet s) {
    if (m.sets.count(s.id)) die(m.plugin + ": permission set " + s.id + " twice");
    m.sets.emplace(s.id, std::move(s));
}

Manifest build_manifest(const std::string& plugin, const Json& j) {
    Manifest m;
    m.plugin = plugin;
    const auto commands = strings(j.value("commands", Json::array()), plugin + ".commands");
    const Json overrides = j.value("allowOverrides", Json::object());
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        bool known = false;
        for (const auto& c : commands) known |= c == it.key();
        if (!known) die(plugin + ".allowOverrides: no command " + it.key());
    }
    for (const auto& c : commands) {
        Perm allow{"allow-" + dashed(c), {c}, {}, {}, {}, {}};
        if (overrides.contains(c)) allow.allow = strings(overrides[c], plugin + ".allowOverrides");
        add_perm(m, std::move(allow));
        add_perm(m, Perm{"deny-" + dashed(c), {}, {c}, {}, {}, {}});
    }
    for (const auto& pj : j.value("permissions", Json::array())) {
        Perm p;
        p.id = pj.at("identifier").get<std::string>();
        p.allow = strings(pj.value("allow", Json()), plugin + "." + p.id);
        p.deny = strings(pj.value("deny", Json()), plugin + "." + p.id);
        if (pj.contains("allowScope")) p.allow_scope = entries(pj["allowScope"], plugin + "." + p.id);
        if (pj.contains("denyScope")) p.deny_scope = entries(pj["denyScope"], plugin + "." + p.id);
        p.platforms = strings(pj.value("platforms", Json()), plugin + "." + p.id);
        add_perm(m, std::move(p));
    }
    if (j.contains("baseFolders")) {
        const Json& bf = j["baseFolders"];
        std::vector<std::pair<std::string, std::vector<std::string>>> folders;
        for (auto it = bf["special"].begin(); it != bf["special"].end(); ++it)
            folders.emplace_back(it.key(), strings(it.value(), plugin + ".baseFolders"));
        for (const auto& name : strings(bf["names"], plugin + ".baseFolders.names")) {
            std::string var = "$";
            for (char c : name) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            folders.emplace_back(name, std::vector<std::string>{var});
        }
        for (const auto& [folder, vars] : folders) {
            for (const auto& tj : bf["permissions"]) {
                Perm p;
                p.id = replace_all(tj.at("identifier").get<std::string>(), "{folder}", folder);
                std::vector<Entry> allowed;
                for (const auto& var : vars)
                    for (const auto& path : strings(tj["paths"], plugin + ".baseFolders"))
                        allowed.push_back({"path", replace_all(path, "{var}", var)});
                p.allow_scope = std::move(allowed);
                add_perm(m, std::move(p));
            }
            for (const auto& tj : bf["sets"]) {
                PermSet s;
                s.id = replace_all(tj.at("identifier").get<std::string>(), "{folder}", folder);
                for (const auto& member : strings(tj["members"], plugin + ".baseFolders"))
                    s.members.push_back(replace_all(member, "{folder}", folder));
                add_set(m, std::move(s));
            }
        }
    }
    for (const auto& sj : j.value("sets", Json::array()))
        add_set(m, PermSet{sj.at("identifier").get<std::string>(), strings(sj.at("members"), plugin + ".sets")});
    m.default_members = strings(j.at("default"), plugin + ".default");
    for (const auto& [id, p] : m.perms) {
        if (m.sets.count(id)) die(plugin + ": " + id + " names a permission and a set");
        for (const auto* list : {&p.allow, &p.deny})
            for (const auto& c : *list) {
                bool known = false;
                for (const auto& k : commands) known |= k == c;
                if (!known) die(plugin + "." + id + ": no command " + c);
            }
    }
    return m;
}

// ----- resolution ------------------------------------------------------------

struct Grant {
    std::optional<std::uint64_t> scope;
    std::vector<std::string> windows, webviews;
    bool local = true;
    std::string remote_url;
};

struct ScopeListsOut {
    std::vector<Entry> allow, deny;
};

struct Resolved {
    std::map<std::string, std::vector<Grant>> allowed, denied;
    std::map<std::uint64_t, ScopeListsOut> command_scopes;
    std::map<std::string, ScopeListsOut> global_scopes;
    std::uint64_t next_scope = 1;
};

struct Capability {
    std::vector<std::string> windows, webviews;
    bool local = true;
    std::string remote_url;
};

std::string plugin_name(const std::string& manifest) {
    if (manifest.rfind("core:", 0) == 0) return manifest.substr(5);
    return manifest;
}

bool valid_label_pattern(const std::string& p) {
    if (p.empty()) return false;
    for (unsigned char c : p)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == ':' || c == '*' || c == '?')) return false;
    return true;
}

struct Resolver {
    const std::map<std::string, Manifest>& manifests;
    std::string platform;
    Resolved out;

    const Manifest& manifest(const std::string& id) {
        auto it = manifests.find(id);
        if (it == manifests.end()) die("no manifest " + id);
        return it->second;
    }

    // "core:app:default" -> ("core:app", "default"); "fs:allow-read" -> ("fs", "allow-read")
    static std::pair<std::string, std::string> split_ref(const std::string& ref) {
        const auto colon = ref.rfind(':');
        if (colon == std::string::npos || colon == 0) die("permission reference without a plugin: " + ref);
        return {ref.substr(0, colon), ref.substr(colon + 1)};
    }

    void expand(const Capability& cap, const Manifest& m, const std::string& id, const std::optional<ScopeListsOut>& given,
                int depth) {
        if (depth > 16) die("permission sets nest too deep at " + m.plugin + ":" + id);
        std::vector<std::string> members;
        if (id == "default") {
            members = m.default_members;
        } else if (auto s = m.sets.find(id); s != m.sets.end()) {
            members = s->second.members;
        } else if (auto p = m.perms.find(id); p != m.perms.end()) {
            apply(cap, m, p->second, given);
            return;
        } else {
            die("no permission or set " + m.plugin + ":" + id);
        }
        for (const auto& member : members) {
            if (member.find(':') != std::string::npos) {
                auto [mid, pid] = split_ref(member);
                expand(cap, manifest(mid), pid, given, depth + 1);
            } else {
                expand(cap, m, member, given, depth + 1);
            }
        }
    }

    void apply(const Capability& cap, const Manifest& m, const Perm& p, const std::optional<ScopeListsOut>& given) {
        if (!p.platforms.empty()) {
            bool here = false;
            for (const auto& os : p.platforms) here |= os == platform;
            if (!here) return;
        }
        ScopeListsOut lists;
        if (p.allow_scope) lists.allow = *p.allow_scope;
        if (p.deny_scope) lists.deny = *p.deny_scope;
        if (given) {
            lists.allow.insert(lists.allow.end(), given->allow.begin(), given->allow.end());
            lists.deny.insert(lists.deny.end(), given->deny.begin(), given->deny.end());
        }
        const bool has_commands = !p.allow.empty() || !p.deny.empty();
        if (!has_commands) {
            auto& g = out.global_scopes[plugin_name(m.plugin)];
            g.allow.insert(g.allow.end(), lists.allow.begin(), lists.allow.end());
            g.deny.insert(g.deny.end(), lists.deny.begin(), lists.deny.end());
            return;
        }
        Grant grant{std::nullopt, cap.windows, cap.webviews, cap.local, cap.remote_url};
        if (given || !lists.allow.empty() || !lists.deny.empty()) {
            grant.scope = out.next_scope++;
            out.command_scopes[*grant.scope] = lists;
        }
        const std::string prefix = "plugin:" + plugin_name(m.plugin) + "|";
        for (const auto& c : p.allow) out.allowed[prefix + c].push_back(grant);
        for (const auto& c : p.deny) out.denied[prefix + c].push_back(grant);
    }

    void capability(const Json& cj) {
        Capability cap;
        const std::string name = cj.at("identifier").get<std::string>();
        cap.windows = strings(cj.value("windows", Json()), name + ".windows");
        cap.webviews = strings(cj.value("webviews", Json()), name + ".webviews");
        for (const auto* list : {&cap.windows, &cap.webviews})
            for (const auto& w : *list)
                if (!valid_label_pattern(w)) die(name + ": invalid window pattern `" + w + "`");
        if (cap.windows.empty() && cap.webviews.empty()) die(name + ": names no window");
        cap.local = cj.value("local", true);
        if (!cap.local) cap.remote_url = cj.at("remoteUrl").get<std::string>();
        for (const auto& pj : cj.at("permissions")) {
            std::string ref;
            std::optional<ScopeListsOut> given;
            if (pj.is_string()) {
                ref = pj.get<std::string>();
            } else {
                ref = pj.at("identifier").get<std::string>();
                ScopeListsOut s;
                if (pj.contains("allow")) s.allow = entries(pj["allow"], name + "." + ref);
                if (pj.contains("deny")) s.deny = entries(pj["deny"], name + "." + ref);
                given = std::move(s);
            }
            auto [mid, pid] = split_ref(ref);
            expand(cap, manifest(mid), pid, given, 0);
        }
    }
};

// ----- emission --------------------------------------------------------------

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

struct Emitter {
    std::ostringstream defs;
    int counter = 0;
    std::map<std::vector<std::string>, std::string> interned;

    std::string names(const std::vector<std::string>& v) {
        if (v.empty()) return "Names{}";
        if (auto it = interned.find(v); it != interned.end()) return it->second;
        const std::string n = "k_n" + std::to_string(counter++);
        interned[v] = "Names{" + n + "}";
        defs << "constexpr std::string_view " << n << "[] = {";
        for (std::size_t i = 0; i < v.size(); ++i) defs << (i ? ", " : "") << quote(v[i]);
        defs << "};\n";
        return "Names{" + n + "}";
    }

    std::string scope_entries(const std::vector<Entry>& v) {
        if (v.empty()) return "Entries{}";
        const std::string n = "k_e" + std::to_string(counter++);
        defs << "constexpr ScopeEntry " << n << "[] = {\n";
        for (const auto& e : v) defs << "    {" << quote(e.kind) << ", " << quote(e.value) << "},\n";
        defs << "};\n";
        return "Entries{" + n + "}";
    }

    std::string permission_set(const std::string& id, const std::vector<std::string>& members) {
        return "PermissionSet{" + quote(id) + ", \"\", " + names(members) + "}";
    }

    std::string manifest(const Manifest& m) {
        std::vector<std::string> perms, sets;
        for (const auto& [id, p] : m.perms) {
            std::string s = "Permission{" + quote(id) + ", " + names(p.allow) + ", " + names(p.deny) + ", ";
            s += p.allow_scope ? "true, " + scope_entries(*p.allow_scope) : std::string("false, Entries{}");
            s += ", ";
            s += p.deny_scope ? "true, " + scope_entries(*p.deny_scope) : std::string("false, Entries{}");
            s += ", " + names(p.platforms) + ", std::nullopt, std::nullopt}";
            perms.push_back(std::move(s));
        }
        for (const auto& [id, set] : m.sets) sets.push_back(permission_set(id, set.members));
        const std::string base = "k_m" + std::to_string(counter++);
        std::string perms_ref = "std::span<const Permission>{}", sets_ref = "std::span<const PermissionSet>{}";
        if (!perms.empty()) {
            defs << "constexpr Permission " << base << "_p[] = {\n";
            for (const auto& p : perms) defs << "    " << p << ",\n";
            defs << "};\n";
            perms_ref = "std::span<const Permission>{" + base + "_p}";
        }
        if (!sets.empty()) {
            defs << "constexpr PermissionSet " << base << "_s[] = {\n";
            for (const auto& s : sets) defs << "    " << s << ",\n";
            defs << "};\n";
            sets_ref = "std::span<const PermissionSet>{" + base + "_s}";
        }
        return "Manifest{" + quote(m.plugin) + ", " + permission_set("default", m.default_members) + ", " + perms_ref +
               ", " + sets_ref + "}";
    }

    std::string command_table(const std::map<std::string, std::vector<Grant>>& table, const std::string& name) {
        if (table.empty()) return "std::span<const CommandEntry>{}";
        std::vector<std::string> rows;
        for (const auto& [key, grants] : table) {
            const std::string g = "k_g" + std::to_string(counter++);
            std::vector<std::string> items;
            for (const auto& grant : grants) {
                std::string s = "CommandGrant{";
                s += grant.scope ? "std::optional<std::uint64_t>{" + std::to_string(*grant.scope) + "u}"
                                 : std::string("std::nullopt");
                s += ", " + names(grant.windows) + ", " + names(grant.webviews) + ", ";
                s += grant.local ? "GrantOrigin::local, \"\"}" : "GrantOrigin::remote, " + quote(grant.remote_url) + "}";
                items.push_back(std::move(s));
            }
            defs << "constexpr CommandGrant " << g << "[] = {\n";
            for (const auto& s : items) defs << "    " << s << ",\n";
            defs << "};\n";
            rows.push_back("CommandEntry{" + quote(key) + ", std::span<const CommandGrant>{" + g + "}}");
        }
        defs << "constexpr CommandEntry " << name << "[] = {\n";
        for (const auto& r : rows) defs << "    " << r << ",\n";
        defs << "};\n";
        return "std::span<const CommandEntry>{" + name + "}";
    }
};

// Replaces "${name}" by its value in every string of `j`.
void substitute(Json& j, const std::map<std::string, std::string>& values) {
    if (j.is_structured()) {
        for (auto& child : j) substitute(child, values);
        return;
    }
    if (!j.is_string()) return;
    std::string text = j.get<std::string>();
    for (const auto& [name, value] : values) {
        const std::string placeholder = "${" + name + "}";
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    if (text.find("${") != std::string::npos) die("no value given for a placeholder in " + text);
    j = text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: acl_gen <permissions.json> <out.cpp> [NAME=VALUE ...]");
    std::map<std::string, std::string> values;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) die("expected NAME=VALUE, got " + arg);
        values[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    std::ifstream in(argv[1]);
    if (!in) die(std::string("cannot read ") + argv[1]);
    Json doc;
    try {
        doc = Json::parse(in);
    } catch (const std::exception& e) {
        die(std::string("permissions.json: ") + e.what());
    }
    substitute(doc, values);

    std::map<std::string, Manifest> manifests;
    for (auto it = doc.at("manifests").begin(); it != doc.at("manifests").end(); ++it)
        manifests.emplace(it.key(), build_manifest(it.key(), it.value()));

    // Every set member and default member must name something.
    for (const auto& [id, m] : manifests) {
        auto check = [&](const std::vector<std::string>& members, const std::string& where) {
            for (const auto& member : members) {
                const Manifest* target = &m;
                std::string pid = member;
                if (member.find(':') != std::string::npos) {
                    auto [mid, p] = Resolver::split_ref(member);
                    auto t = manifests.find(mid);
                    if (t == manifests.end()) die(where + ": no manifest " + mid);
                    target = &t->second;
                    pid = p;
                }
                if (pid != "default" && !target->perms.count(pid) && !target->sets.count(pid))
                    die(where + ": unknown member " + member);
            }
        };
        check(m.default_members, id + ".default");
        for (const auto& [sid, s] : m.sets) check(s.members, id + "." + sid);
    }

    Resolver resolver{manifests, doc.value("targetPlatform", std::string("linux")), {}};
    for (const auto& cj : doc.at("capabilities")) resolver.capability(cj);
    const Resolved& r = resolver.out;

    Emitter e;
    std::vector<std::string> manifest_rows;
    for (const auto& [id, m] : manifests) manifest_rows.push_back(e.manifest(m));
    const std::string allowed = e.command_table(r.allowed, "k_allowed");
    const std::string denied = e.command_table(r.denied, "k_denied");
    std::vector<std::string> cs_rows, gs_rows;
    for (const auto& [n, lists] : r.command_scopes)
        cs_rows.push_back("CommandScope{" + std::to_string(n) + "u, ScopeLists{" + e.scope_entries(lists.allow) + ", " +
                          e.scope_entries(lists.deny) + "}}");
    for (const auto& [plugin, lists] : r.global_scopes)
        gs_rows.push_back("GlobalScope{" + quote(plugin) + ", ScopeLists{" + e.scope_entries(lists.allow) + ", " +
                          e.scope_entries(lists.deny) + "}}");

    std::ostringstream out;
    out << "// Generated by acl_gen from permissions.json. Do not edit.\n"
        << "#include \"shell/acl/tables.hpp\"\n\n"
        << "namespace shell::acl {\nnamespace {\n\n"
        << e.defs.str() << "\nconstexpr Manifest k_manifests[] = {\n";
    for (const auto& row : manifest_rows) out << "    " << row << ",\n";
    out << "};\n";
    if (cs_rows.empty() || gs_rows.empty()) die("the capabilities give no command scope or no global scope");
    out << "constexpr CommandScope k_command_scopes[] = {\n";
    for (const auto& row : cs_rows) out << "    " << row << ",\n";
    out << "};\n";
    out << "constexpr GlobalScope k_global_scopes[] = {\n";
    for (const auto& row : gs_rows) out << "    " << row << ",\n";
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const Manifest> manifests() { return k_manifests; }\n"
        << "const ResolvedTables& resolved_tables() {\n"
        << "    static constexpr ResolvedTables tables{" << allowed << ", " << denied
        << ", std::span<const CommandScope>{k_command_scopes}, std::span<const GlobalScope>{k_global_scopes}, "
        << (doc.value("applicationCommandCheck", false) ? "true" : "false") << "};\n"
        << "    return tables;\n}\n\n}  // namespace shell::acl\n";

    const std::string text = out.str();
    // Leave an unchanged file alone so that nothing rebuilds needlessly.
    {
        std::ifstream old(argv[2]);
        std::stringstream buf;
        buf << old.rdbuf();
        if (old && buf.str() == text) return 0;
    }
    std::ofstream o(argv[2], std::ios::trunc);
    o << text;
    if (!o) die(std::string("cannot write ") + argv[2]);
    return 0;
}
