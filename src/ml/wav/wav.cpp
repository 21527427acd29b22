/*
 * Writes mono float WAV files and reads PCM or float ones into mono samples. The writer keeps the
 * whole file in one byte vector: create lays down the header with both lengths at zero, write
 * appends samples, and finalize patches the lengths and gives the vector away. The reader walks
 * the chunks in file order, checks the format chunk, and decodes the first data chunk that follows
 * it. Every chunk length is compared with the bytes left before the chunk's body is touched.
 */
#include "ml/wav.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace quill::ml {
namespace {

constexpr std::uint16_t k_format_pcm = 1;
constexpr std::uint16_t k_format_float = 3;
constexpr std::uint16_t k_format_extensible = 0xFFFE;
// The tail shared by the PCM and IEEE-float sub-format GUIDs (after the
// two-byte format code and two zero bytes).
constexpr std::uint8_t k_guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Shifting the value out low byte first gives little-endian output whatever the byte order of the
// machine.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that are already there; the caller makes sure that at + 4 is within the
// vector.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void tag(std::vector<std::uint8_t>& b, std::string_view four) { b.insert(b.end(), four.begin(), four.end()); }

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// p must have bits / 8 readable bytes, and the pair of bits and is_float must be one that read_wav
// accepted. The last branches rely on this: a float that is not 32 bits is taken as 64, and PCM
// that is not 8, 16 or 24 bits as 32.
float sample_at(const std::uint8_t* p, std::uint16_t bits, bool is_float) {
    if (is_float) {
        if (bits == 32) {
            float f;
            // Samples can sit at any address in the file, so the bytes are copied rather than read
            // through a float pointer.
            std::memcpy(&f, p, 4);
            return f;
        }
        double d;
        std::memcpy(&d, p, 8);
        return static_cast<float>(d);
    }
    switch (bits) {
        // 8-bit PCM is unsigned with its middle at 128: 0 gives -1, 128 gives 0 and 255 gives
        // about 0.992.
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: return static_cast<float>(static_cast<std::int16_t>(get16(p))) / 32768.0f;
        case 24: {
            const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
            // Moving the 24 bits to the top and shifting back down copies the sign bit into the
            // high byte. 0xFFFFFF becomes 0xFFFFFF00, which is -256, and then -1.
            const std::int32_t s = static_cast<std::int32_t>(u << 8) >> 8;
            return static_cast<float>(s) / 8388608.0f;
        }
        default: return static_cast<float>(static_cast<std::int32_t>(get32(p))) / 2147483648.0f;
    }
}

}  // namespace

Result<WavWriter> WavWriter::create(std::uint32_t sample_rate) {
    if (sample_rate == 0) return fail("the sample rate is 0");
    // The header stores the rate times 4 in 32 bits, so 1073741823 is the highest rate that does
    // not wrap.
    if (sample_rate > std::numeric_limits<std::uint32_t>::max() / 4)
        return fail("the sample rate " + std::to_string(sample_rate) + " is too high for a WAV file");
    std::vector<std::uint8_t> b;
    b.reserve(k_wav_float_header);
    tag(b, "RIFF");
    // This length and the one after "data" stay 0 until finalize knows the size.
    put32(b, 0);
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, 40);
    put16(b, k_format_extensible);
    put16(b, 1);
    put32(b, sample_rate);
    put32(b, sample_rate * 4);
    put16(b, 4);
    put16(b, 32);
    put16(b, 22);
    put16(b, 32);
    put32(b, 1);
    put16(b, k_format_float);
    put16(b, 0);
    b.insert(b.end(), std::begin(k_guid_tail), std::end(k_guid_tail));
    tag(b, "data");
    put32(b, 0);
    return WavWriter(std::move(b));
}

Status WavWriter::write(std::span<const float> samples) {
    // A live writer holds at least its header. finalize moves the vector out, so a shorter one
    // marks a writer that is used up.
    if (bytes_.size() < k_wav_float_header) return fail("the writer was already finalized");
    // The limit comes from the length at offset 4, which counts all but the first 8 bytes and so
    // fills up before the data length does. A fresh writer has 4294967295 - 60 bytes of room,
    // which is 1073741808 samples.
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - (bytes_.size() - 8);
    // Dividing the room avoids multiplying the sample count, which could overflow. On refusal
    // nothing has been appended, and the writer can still be finalized.
    if (samples.size() > room / 4) return fail("too many samples for a WAV file");
    // An empty span may have a null pointer, which must not reach memcpy.
    if (samples.empty()) return {};
    const std::size_t at = bytes_.size();
    bytes_.resize(at + samples.size() * 4);
    std::memcpy(bytes_.data() + at, samples.data(), samples.size() * 4);
    return {};
}

Result<std::vector<std::uint8_t>> WavWriter::finalize() {
    if (bytes_.size() < k_wav_float_header) return fail("the writer was already finalized");
    // With 100 samples the vector holds 468 bytes, so offset 4 gets 460 and offset 64 gets 400.
    // The casts lose nothing because write kept the size within range.
    set32(bytes_, 4, static_cast<std::uint32_t>(bytes_.size() - 8));
    set32(bytes_, 64, static_cast<std::uint32_t>(bytes_.size() - k_wav_float_header));
    return std::move(bytes_);
}

Result<std::vector<std::uint8_t>> write_wav_f32_mono(std::span<const float> samples, std::uint32_t sample_rate) {
    auto w = WavWriter::create(sample_rate);
    if (!w) return fail(std::move(w.error()));
    if (auto s = w->write(samples); !s) return fail(std::move(s.error()));
    return w->finalize();
}

Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    const std::uint8_t* p = bytes.data();
    // The size is tested first, since the comparisons read up to byte 12.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return fail("not a RIFF/WAVE file");
    WavAudio audio;
    std::uint16_t block = 0;
    bool have_format = false;
    std::size_t off = 12;
    while (true) {
        // Testing off against size first keeps the unsigned subtraction from wrapping. A chunk
        // needs 8 bytes for its name and length.
        if (off > size || size - off < 8) return fail(have_format ? "no data chunk" : "no fmt chunk");
        const std::uint8_t* chunk = p + off;
        // Held in 64 bits so that adding the pad byte below cannot wrap a length near the 32-bit
        // limit.
        const std::uint64_t len = get32(chunk + 4);
        const std::size_t body = off + 8;
        if (len > size - body) return fail("a chunk of " + std::to_string(len) + " bytes runs past the end of the file");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (len < 16) return fail("the fmt chunk is too short");
            const std::uint8_t* f = p + body;
            std::uint16_t format = get16(f);
            // A later fmt chunk replaces an earlier one whole.
            audio.is_float = false;
            audio.channels = get16(f + 2);
            audio.sample_rate = get32(f + 4);
            block = get16(f + 12);
            audio.bits = get16(f + 14);
            if (format == k_format_extensible) {
                // The sub-format GUID occupies bytes 24 to 39 of the chunk, so both the chunk and
                // the declared extension have to be long enough to reach its end.
                if (len < 40 || get16(f + 16) < 22) return fail("the extensible fmt chunk is too short");
                if (std::memcmp(f + 28, k_guid_tail, sizeof k_guid_tail) != 0 || get16(f + 26) != 0)
                    return fail("unknown sub-format");
                // The first two bytes of the GUID carry the real format code, which then passes
                // the same checks as a plain header's.
                format = get16(f + 24);
            }
            if (format == k_format_float) {
                audio.is_float = true;
                if (audio.bits != 32 && audio.bits != 64)
                    return fail("float samples of " + std::to_string(audio.bits) + " bits");
            } else if (format == k_format_pcm) {
                if (audio.bits != 8 && audio.bits != 16 && audio.bits != 24 && audio.bits != 32)
                    return fail("PCM samples of " + std::to_string(audio.bits) + " bits");
            } else {
                return fail("sample format " + std::to_string(format) + " is neither PCM nor float");
            }
            if (audio.channels == 0) return fail("no channels");
            if (audio.sample_rate == 0) return fail("the sample rate is 0");
            // Two channels of 16 bits must give a frame of 4 bytes. The match also proves that
            // block is not 0 before the division below, and that every channel's sample lies
            // inside its frame.
            if (block != std::uint32_t{audio.channels} * (audio.bits / 8))
                return fail("a frame of " + std::to_string(block) + " bytes does not fit the channels and bits");
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return fail("the data chunk comes before the fmt chunk");
            // Bytes past the last whole frame are dropped: 10 bytes in frames of 4 give 2 frames.
            const std::size_t frames = static_cast<std::size_t>(len / block);
            const std::size_t step = audio.bits / 8;
            audio.mono.resize(frames);
            const std::uint8_t* d = p + body;
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::uint16_t c = 0; c < audio.channels; ++c)
                    sum += sample_at(d + i * block + c * step, audio.bits, audio.is_float);
                // The mean of the channels keeps full-scale PCM within -1 to 1, where a plain sum
                // could leave that range.
                audio.mono[i] = sum / static_cast<float>(audio.channels);
            }
            // The first data chunk ends the walk; chunks after it are not looked at.
            return audio;
        }
        // Chunks are padded to an even length.
        const std::uint64_t advance = len + (len & 1);
        if (advance > size - body) return fail(have_format ? "no data chunk" : "no fmt chunk");
        off = body + static_cast<std::size_t>(advance);
    }
}

}  // namespace quill::ml
