// Managed states: one long-lived value per type, registered at start in a
// fixed order and handed to every command that names the type. A second
// registration of a type is a fatal fault; lookup of an unregistered type
// gives nullptr.
//
// Registration happens before the run loop starts; lookup is thread-safe
// afterwards (the table no longer changes). Each state guards its own data.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/panic.hpp"

namespace shell {

class StateRegistry {
public:
    template <class T>
    T& manage(std::shared_ptr<T> value) {
        const std::type_index key(typeid(T));
        for (const auto& e : entries_)
            if (e.type == key) quill::panic(std::string("state registered twice: ") + typeid(T).name());
        T& ref = *value;
        entries_.push_back({key, std::shared_ptr<void>(std::move(value))});
        return ref;
    }

    template <class T>
    T* try_get() const {
        const std::type_index key(typeid(T));
        for (const auto& e : entries_)
            if (e.type == key) return static_cast<T*>(e.value.get());
        return nullptr;
    }

    // Type order of registration (for tests of the builder chain).
    std::vector<std::type_index> order() const {
        std::vector<std::type_index> out;
        for (const auto& e : entries_) out.push_back(e.type);
        return out;
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    std::vector<Entry> entries_;
};

}  // namespace shell
