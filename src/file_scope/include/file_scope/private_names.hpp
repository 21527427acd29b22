// The application's own files and folders, named once: the start-up forbids
// keep the page's file scope off them, and the store plugin refuses them as
// store names (shell/plugins/store.hpp).
#pragma once

#include <span>
#include <string_view>

#include "shell/plugins/store.hpp"

namespace quill::file_scope {

struct PrivateName {
    enum class Home { config, data, local_data };
    Home home;
    std::string_view name;
    bool folder;  // the folder with everything below it
    // Forbidden to the page at start (the model folder and the logs are
    // only kept from the stores).
    bool forbidden_at_start;
};

// In the order the start-up forbids them.
std::span<const PrivateName> private_names();

// The names in the data folder (where the stores live; the local-data
// folder is the same folder here), as the store plugin takes them.
shell::plugins::ReservedNames store_reserved_names();

}  // namespace quill::file_scope
