// The records of the Python report, as the page receives them (members in
// the order given here) and as the probe prints them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::python {

// The Python report's device record; the hardware report has its own
// GpuDevice in local_ai/hardware.hpp.
struct GpuDevice {
    std::string name;
    std::uint64_t memory_bytes = 0;
    bool operator==(const GpuDevice&) const = default;

    static constexpr std::string_view json_name = "GpuDevice";
    static constexpr auto json_fields = std::make_tuple(json::field("name", &GpuDevice::name),
                                                        json::field("memoryBytes", &GpuDevice::memory_bytes));
};

// What the interpreter's torch package sees.
struct TorchInfo {
    bool cuda = false;
    std::optional<std::string> cuda_version;
    std::optional<std::string> hip_version;
    bool mps = false;
    std::vector<GpuDevice> devices;

    static constexpr std::string_view json_name = "TorchInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("cuda", &TorchInfo::cuda), json::field("cudaVersion", &TorchInfo::cuda_version),
        json::field("hipVersion", &TorchInfo::hip_version), json::field("mps", &TorchInfo::mps),
        json::field("devices", &TorchInfo::devices));
};

// The record the probe prints after its marker.
struct ProbeRecord {
    std::string python;  // "3.11.9"
    std::string prefix;
    bool venv = false;
    std::string machine;
    std::map<std::string, std::optional<std::string>> packages;  // name -> version or null
    std::optional<TorchInfo> torch;
    std::optional<std::string> torch_error;

    static constexpr std::string_view json_name = "ProbeRecord";
    static constexpr auto json_fields = std::make_tuple(
        json::field("python", &ProbeRecord::python), json::field("prefix", &ProbeRecord::prefix),
        json::field("venv", &ProbeRecord::venv), json::field("machine", &ProbeRecord::machine),
        json::field("packages", &ProbeRecord::packages), json::field("torch", &ProbeRecord::torch),
        json::field("torchError", &ProbeRecord::torch_error));
};

// A usable interpreter. `packages` keys come out in byte order.
struct Interpreter {
    std::string path;
    std::string python;
    std::string prefix;
    bool venv = false;
    std::string machine;
    std::map<std::string, std::optional<std::string>> packages;
    std::optional<TorchInfo> torch;
    std::optional<std::string> torch_error;
    bool added = false;  // the path comes from python.json

    static constexpr std::string_view json_name = "Interpreter";
    static constexpr auto json_fields = std::make_tuple(
        json::field("path", &Interpreter::path), json::field("python", &Interpreter::python),
        json::field("prefix", &Interpreter::prefix), json::field("venv", &Interpreter::venv),
        json::field("machine", &Interpreter::machine), json::field("packages", &Interpreter::packages),
        json::field("torch", &Interpreter::torch), json::field("torchError", &Interpreter::torch_error),
        json::field("added", &Interpreter::added));
};

struct NvidiaInfo {
    std::string driver;
    std::optional<std::string> cuda;  // "12.2" from the banner
    std::vector<GpuDevice> gpus;

    static constexpr std::string_view json_name = "NvidiaInfo";
    static constexpr auto json_fields =
        std::make_tuple(json::field("driver", &NvidiaInfo::driver), json::field("cuda", &NvidiaInfo::cuda),
                        json::field("gpus", &NvidiaInfo::gpus));
};

// An added interpreter whose probe failed.
struct Unusable {
    std::string path;
    std::string reason;

    static constexpr std::string_view json_name = "Unusable";
    static constexpr auto json_fields =
        std::make_tuple(json::field("path", &Unusable::path), json::field("reason", &Unusable::reason));
};

struct PythonReport {
    bool supported = true;
    std::vector<Interpreter> interpreters;
    std::optional<NvidiaInfo> nvidia;
    std::vector<Unusable> unusable;

    static constexpr std::string_view json_name = "PythonReport";
    static constexpr auto json_fields = std::make_tuple(
        json::field("supported", &PythonReport::supported), json::field("interpreters", &PythonReport::interpreters),
        json::field("nvidia", &PythonReport::nvidia), json::field("unusable", &PythonReport::unusable));
};

}  // namespace quill::python
