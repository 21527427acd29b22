/*
 * Turns the bytes of a head file into a PointerHead and back. Reading goes from an open descriptor
 * through a size-capped loop into one buffer, which the parser takes as an 8-byte header length, a
 * JSON header and a data section; each tensor is then copied out of that section at the offsets
 * its header entry gives. Writing works out the offsets first, then the header text, then appends
 * the arrays in the same order. A failed read returns an error text and no partly filled head.
 */
#include "local_ai/decision/pointer_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"

namespace quill::local_ai::decision {
namespace {

// Lengths and floats are copied between memory and file with no byte swapping, so the build must
// stop on a big-endian machine.
static_assert(std::endian::native == std::endian::little, "the head file is little-endian");

using json::Json;

Result<PointerHead> head_error(std::string message) { return fail("Tirn head: " + message); }

struct HeadTensor {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// Entries that are not unsigned integers are dropped, not reported. The offsets [0, -4] thus
// become one entry, which the caller's check for exactly two refuses.
std::vector<std::uint64_t> unsigned_entries(const Json& array) {
    std::vector<std::uint64_t> out;
    for (const auto& e : array)
        if (e.is_number_unsigned()) out.push_back(e.get<std::uint64_t>());
    return out;
}

// The order of checks matters: the offsets are proved to be ordered and inside data before they
// are subtracted or used as a pointer, and the shape's value count must match that byte range
// before anything is allocated from it.
Result<HeadTensor> read_head_tensor(const Json& header, std::string_view data, const std::string& name) {
    const auto it = header.find(name);
    if (it == header.end() || !it->is_object()) return fail(name + " is not F32");
    const Json& t = *it;
    if (auto dtype = t.find("dtype"); dtype == t.end() || !dtype->is_string() || *dtype != "F32")
        return fail(name + " is not F32");
    const auto shape_it = t.find("shape");
    if (shape_it == t.end() || !shape_it->is_array()) return fail(name);
    const auto offsets_it = t.find("data_offsets");
    if (offsets_it == t.end() || !offsets_it->is_array()) return fail(name);
    HeadTensor out;
    out.shape = unsigned_entries(*shape_it);
    const auto offsets = unsigned_entries(*offsets_it);
    if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data.size()) return fail(name + " out of range");
    std::uint64_t count = 1;
    bool overflow = false;
    for (std::uint64_t d : out.shape) {
        // Dividing first finds a wrap that the product itself would hide: two dimensions of 2^32
        // multiply to 2^64, which wraps to 0 and would match an empty byte range. A zero dimension
        // skips the division.
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) overflow = true;
        count *= d;
    }
    if (!overflow && count > std::numeric_limits<std::uint64_t>::max() / 4) overflow = true;
    // For shape [2, 3] the count is 6, so the offsets must span exactly 24 bytes.
    if (overflow || count * 4 != offsets[1] - offsets[0]) return fail(name + " has the wrong size");
    out.values.resize(count);
    // Copied with memcpy because the data section follows a header of any length and need not be
    // aligned for float. An empty tensor has nothing to copy.
    if (count) std::memcpy(out.values.data(), data.data() + offsets[0], count * 4);
    return out;
}

void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

void put_floats(std::string& out, const std::vector<float>& values) {
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// For k.bias with two values this appends
// "k.bias":{"data_offsets":[0,8],"dtype":"F32","shape":[2]}. The name goes in unescaped, so it
// must need no JSON escapes.
void put_tensor_entry(std::string& header, std::string_view name, std::uint64_t begin, std::uint64_t end,
                      std::initializer_list<std::uint64_t> shape) {
    header += '"';
    header += name;
    header += "\":{\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "],\"dtype\":\"F32\",\"shape\":[";
    bool first = true;
    for (std::uint64_t d : shape) {
        if (!first) header += ',';
        header += std::to_string(d);
        first = false;
    }
    header += "]}";
}

}  // namespace

Result<PointerHead> parse_pointer_head(std::string_view bytes) {
    if (bytes.size() < 8) return head_error("too short");
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    // Checked without forming 8 + n, which could wrap.
    if (n > bytes.size() - 8) return head_error("truncated header");
    auto header = json::parse_strict(bytes.substr(8, n));
    if (!header) return head_error(header.error());
    if (!header->is_object()) return head_error("not a Tirn pointer head");
    // Tensor offsets count from the end of the header, not from the start of the file. The check
    // of n above keeps 8 + n within bytes.
    const std::string_view data = bytes.substr(8 + n);

    const Json* meta = nullptr;
    if (auto it = header->find("__metadata__"); it != header->end() && it->is_object()) meta = &*it;
    if (!meta) return head_error("not a Tirn pointer head");
    if (auto format = meta->find("format");
        format == meta->end() || !format->is_string() || *format != "tirn-pointer-head/1")
        return head_error("not a Tirn pointer head");
    PointerHead head;
    const auto temp = meta->find("temperature");
    if (temp == meta->end() || !temp->is_string()) return head_error("no temperature");
    const std::string& temp_text = temp->get_ref<const std::string&>();
    const char* first = temp_text.data();
    const char* last = first + temp_text.size();
    // std::from_chars takes no leading plus sign, so one is skipped here.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, head.temperature);
    // The number must use up the whole text: "0.5x" stops before last and is refused, as is an
    // empty text or a lone "+".
    if (ec != std::errc() || end != last || first == last) return head_error("no temperature");

    std::vector<HeadTensor> tensors;
    // The references taken after the loop rely on this order: both weights, then both biases.
    for (const char* name : {"q.weight", "k.weight", "q.bias", "k.bias"}) {
        auto tensor = read_head_tensor(*header, data, name);
        if (!tensor) return head_error(tensor.error());
        tensors.push_back(std::move(*tensor));
    }
    HeadTensor &qw = tensors[0], &kw = tensors[1], &qb = tensors[2], &kb = tensors[3];
    // The two-dimension test comes first because the later ones index shape[0]. Biases are
    // compared by their number of values, not by their shape.
    if (qw.shape.size() != 2 || kw.shape != qw.shape || qb.values.size() != qw.shape[0] ||
        kb.values.size() != qw.shape[0])
        return head_error("projection shapes don't match");
    head.head_dim = qw.shape[0];
    head.hidden_size = qw.shape[1];
    head.q_weight = std::move(qw.values);
    head.k_weight = std::move(kw.values);
    head.q_bias = std::move(qb.values);
    head.k_bias = std::move(kb.values);
    return head;
}

Result<PointerHead> read_pointer_head(const std::filesystem::path& path) {
    // Non-blocking, so that a fifo at the name cannot hold the request.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return head_error(errno_text());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return head_error(errno_text());
    if (!S_ISREG(st.st_mode)) return head_error("not a regular file");
    // Looked at before any byte is read: a name that points at a model
    // file of gigabytes is refused without reading it.
    if (static_cast<std::uint64_t>(st.st_size) > k_max_head_file_bytes)
        return head_error("too large: " + std::to_string(st.st_size) + " bytes (a head file is at most " +
                          std::to_string(k_max_head_file_bytes) + ")");
    // The size from fstat only reserves space. The loop reads to the end of the file and applies
    // the limit again, since the file can grow after it was looked at.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return head_error(errno_text());
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > k_max_head_file_bytes)
            return head_error("too large: it grew while it was read");
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return parse_pointer_head(bytes);
}

// With a fixed format and no precision, std::to_chars writes the fewest digits that read back as
// the same float. The largest float needs 39 digits before the point, so 128 characters are
// enough.
std::string shortest_float_text(float value) {
    char buf[128];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

// The arrays must already hold head_dim and head_dim * hidden_size values, as the offsets come
// from those two fields and not from the vectors. With head_dim 2 and hidden_size 3 a bias takes 8
// bytes and a weight 24, which puts k.bias at 0, k.weight at 8, q.bias at 32, q.weight at 40 and
// the end at 64.
std::string pointer_head_bytes(const PointerHead& head) {
    const std::uint64_t bias_bytes = head.head_dim * 4;
    const std::uint64_t weight_bytes = head.head_dim * head.hidden_size * 4;
    // Data order: k.bias, k.weight, q.bias, q.weight.
    const std::uint64_t kb = 0, kw = kb + bias_bytes, qb = kw + weight_bytes, qw = qb + bias_bytes,
                        end = qw + weight_bytes;
    std::string header = "{\"__metadata__\":{\"format\":\"tirn-pointer-head/1\",\"head_dim\":\"" +
                         std::to_string(head.head_dim) + "\",\"temperature\":\"" +
                         shortest_float_text(head.temperature) + "\"},";
    put_tensor_entry(header, "k.bias", kb, kw, {head.head_dim});
    header += ',';
    put_tensor_entry(header, "k.weight", kw, qb, {head.head_dim, head.hidden_size});
    header += ',';
    put_tensor_entry(header, "q.bias", qb, qw, {head.head_dim});
    header += ',';
    put_tensor_entry(header, "q.weight", qw, end, {head.head_dim, head.hidden_size});
    header += '}';

    std::string out;
    out.reserve(8 + header.size() + end);
    put_u64(out, header.size());
    out += header;
    // These four appends must keep the order in which the offsets were laid out; the header would
    // otherwise point at the wrong tensor.
    put_floats(out, head.k_bias);
    put_floats(out, head.k_weight);
    put_floats(out, head.q_bias);
    put_floats(out, head.q_weight);
    return out;
}

}  // namespace quill::local_ai::decision
