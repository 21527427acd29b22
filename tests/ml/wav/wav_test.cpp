// The WAV writer byte for byte, the reader against files Python's wave
// module writes, and a mutation loop over the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ml/wav.hpp"
#include "mutation.hpp"

namespace quill::ml {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, without a bounds check, so callers test the size first. Only the top byte needs
// the cast: the bytes are promoted to int, and a value of 0x80 or more shifted by 24 would run
// into the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(Wav, FloatWriterAt44100HzByteForByte) {
    // 1.5 and -2.0 lie outside the usual range of -1 to 1 and would change if the writer clipped.
    // -0.0 equals 0.0 when compared as a float, so only the memcmp below can tell whether its sign
    // was kept.
    const std::vector<float> samples = {0.0f, 1.5f, -2.0f, 1e-7f, -0.0f};
    auto wav = write_wav_f32_mono(samples, 44100);
    ASSERT_TRUE(wav) << wav.error();
    const Bytes& b = *wav;
    ASSERT_EQ(b.size(), 68u + 20u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF length leaves out its own eight bytes of name and length: 88 bytes in all give 80.
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 40u);
    EXPECT_EQ(u16_at(b, 20), 0xFFFE);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    // Bytes a second: 44100 frames of one channel at 4 bytes each.
    EXPECT_EQ(u32_at(b, 28), 176400u);
    EXPECT_EQ(u16_at(b, 32), 4);
    EXPECT_EQ(u16_at(b, 34), 32);
    EXPECT_EQ(u16_at(b, 36), 22);
    EXPECT_EQ(u16_at(b, 38), 32);
    EXPECT_EQ(u32_at(b, 40), 1u);
    const Bytes guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 60), guid);
    EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
    EXPECT_EQ(u32_at(b, 64), 4 * samples.size());
    EXPECT_EQ(std::memcmp(b.data() + 68, samples.data(), 20), 0);  // as produced, not clipped

    auto back = read_wav(b);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->sample_rate, 44100u);
    EXPECT_TRUE(back->is_float);
    EXPECT_EQ(back->mono, samples);
}

TEST(Wav, StreamedWritesMatchTheWholeFile) {
    auto w = WavWriter::create(16000);
    ASSERT_TRUE(w);
    for (float s : {0.25f, -0.5f, 0.75f}) ASSERT_TRUE(w->write(s));
    auto streamed = w->finalize();
    ASSERT_TRUE(streamed);
    const std::vector<float> all = {0.25f, -0.5f, 0.75f};
    // The streaming writer is not told the number of samples in advance, yet its header must carry
    // the same lengths as the one-shot writer's, since the files are compared whole.
    EXPECT_EQ(*streamed, write_wav_f32_mono(all, 16000).value());
    EXPECT_EQ(w->finalize().error(), "the writer was already finalized");
    EXPECT_EQ(write_wav_f32_mono({}, 0).error(), "the sample rate is 0");
    // At 4 bytes a sample this rate needs 4294967296 bytes a second, one more than the 32-bit
    // header field can hold.
    EXPECT_EQ(write_wav_f32_mono({}, 0x40000000).error(), "the sample rate 1073741824 is too high for a WAV file");
    // No samples is not an error: the result is the 68-byte header with an empty data chunk.
    EXPECT_EQ(write_wav_f32_mono({}, 8000).value().size(), 68u);
}

// Python's wave module writes PCM files of 1 to 4 bytes a sample.
Bytes python_wav(int width, int channels, int rate, const std::string& frames_expr) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quill-wav-" + std::to_string(::getpid()) + "-" + std::to_string(width) + ".wav");
    // frames_expr is Python source that must evaluate to the raw frame bytes; it may use struct,
    // which the script imports.
    const std::string script =
        "import wave, struct, sys\n"
        "w = wave.open(sys.argv[1], 'wb')\n"
        "w.setnchannels(" + std::to_string(channels) + "); w.setsampwidth(" + std::to_string(width) +
        "); w.setframerate(" + std::to_string(rate) + ")\n"
        "w.writeframes(" + frames_expr + ")\n"
        "w.close()\n";
    // The script travels in an environment variable, and the shell expands it inside double quotes
    // as one argument. Its own quotes and line breaks therefore need no escaping.
    const std::string cmd = "/usr/bin/python3 -c \"$QUILL_SCRIPT\" " + path.string();
    ::setenv("QUILL_SCRIPT", script.c_str(), 1);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return b;
}

TEST(Wav, ReadsPcmFilesWrittenByPythonMixedToMono) {
    // 16-bit stereo: left 16384, right -8192 -> (0.5 - 0.25) / 2.
    auto w16 = read_wav(python_wav(2, 2, 22050, "struct.pack('<hhhh', 16384, -8192, 32767, 32767)"));
    ASSERT_TRUE(w16) << w16.error();
    EXPECT_EQ(w16->sample_rate, 22050u);
    EXPECT_EQ(w16->channels, 2);
    ASSERT_EQ(w16->mono.size(), 2u);
    EXPECT_FLOAT_EQ(w16->mono[0], 0.125f);
    EXPECT_FLOAT_EQ(w16->mono[1], 32767.0f / 32768.0f);
    // 8-bit unsigned mono.
    auto w8 = read_wav(python_wav(1, 1, 8000, "bytes([0, 128, 255])"));
    ASSERT_TRUE(w8) << w8.error();
    // 8-bit samples are unsigned around 128, so v becomes (v - 128) / 128: 0 gives -1, 128 gives 0
    // and 255 gives 127/128. These are exact in a float, so plain equality is enough.
    EXPECT_EQ(w8->mono, (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f}));
    // 24-bit: -1 and the largest positive value.
    auto w24 = read_wav(python_wav(3, 1, 48000, "bytes([255, 255, 255, 255, 255, 127])"));
    ASSERT_TRUE(w24) << w24.error();
    // Three bytes of 255 are -1 only if the sign is extended from 24 bits. Read as unsigned they
    // would give 16777215, almost 2.0 after scaling.
    EXPECT_FLOAT_EQ(w24->mono[0], -1.0f / 8388608.0f);
    EXPECT_FLOAT_EQ(w24->mono[1], 8388607.0f / 8388608.0f);
    // 32-bit.
    auto w32 = read_wav(python_wav(4, 1, 48000, "struct.pack('<i', -2147483648)"));
    ASSERT_TRUE(w32) << w32.error();
    EXPECT_EQ(w32->mono, (std::vector<float>{-1.0f}));
}

TEST(Wav, ReaderRefusals) {
    auto good = write_wav_f32_mono(std::vector<float>{1, 2}, 8000).value();
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        std::string message;
    };
    // The offsets are those of the 68-byte header from write_wav_f32_mono. The file holds 8 bytes
    // of samples, so a data length of 9 is one too many. A frame of 8 bytes contradicts one
    // channel of 32 bits, which makes 4.
    const Case cases[] = {
        {"data length past the end", 64, 9, "a chunk of 9 bytes runs past the end of the file"},
        {"fmt length past the end", 16, 0xffffffff, "a chunk of 4294967295 bytes runs past the end of the file"},
        {"unknown format", 44, 7, "sample format 7 is neither PCM nor float"},
        {"bad frame size", 32, 8, "a frame of 8 bytes does not fit the channels and bits"},
    };
    for (const auto& c : cases) {
        auto v = good;
        // The frame size at offset 32 is a two-byte field. Writing four bytes there would also
        // clear the bits per sample at 34 and test a different fault.
        for (int i = 0; i < (c.at == 32 ? 2 : 4); ++i) v[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        auto r = read_wav(v);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
    }
    EXPECT_EQ(read_wav(Bytes(good.begin(), good.begin() + 11)).error(), "not a RIFF/WAVE file");
    // The first 60 bytes end exactly where the fmt chunk does (12 + 8 + 40), so the file is well
    // formed but has no samples.
    EXPECT_EQ(read_wav(Bytes(good.begin(), good.begin() + 60)).error(), "no data chunk");
}

// A second fmt chunk replaces the first whole: PCM after float is read as
// PCM, two bytes a sample, not as eight-byte floats past the data's end.
TEST(Wav, ALaterFmtChunkReplacesTheFormatWhole) {
    auto u16 = [](Bytes& b, std::uint16_t v) { b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); };
    auto u32 = [&](Bytes& b, std::uint32_t v) { u16(b, static_cast<std::uint16_t>(v)); u16(b, static_cast<std::uint16_t>(v >> 16)); };
    auto fmt = [&](Bytes& b, std::uint16_t format, std::uint16_t bits) {
        b.insert(b.end(), {'f', 'm', 't', ' '});
        u32(b, 16);
        u16(b, format);
        u16(b, 1);
        u32(b, 8000);
        u32(b, 8000u * (bits / 8));
        u16(b, bits / 8);
        u16(b, bits);
    };
    // The RIFF length is left at 0 and the file must still be read, so the reader cannot depend on
    // that field.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    fmt(b, 3, 64);
    fmt(b, 1, 16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    u32(b, 4);
    u16(b, 16384);
    u16(b, static_cast<std::uint16_t>(-8192));
    auto r = read_wav(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->is_float);
    EXPECT_EQ(r->bits, 16);
    EXPECT_EQ(r->mono, (std::vector<float>{0.5f, -0.25f}));
}

TEST(Wav, ReaderMutationsNeverCrash) {
    std::vector<float> s(40);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i));
    // The two fixtures cover both header forms and sample kinds: the writer's extensible float
    // mono, and Python's 16-bit stereo with 20 frames.
    const auto fixtures = {write_wav_f32_mono(s, 24000).value(),
                           python_wav(2, 2, 22050, "struct.pack('<' + 'h' * 40, *range(-20, 20))")};
    for (const auto& fixture : fixtures) {
        test::reset_largest_allocation();
        auto stats = test::run_mutations(fixture, [](const Bytes& v) {
            auto r = read_wav(v);
            if (!r) {
                EXPECT_FALSE(r.error().empty());
            }
            return r.has_value();
        });
        EXPECT_GT(stats.refused, 50u);
        EXPECT_GT(stats.accepted, 50u);
        // Both fixtures are a few hundred bytes at most, so a single allocation near 1 MiB would
        // mean that a damaged length was believed before it was checked against the file.
        EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);
    }
}

}  // namespace
}  // namespace quill::ml
