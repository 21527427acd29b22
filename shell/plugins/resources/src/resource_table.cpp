/*
 * Hands out ids for shared resources and drops them again, each step under the table's one lock.
 */
#include "shell/plugins/resource_table.hpp"

namespace shell::plugins {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    const ResourceId rid = next_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
}

quill::Status ResourceTable::close(ResourceId rid) {
    std::lock_guard lock(mutex_);
    // Erases only the table's reference; holders of the shared_ptr keep the resource.
    if (resources_.erase(rid) == 0) return quill::fail(invalid(rid));
    return {};
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return resources_.size();
}

}  // namespace shell::plugins
