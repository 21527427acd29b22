// The marker file's text, written directly rather than through a JSON tree:
// a move's marker is rewritten whole before every group of copies, and for
// a move of many files building and printing the tree was most of the cost
// of a write. The text is byte for byte what the JSON library prints with
// two-space indentation (marker_text_test compares the two): strings that
// need escaping and the page's `meta` are printed by the library itself.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "folder_sync_migrate/move_json.hpp"

namespace quill::folder_sync_migrate {
namespace {

class MarkerWriter {
public:
    // `depth`: the level the text starts at.
    explicit MarkerWriter(std::string& out, std::size_t depth = 0) : out_(out), depth_(depth) {}

    void text(std::string_view s) {
        for (unsigned char c : s) {
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
                // Escapes, other bytes and invalid UTF-8 exactly as the library does.
                out_ += json::Json(std::string(s)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
                return;
            }
        }
        out_ += '"';
        out_ += s;
        out_ += '"';
    }
    void number(std::uint64_t v) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.append(buf, end);
    }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void null() { out_ += "null"; }

    // `"key": ` on a new line at the current depth; `first` says whether a
    // comma goes before it.
    void key(std::string_view k, bool first = false) {
        if (!first) out_ += ',';
        newline();
        out_ += '"';
        out_ += k;
        out_ += "\": ";
    }
    void open(char bracket) {
        out_ += bracket;
        depth_ += 1;
    }
    void close(char bracket) {
        depth_ -= 1;
        newline();
        out_ += bracket;
    }
    void element(bool first) {
        if (!first) out_ += ',';
        newline();
    }
    // A list, one element per line; `each` writes one element.
    template <class T, class Each>
    void list(const std::vector<T>& items, Each each) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        open('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            element(i == 0);
            each(items[i]);
        }
        close(']');
    }
    void strings(const std::vector<std::string>& items) {
        list(items, [&](const std::string& s) { text(s); });
    }
    void text_field(std::string_view k, std::string_view v, bool first = false) {
        key(k, first);
        text(v);
    }
    void optional_text_field(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) text(*v);
        else null();
    }
    // Any JSON value, printed by the library and indented to the depth here
    // (line breaks in its text are all between members: those inside
    // strings are escaped).
    void value(const json::Json& v) {
        const std::string printed = v.dump(2, ' ', false, json::Json::error_handler_t::replace);
        const std::string indent(2 * depth_, ' ');
        for (char c : printed) {
            out_ += c;
            if (c == '\n') out_ += indent;
        }
    }

private:
    void newline() {
        out_ += '\n';
        out_.append(2 * depth_, ' ');
    }

    std::string& out_;
    std::size_t depth_;
};

void write_item(MarkerWriter& w, const MarkerItem& mi) {
    w.open('{');
    w.key("item", true);
    w.open('{');
    w.text_field("rel", mi.item.rel, true);
    w.text_field("onConflict", json::enum_name(mi.item.on_conflict));
    w.key("removeAfter");
    w.boolean(mi.item.remove_after);
    w.key("disposable");
    w.boolean(mi.item.disposable);
    w.close('}');
    w.text_field("outcome", json::enum_name(mi.outcome));
    w.optional_text_field("destRel", mi.dest_rel);
    w.key("created");
    w.boolean(mi.created);
    w.key("size");
    w.number(mi.size);
    w.key("mtime");
    if (mi.mtime) {
        w.open('[');
        w.element(true);
        w.number(mi.mtime->seconds);
        w.element(false);
        w.number(mi.mtime->nanoseconds);
        w.close(']');
    } else {
        w.null();
    }
    w.optional_text_field("hash", mi.hash);
    w.close('}');
}

// The marker through `w`; `items` writes the list of items.
template <class Items>
void write_marker(MarkerWriter& w, const Marker& marker, Items items) {
    w.open('{');
    w.key("version", true);
    w.number(marker.version);
    w.text_field("projectId", marker.project_id);
    w.text_field("from", marker.from);
    w.text_field("to", marker.to);
    w.text_field("phase", json::enum_name(marker.phase));
    w.key("items");
    items();
    w.key("createdDirs");
    w.strings(marker.created_dirs);
    w.key("pruneDirs");
    w.strings(marker.prune_dirs);
    w.key("meta");
    w.value(marker.meta);
    w.close('}');
}

// The depth of an item record: inside the marker's object and its list.
constexpr std::size_t k_item_depth = 2;

}  // namespace

std::string marker_text(const Marker& marker) {
    std::string out;
    out.reserve(512 + marker.items.size() * 320);
    MarkerWriter w(out);
    write_marker(w, marker, [&] { w.list(marker.items, [&](const MarkerItem& mi) { write_item(w, mi); }); });
    return out;
}

const std::string& MarkerTextCache::text(const Marker& marker) {
    printed_.resize(marker.items.size());
    texts_.resize(marker.items.size());
    std::size_t bytes = 0;
    try {
        for (std::size_t i = 0; i < marker.items.size(); ++i) {
            const MarkerItem& mi = marker.items[i];
            if (texts_[i].empty() || !(printed_[i] == mi)) {
                texts_[i].clear();
                MarkerWriter item(texts_[i], k_item_depth);
                write_item(item, mi);
                printed_[i] = mi;
            }
            bytes += texts_[i].size() + 2 * k_item_depth + 2;
        }
    } catch (...) {
        // A text and its item may no longer belong together.
        printed_.clear();
        texts_.clear();
        throw;
    }
    out_.clear();
    out_.reserve(512 + bytes);
    MarkerWriter w(out_);
    write_marker(w, marker, [&] {
        if (marker.items.empty()) {
            out_ += "[]";
            return;
        }
        w.open('[');
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            w.element(i == 0);
            out_ += texts_[i];
        }
        w.close(']');
    });
    return out_;
}

}  // namespace quill::folder_sync_migrate
