// What the speech engine's tests share: the fixed test signal (the golden
// script makes the same one), tiny models written by the fixture writer,
// and the numpy reference of the front end run as a child process.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "tiny_whisper.hpp"

namespace quill::local_stt::testing {

inline const std::filesystem::path k_here = QUILL_STT_TEST_DIR;

// Two seconds of two tones with a rising envelope, then silence, 480,000
// samples in all.
inline std::vector<float> test_signal() {
    std::vector<float> out(480000, 0.0f);
    for (std::size_t n = 0; n < 32000; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        const double s = (0.5 * std::sin(2 * std::numbers::pi * 330.0 * t) +
                          0.25 * std::sin(2 * std::numbers::pi * 1870.0 * t + 0.3)) *
                         std::min(1.0, t);
        out[n] = static_cast<float>(s);
    }
    return out;
}

inline std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline std::string bytes_of(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs tests/local_stt/mel_reference.py with `args`.
inline quill::testing::ChildOutput mel_reference(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", (k_here / "mel_reference.py").string()});
    return quill::testing::run_child(args);
}

// Writes a tiny model into `folder` and returns it.
inline std::filesystem::path tiny_model(const std::filesystem::path& folder,
                                        const fixtures::TinyWhisperOptions& options = {}) {
    if (auto r = fixtures::write_tiny_whisper(folder, options); !r) throw std::runtime_error(r.error());
    return folder;
}

}  // namespace quill::local_stt::testing
