// The NVIDIA driver and cards, as nvidia-smi reports them.
//
// Blocking (two runs of at most the deadline each); thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "python/python_records.hpp"

namespace quill::python {

inline constexpr std::chrono::milliseconds k_nvidia_deadline{15'000};

// The first regular file of /usr/bin/nvidia-smi and /usr/local/bin/nvidia-smi
// under `system_root`, or none.
std::optional<std::filesystem::path> find_nvidia_smi(const std::filesystem::path& system_root);

// None when nvidia-smi is missing, fails, times out or lists no card.
std::optional<NvidiaInfo> probe_nvidia(const std::filesystem::path& system_root, std::chrono::milliseconds deadline);

// The cards of a "name, memory.total, driver_version" CSV query (memory in
// MiB; 0 when not a number) and the driver of the last card line.
struct NvidiaQuery {
    std::vector<GpuDevice> gpus;
    std::string driver;
};
NvidiaQuery parse_nvidia_query(std::string_view text);

// The digits and dots after "CUDA Version:" in the banner, or none.
std::optional<std::string> cuda_version_from_banner(std::string_view banner);

}  // namespace quill::python
