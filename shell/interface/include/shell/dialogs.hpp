// Native file and message dialogs.
//
// pick, save and message block until the user answers, so never call them
// on the main thread (the shell runs the dialog there); call them from a
// command's task or the blocking pool. ask returns at once and delivers the
// answer on a one-shot channel. A pick does not by itself change the page's file
// scope: the caller grants what its feature needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/oneshot.hpp"

namespace shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: {"gguf"}
};

struct OpenDialogOptions {
    std::string title;
    std::string parent;  // label of the window the dialog belongs to; empty: the focused one
    std::vector<FileFilter> filters;
    bool directory = false;  // pick folders instead of files
    bool multiple = false;
    // A folder to start in, or a file to start on (selected in its folder).
    std::optional<std::filesystem::path> default_path;
};

struct SaveDialogOptions {
    std::string title;
    std::string parent;
    std::vector<FileFilter> filters;
    // A folder to start in, or a file name (with its folder) to propose.
    std::optional<std::filesystem::path> default_path;
};

enum class MessageKind { info, warning, error };

struct MessageDialogOptions {
    std::string title;
    std::string parent;
    std::string message;
    MessageKind kind = MessageKind::info;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;  // none: a dialog with one button
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen paths, or none when the user cancelled.
    virtual std::optional<std::vector<std::filesystem::path>> pick(const OpenDialogOptions& options) = 0;
    virtual std::optional<std::filesystem::path> save(const SaveDialogOptions& options) = 0;
    // True when the user pressed the OK button (the default one).
    virtual bool message(const MessageDialogOptions& options) = 0;
    // Shows a message dialog with a confirming button (`ok_label`) and a
    // cancelling one (`cancel_label`, "Cancel" when none) and returns
    // without waiting. `answer` gets true when the confirming button is
    // pressed and false for the other button or a dismissal (Escape, the
    // window's close button), sent at that moment from the thread that saw
    // it. A dialog that ends without an answer (the application quits)
    // drops the sender, so the receiver sees the channel closed. This is the
    // consent question: the cancelling button is the default and has the
    // focus, so Return or Space refuses.
    virtual void ask(const MessageDialogOptions& options, quill::OneshotSender<bool> answer) = 0;
};

}  // namespace shell
