/*
 * Reports the machine's memory and the compute devices that ggml knows, and chooses one
 * accelerator among them. Devices are read from the ggml backend registry into plain records, a
 * filter on the kind text drops those that can't accelerate, and the one with the most free memory
 * supplies the summary fields.
 */
#include "local_ai/hardware.hpp"

#include "ggml-backend.h"
#include "job_process/utf8_stream.hpp"
#include "models/residency.hpp"

namespace quill::local_ai {

std::string device_kind_name(int type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return "cpu";
        case GGML_BACKEND_DEVICE_TYPE_GPU: return "gpu";
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return "igpu";
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return "accel";
        default: return "other";
    }
}

std::vector<GpuDevice> list_compute_devices() {
    std::vector<GpuDevice> out;
    const std::size_t n = ggml_backend_dev_count();
    for (std::size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // A null handle is skipped, so the result can be shorter than the count ggml gave.
        if (!dev) continue;
        std::size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        const char* name = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        out.push_back({decode_utf8_lossy(name ? name : ""), decode_utf8_lossy(description ? description : ""),
                       device_kind_name(static_cast<int>(ggml_backend_dev_type(dev))), free, total});
    }
    return out;
}

// Compares the text made by device_kind_name, so a renamed kind there must be changed here too;
// "cpu" and "other" don't qualify.
bool is_accelerator(const GpuDevice& device) {
    return device.kind == "gpu" || device.kind == "igpu" || device.kind == "accel";
}

// On equal free memory the later device wins because of >=: with 6, 8 and 8 GB free the third is
// chosen. A lone accelerator with 0 bytes free is still chosen; empty when none qualifies.
std::optional<GpuDevice> pick_best_accelerator(const std::vector<GpuDevice>& devices) {
    std::optional<GpuDevice> best;
    for (const auto& d : devices)
        if (is_accelerator(d) && (!best || d.free_bytes >= best->free_bytes)) best = d;
    return best;
}

std::optional<GpuDevice> best_accelerator() { return pick_best_accelerator(list_compute_devices()); }

HardwareInfo hardware_info() {
    const models::SystemMemory mem = models::system_memory();
    HardwareInfo info;
    info.total_memory = mem.total_bytes;
    info.available_memory = mem.available_bytes;
    info.available_memory_estimated = mem.available_estimated;
    info.devices = list_compute_devices();
    // Without an accelerator these three fields keep their defaults.
    if (auto best = best_accelerator()) {
        info.vram_free = best->free_bytes;
        info.vram_total = best->total_bytes;
        info.accelerator = best->name;
    }
    return info;
}

}  // namespace quill::local_ai
