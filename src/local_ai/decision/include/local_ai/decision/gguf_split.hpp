// The split of a downloaded decision model: one GGUF v3 file holding the
// language model, the head's two tensors ("cls.output.weight",
// "cls.output.bias") and the decision metadata, split into a GGUF model file
// that llama.cpp loads like any text model and the head file
// (pointer_head.hpp). Our own bounded reader and writer: every read is
// checked against the size the file had when it was opened, strings are at
// most 1 GiB, the entry counts are bounded by the file size before any list
// is sized by them. Metadata entries are copied as the bytes that were read;
// tensor data is copied in pieces of at most 1 MiB, so only the two head
// tensors are ever held whole. doc/decision-model-files.md describes both
// outputs.
//
// Thread-safe: no shared state (but the test seams).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::models {
class DownloadRegistry;
}

namespace quill::local_ai::decision {

// IEEE 754 half to single precision: subnormals, infinities, NaNs.
float f16_to_f32(std::uint16_t half);

// `count` floats of a head tensor stored as GGML type F32 (0), F16 (1),
// Q8_0 (8) or BF16 (30). Trailing bytes that fill no unit are ignored.
// Errors: "Tirn head stored as GGUF type <n>, which isn't handled", "Tirn
// head tensor is truncated".
Result<std::vector<float>> decode_head_tensor(std::uint32_t ggml_type, std::string_view bytes, std::uint64_t count);

// Reads `source` and writes the model file to `model_out` and the head file
// to `head_out` (each created or truncated), both flushed to the disk. The
// errors are the reader's ("GGUF: ...", "not a GGUF file", "GGUF version <n>
// isn't handled", ...), the decision checks' ("this GGUF is not a Tirn
// decision model", "Tirn head has the wrong shape", ...) and the system's
// for the two outputs ("Tirn: ", "Tirn head: "). Outputs of a failed call
// are left for the caller to remove.
Status split_decision_file(const std::filesystem::path& source, const std::filesystem::path& model_out,
                           const std::filesystem::path& head_out);

// The whole split inside the `local-models` folder. The three names are
// claimed in `registry` first (a download, an import or another split of
// one of them refuses it: "<name> is being downloaded, imported or split;
// try again when that has finished"). Both outputs are written as files of
// the split's own, never under a name a download uses ("<name>.part") and
// never through a link; only when both are complete and on the disk is the
// head, then the model, put at its name, replacing what was there when the
// split began. A target that appeared or was replaced meanwhile stays and
// the split fails ("<name> appeared while the split ran, ..." or "<name>
// was replaced while the split ran, ..."). Then the download is deleted
// (unless another file took its name). On failure only what the split
// created is removed and the download stays; existing files of the target
// names are untouched unless the head was placed and the model then failed
// (the new head stays). The names must be checked by the caller.
Status split_decision_gguf(const std::filesystem::path& folder, std::string_view source_file,
                           std::string_view model_file, std::string_view head_file,
                           models::DownloadRegistry& registry);

// Test seam: the next split fails at this point with the system's EIO text.
enum class SplitFault { none, head_write, model_write, model_rename };
void test_inject_split_fault(SplitFault fault);

// Test seam: write the folder split's outputs under hidden names of its own
// even where the file system has unnamed files.
void test_use_named_temporaries(bool named);

// Test seam: called once both outputs of a folder split are written, before
// either is put at its name (an empty function removes it).
void test_on_split_written(std::function<void()> hook);

}  // namespace quill::local_ai::decision
