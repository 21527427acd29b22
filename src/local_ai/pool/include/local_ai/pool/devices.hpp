// The language library's devices as the pool sees them: their one-line
// description and which of them a pool may use.
#pragma once

#include <string>
#include <vector>

struct ggml_backend_device;

namespace quill::local_ai::pool {

// "<name> (<description>) <total GB, one decimal> GB"; invalid UTF-8 in the
// library's texts is replaced. Never fails.
std::string describe_device(ggml_backend_device* device);

// Every GPU and integrated GPU of the global device list, in index order.
std::vector<ggml_backend_device*> graphics_devices();
// What a worker lends: the graphics devices, or when there are none every
// CPU device; accelerators never.
std::vector<ggml_backend_device*> lendable_devices();

}  // namespace quill::local_ai::pool
