/*
 * Takes the page's save request apart, checks it and writes the LoRA into the folder of its custom
 * model. The order is decoding, the id and file name, the safetensors head, the folder, then the
 * write, so store_lora_file runs only once every check has passed. The LoRA is never copied in
 * memory: it travels as a span into the body, which must stay alive until the save returns.
 */
#include "lora/lora_save.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/durable_file.hpp"
#include "core/private_files.hpp"
#include "core/sha256.hpp"
#include "core/threads.hpp"
#include "core/writeback.hpp"
#include "local_media/media_models.hpp"

namespace quill::lora {

namespace fs = std::filesystem;

namespace {

// 4 MiB, shared by the hashing and the writing loop; a 10 MiB file goes through as 4, 4 and 2 MiB.
constexpr std::size_t k_write_chunk = 4 << 20;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Hashes the bytes on a thread of its own ("lora-save-hash"; inline where none
// can be started) while this one writes them and starts their writeback, so
// that hashing, copying into the file and the disk's writing overlap and
// the final sync waits for the last stretch only. A failed write stops the
// hashing at its next chunk.
std::error_code write_and_hash(int fd, std::span<const std::uint8_t> bytes, Sha256& hasher) {
    std::atomic<bool> stop{false};
    const auto hash_all = [&] {
        // Relaxed order is enough because the flag guards no other data. The join at the end is
        // what makes the hasher's final state visible to the caller.
        for (std::size_t at = 0; at < bytes.size() && !stop.load(std::memory_order_relaxed); at += k_write_chunk)
            hasher.update(bytes.data() + at, std::min(k_write_chunk, bytes.size() - at));
    };
    std::thread hashing;
    try {
        hashing = spawn_named("lora-save-hash", hash_all);
    } catch (const std::system_error&) {
        // Without a thread the whole hash is computed before the first write; the digest is the
        // same, only the overlap is lost.
        hash_all();
    }
    WritebackStarter writeback(fd);
    std::error_code error;
    for (std::size_t at = 0; at < bytes.size(); at += k_write_chunk) {
        const auto chunk = bytes.subspan(at, std::min(k_write_chunk, bytes.size() - at));
        if (auto written = write_all(fd, reinterpret_cast<const char*>(chunk.data()), chunk.size()); !written) {
            error = written.error();
            stop.store(true, std::memory_order_relaxed);
            break;
        }
        writeback.wrote(chunk.size());
    }
    // Needed after a failed write too: the thread uses stop, bytes and hasher by reference, and
    // destroying a joinable std::thread ends the process. After the inline fallback there is
    // nothing to join.
    if (hashing.joinable()) hashing.join();
    return error;
}

}  // namespace

Result<LoraSaveRequest> decode_lora_save_request(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return fail("empty LoRA");
    // Big-endian, so 00 00 00 40 gives 64: the JSON fills bytes 4 to 67 and the LoRA begins at
    // byte 68.
    const std::uint32_t h = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                            (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
    // The body has at least 4 bytes here, so the subtraction cannot wrap. A header that fills the
    // rest exactly is accepted and leaves an empty LoRA, which check_lora_bytes refuses.
    if (h > k_max_save_header_bytes || body.size() - 4 < h) return fail("bad LoRA request");
    auto json = json::parse_strict(as_text(body.subspan(4, h)));
    if (!json) return fail("bad LoRA request: " + json.error());
    auto header = json::decode<SaveHeader>(*json);
    if (!header) return fail("bad LoRA request: " + header.error());
    return LoraSaveRequest{std::move(*header), body.subspan(4 + h)};
}

Status check_lora_bytes(std::span<const std::uint8_t> lora) {
    if (lora.size() < 8 || lora.size() > k_max_lora_bytes) return fail("the LoRA is empty or too large");
    std::uint64_t n = 0;
    // The safetensors length is little-endian, unlike the page's own header, so the loop runs from
    // byte 7 down to byte 0: 10 01 followed by six zeros gives 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | lora[static_cast<std::size_t>(i)];
    // The bound first, so that n + 8 cannot wrap.
    if (n > k_max_safetensors_head || n + 8 > lora.size()) return fail("the LoRA isn't a safetensors file");
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
    // next line refuses it as well. An empty head ends the same way.
    const auto head = nlohmann::json::parse(as_text(lora.subspan(8, n)), nullptr, /*allow_exceptions=*/false);
    if (!head.is_object()) return fail("the LoRA isn't a safetensors file");
    // One tensor name containing lowercase "lora" is enough, such as "x.lora_A.weight". The
    // metadata entry describes the file rather than a tensor, so it does not count.
    for (const auto& [key, value] : head.items())
        if (key != "__metadata__" && key.find("lora") != std::string::npos) return {};
    return fail("that file has no LoRA tensors");
}

Result<TrainResult> store_lora_file(const fs::path& folder, std::string_view file, std::span<const std::uint8_t> lora) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("create LoRA folder: " + io_error_text(ec));
    auto part = DurableFile::create(folder / file, {.mode = 0644, .exact_mode = false, .temp_suffix = ".part"});
    if (!part) return fail("keep the LoRA: " + io_error_text(part.error().code));
    Sha256 hasher;
    if (auto written = write_and_hash(part->fd(), lora, hasher); written) return fail("keep the LoRA: " + io_error_text(written));
    // The rename happens only after every byte is written, so an earlier failure leaves a file
    // already under this name as it was.
    if (auto kept = part->commit(); !kept) return fail("keep the LoRA: " + io_error_text(kept.error().code));
    // The digest can be read here because write_and_hash has joined its thread. The size counts
    // the LoRA alone, without the request's header.
    return TrainResult{std::string(file), lora.size(), hasher.hex_digest()};
}

Result<TrainResult> local_lora_save(const shell::AppHandle& app, std::span<const std::uint8_t> body) {
    auto request = decode_lora_save_request(body);
    if (!request) return fail(std::move(request.error()));
    const auto& header = request->header;
    // The id and the file name become parts of a path below, so they are checked first.
    if (auto target = check_lora_target(header.lora_id, header.file); !target) return fail(std::move(target.error()));
    if (auto checked = check_lora_bytes(request->lora); !checked) return fail(std::move(checked.error()));
    auto folder = local_media::media_model_dir(app, header.lora_id);
    if (!folder) return fail(std::move(folder.error()));
    return store_lora_file(*folder, header.file, request->lora);
}

}  // namespace quill::lora
