// The compute devices llama.cpp's device registry knows, the best
// accelerator among them, and the hardware report of `local_ai_hardware`.
//
// Thread-safe: the device queries are read-only; every call enumerates afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::local_ai {

struct GpuDevice {
    std::string name;
    std::string description;
    std::string kind;  // "cpu", "gpu", "igpu", "accel" or "other"
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    static constexpr std::string_view json_name = "GpuDevice";
    static constexpr auto json_fields = std::make_tuple(
        json::field("name", &GpuDevice::name), json::field("description", &GpuDevice::description),
        json::field("kind", &GpuDevice::kind), json::field("freeBytes", &GpuDevice::free_bytes),
        json::field("totalBytes", &GpuDevice::total_bytes));
};

struct HardwareInfo {
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;
    bool available_memory_estimated = false;
    std::string backend = "cpu";
    std::string os = "linux";
    std::vector<GpuDevice> devices;
    std::uint64_t vram_free = 0;
    std::uint64_t vram_total = 0;
    std::optional<std::string> accelerator;
    static constexpr std::string_view json_name = "HardwareInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("totalMemory", &HardwareInfo::total_memory),
        json::field("availableMemory", &HardwareInfo::available_memory),
        json::field("availableMemoryEstimated", &HardwareInfo::available_memory_estimated),
        json::field("backend", &HardwareInfo::backend), json::field("os", &HardwareInfo::os),
        json::field("devices", &HardwareInfo::devices), json::field("vramFree", &HardwareInfo::vram_free),
        json::field("vramTotal", &HardwareInfo::vram_total), json::field("accelerator", &HardwareInfo::accelerator));
};

// "cpu", "gpu", "igpu", "accel" for llama.cpp's device types 0 to 3, else "other".
std::string device_kind_name(int type);

// One record per device of llama.cpp's registry, in registry order.
std::vector<GpuDevice> list_compute_devices();

bool is_accelerator(const GpuDevice& device);

// The accelerator with the most free memory; on a tie the later one.
std::optional<GpuDevice> pick_best_accelerator(const std::vector<GpuDevice>& devices);
// pick_best_accelerator over a fresh list_compute_devices.
std::optional<GpuDevice> best_accelerator();

// The report from one memory reading and one enumeration of devices.
HardwareInfo hardware_info();

}  // namespace quill::local_ai
