/*
 * Filters the ggml device list by type and turns a device into a display label. Both list
 * functions go through one filter that takes a type predicate, so their results keep index order.
 * The CPU fallback for lending depends only on whether the graphics list came back empty.
 */
#include "local_ai/pool/devices.hpp"

#include "core/decimal_text.hpp"
#include "ggml-backend.h"
#include "job_process/utf8_stream.hpp"

namespace quill::local_ai::pool {
namespace {

std::vector<ggml_backend_dev_t> devices_of(bool (*wanted)(enum ggml_backend_dev_type)) {
    std::vector<ggml_backend_dev_t> out;
    const std::size_t count = ggml_backend_dev_count();
    for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (device && wanted(ggml_backend_dev_type(device))) out.push_back(device);
    }
    return out;
}

bool is_graphics(enum ggml_backend_dev_type type) {
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}
bool is_cpu(enum ggml_backend_dev_type type) { return type == GGML_BACKEND_DEVICE_TYPE_CPU; }

std::string text_of(const char* s) { return s ? decode_utf8_lossy(s) : std::string(); }

}  // namespace

std::string describe_device(ggml_backend_device* device) {
    std::size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    // The size is total memory in decimal gigabytes, so 8000000000 bytes reads as 8.0 GB; the free
    // figure is fetched only because the call fills both.
    return text_of(ggml_backend_dev_name(device)) + " (" + text_of(ggml_backend_dev_description(device)) + ") " +
           fixed_decimal(static_cast<double>(total) / 1e9, 1) + " GB";
}

std::vector<ggml_backend_device*> graphics_devices() { return devices_of(is_graphics); }

std::vector<ggml_backend_device*> lendable_devices() {
    auto devices = graphics_devices();
    if (devices.empty()) devices = devices_of(is_cpu);
    return devices;
}

}  // namespace quill::local_ai::pool
