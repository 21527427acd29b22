/*
 * Keeps four state words that next_u64 advances; the uniform and normal values are all made from
 * its output, so the number and order of calls decide what each caller gets.
 */
#include "ml/seeded_random.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace quill::ml {

SeededRandom::SeededRandom(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t SeededRandom::next_u64() {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

double SeededRandom::next_uniform() {
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

double SeededRandom::next_unit() {
    // (k + 1) / 2^53 for 53 random bits k.
    return static_cast<double>((next_u64() >> 11) + 1) * 0x1.0p-53;
}

double SeededRandom::next_normal() {
    // The kept sine value costs no draw, so a pair of calls uses two draws, both in the first.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // The radius takes the first draw and the angle the second; swapping them would change the
    // stream.
    const double radius = std::sqrt(-2.0 * std::log(next_unit()));
    const double angle = 2.0 * std::numbers::pi * next_unit();
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
}

void SeededRandom::fill_normal(std::span<float> out) {
    for (float& v : out) v = static_cast<float>(next_normal());
}

}  // namespace quill::ml
