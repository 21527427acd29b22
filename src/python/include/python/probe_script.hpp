// The probe: a short Python script run with -c in each candidate
// interpreter, and the package names passed to it as arguments. It prints
// one line, "QUILLMARK_PROBE " and a JSON record (see doc/python.md).
#pragma once

#include <array>
#include <string_view>

namespace quill::python {

extern const std::string_view k_probe_script;
inline constexpr std::string_view k_probe_marker = "QUILLMARK_PROBE ";

// The packages whose installed versions the probe reports, in argument order.
extern const std::array<std::string_view, 98> k_probe_packages;

}  // namespace quill::python
