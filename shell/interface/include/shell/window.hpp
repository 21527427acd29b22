// A window of the application and what happens to it.
//
// Window calls may come from any thread; the shell runs them on the main
// thread (in call order) and ignores calls on a window that is gone.
// state() waits for the main thread when called elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace shell {

enum class Theme { light, dark };

struct WindowState {
    bool exists = false;  // false once the window was destroyed
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool decorated = true;
    bool resizable = true;
    bool skip_taskbar = false;
    int width = 0, height = 0;  // logical pixels
    std::string title;
    std::optional<Theme> theme;  // none: follows the desktop
};

struct WindowEvent;

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void unminimize() = 0;
    // Closes the window as if the user had asked (close-requested runs).
    virtual void close() = 0;
    virtual void set_title(std::string title) = 0;
    // Fails when the shell cannot set a theme on this window.
    virtual quill::Status set_theme(Theme theme) = 0;
    virtual WindowState state() const = 0;
    // Sees this window's events (on the main thread), after the listeners
    // of every window; a close request that any listener prevented stays
    // open.
    virtual void on_event(std::function<void(const WindowEvent& event)> listener) = 0;
};
using WindowPtr = std::shared_ptr<Window>;

struct WindowEvent {
    enum class Kind { close_requested, destroyed, focused, unfocused, drag_drop };
    WindowEvent(Kind k, std::string l, std::vector<std::filesystem::path> p = {})
        : kind(k), label(std::move(l)), paths(std::move(p)) {}

    Kind kind;
    std::string label;
    std::vector<std::filesystem::path> paths;  // drag_drop: the dropped files

    // close_requested only: keep the window open.
    void prevent_close() const { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    mutable bool prevented_ = false;
};

}  // namespace shell
