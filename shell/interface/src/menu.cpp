/*
 * Checks the items before a Menu holds them, so a reported id points to one item.
 */
#include "shell/menu.hpp"

#include <set>

namespace shell {

quill::Result<Menu> Menu::build(std::vector<MenuItem> items) {
    std::set<std::string, std::less<>> seen;
    for (const MenuItem& item : items) {
        if (item.id.empty()) return quill::fail("a menu item needs an id");
        // insert gives false for an id already in the set.
        if (!seen.insert(item.id).second) return quill::fail("the menu item id " + item.id + " is used twice");
    }
    return Menu(std::move(items));
}

}  // namespace shell
