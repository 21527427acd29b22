/*
 * Translates page arguments into option structs for the native dialogs and turns the answers into
 * JSON. Arguments are parsed before a dialog is shown, so a malformed request fails without
 * disturbing the user. For open and save, each chosen path is added to the file-system scope
 * before the reply leaves, so the page can use a path as soon as it receives it. The message
 * command touches no scope.
 */
#include "shell/plugins/dialog_plugin.hpp"

#include "shell/dialogs.hpp"

namespace shell::plugins {
namespace {

struct Filter {
    std::string name;
    std::vector<std::string> extensions;
    static constexpr std::string_view json_name = "DialogFilter";
    static constexpr auto json_fields =
        std::make_tuple(quill::json::field("name", &Filter::name), quill::json::field("extensions", &Filter::extensions));
};

// Every member is optional so that an absent one can be told from a given one; call() then uses an
// empty title and false for the flags. The member names match the JSON keys, which is why
// defaultPath is spelt this way.
struct Options {
    std::optional<std::string> title;
    std::optional<std::vector<Filter>> filters;
    std::optional<bool> directory, multiple, recursive;
    std::optional<std::string> defaultPath;
    static constexpr std::string_view json_name = "DialogOptions";
    static constexpr auto json_fields = std::make_tuple(
        quill::json::field("title", &Options::title), quill::json::field("filters", &Options::filters),
        quill::json::field("directory", &Options::directory), quill::json::field("multiple", &Options::multiple),
        quill::json::field("recursive", &Options::recursive), quill::json::field("defaultPath", &Options::defaultPath));
};

// Absent filters and an empty list give the same result, an empty vector.
std::vector<FileFilter> filters_of(const Options& o) {
    std::vector<FileFilter> out;
    if (o.filters)
        for (const auto& f : *o.filters) out.push_back({f.name, f.extensions});
    return out;
}

}  // namespace

PluginResult DialogPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    // This command takes its arguments directly from the payload, while open and save take theirs
    // from one options object, so it is finished before that object is read.
    if (cmd == "message") {
        auto message = quill::take_arg<std::string>(c.payload, cmd, "message");
        if (!message) return error(message.error());
        auto title = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "title");
        if (!title) return error(title.error());
        auto kind = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "kind");
        if (!kind) return error(kind.error());
        auto ok = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "okButtonLabel");
        if (!ok) return error(ok.error());
        auto cancel = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "cancelButtonLabel");
        if (!cancel) return error(cancel.error());
        MessageDialogOptions m;
        m.title = title->value_or("");
        m.parent = std::string(c.window_label);
        m.message = *message;
        // An absent kind counts as "info", which leaves m.kind as MessageDialogOptions sets it. An
        // unknown word ends the call before the dialog opens.
        const std::string k = kind->value_or("info");
        if (k == "warning") m.kind = MessageKind::warning;
        else if (k == "error") m.kind = MessageKind::error;
        else if (k != "info") return error("invalid args `kind` for command `message`: unknown kind " + k);
        m.ok_label = *ok;
        m.cancel_label = *cancel;
        return reply(c.app.dialogs().message(m));
    }
    if (cmd != "open" && cmd != "save") return not_mine();
    auto options = quill::take_arg<std::optional<Options>>(c.payload, cmd, "options");
    if (!options) return error(options.error());
    // A call without options behaves like one with an empty object.
    const Options o = options->value_or(Options{});
    auto& scope = c.app.fs_scope();
    if (cmd == "save") {
        SaveDialogOptions s;
        s.title = o.title.value_or("");
        s.parent = std::string(c.window_label);
        s.filters = filters_of(o);
        if (o.defaultPath) s.default_path = *o.defaultPath;
        auto chosen = c.app.dialogs().save(s);
        // Cancelling has to return before allow_file(), both because there is no path to grant and
        // because reading an empty result would be invalid.
        if (!chosen) return reply(nullptr);
        scope.allow_file(*chosen);
        return reply(chosen->string());
    }
    OpenDialogOptions d;
    d.title = o.title.value_or("");
    d.parent = std::string(c.window_label);
    d.filters = filters_of(o);
    d.directory = o.directory.value_or(false);
    d.multiple = o.multiple.value_or(false);
    if (o.defaultPath) d.default_path = *o.defaultPath;
    auto picked = c.app.dialogs().pick(d);
    // A cancelled dialog and an empty selection both reply null. This also guarantees that paths
    // has a first element when front() is called below.
    if (!picked || picked->empty()) return reply(nullptr);
    Json paths = Json::array();
    for (const auto& p : *picked) {
        // The choice follows the requested mode, not what the path is on disk. recursive matters
        // only for folders and is ignored when files are picked.
        if (d.directory) scope.allow_directory(p, o.recursive.value_or(false));
        else scope.allow_file(p);
        paths.push_back(p.string());
    }
    // The shape of the reply depends on the request, not on the number of picks: one file gives
    // "/a" without multiple and ["/a"] with it.
    if (!d.multiple) return reply(paths.front());
    return reply(std::move(paths));
}

}  // namespace shell::plugins
