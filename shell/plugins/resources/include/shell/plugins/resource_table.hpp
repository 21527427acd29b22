// Resources that the page holds by id across calls (open files, loaded
// stores), closed by "plugin:resources|close". Ids are positive, never
// reused within a run.
//
// Thread-safe. A resource stays alive while a caller holds the shared_ptr
// it got, even after close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"

namespace shell::plugins {

class Resource {
public:
    virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

class ResourceTable {
public:
    ResourceId add(std::shared_ptr<Resource> resource);

    // Fails with "resource id {rid} is invalid" for an unknown id or a
    // resource of another kind.
    template <class T>
    quill::Result<std::shared_ptr<T>> get(ResourceId rid) const {
        std::lock_guard lock(mutex_);
        auto it = resources_.find(rid);
        if (it != resources_.end())
            if (auto typed = std::dynamic_pointer_cast<T>(it->second)) return typed;
        return quill::fail(invalid(rid));
    }

    // The "close" command: drops the id; fails like get() for an unknown one.
    quill::Status close(ResourceId rid);
    std::size_t size() const;

private:
    static std::string invalid(ResourceId rid) { return "resource id " + std::to_string(rid) + " is invalid"; }
    mutable std::mutex mutex_;
    std::map<ResourceId, std::shared_ptr<Resource>> resources_;  // guarded by mutex_
    ResourceId next_ = 1;                                        // guarded by mutex_
};

}  // namespace shell::plugins
