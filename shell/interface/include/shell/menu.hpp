// Menus of the application: the tray icon's menu and the application menu.
// A Menu is a plain value, checked when it is built; the shell turns it into
// native menus. Item events carry the item's id.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace shell {

struct MenuItem {
    std::string id;    // reported with the item's events
    std::string text;  // shown as is (no mnemonics, no shortcut)
    bool enabled = true;
};

class Menu {
public:
    Menu() = default;
    // Fails on an empty id ("a menu item needs an id") or an id given twice
    // ("the menu item id {id} is used twice").
    static quill::Result<Menu> build(std::vector<MenuItem> items);
    const std::vector<MenuItem>& items() const { return items_; }

private:
    explicit Menu(std::vector<MenuItem> items) : items_(std::move(items)) {}
    std::vector<MenuItem> items_;
};

class AppHandle;
// Called on the main thread with the id of the item the user chose.
using MenuListener = std::function<void(AppHandle& app, std::string_view item_id)>;

}  // namespace shell
