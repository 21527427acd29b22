// The two samplers and the seeded noise against goldens written by
// scheduler_reference.py (PyTorch float32 tables, a second implementation
// of the generator).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "local_image/scheduler.hpp"
#include "ml/seeded_random.hpp"

namespace {

namespace image = quill::local_image;
namespace ml = quill::ml;
using nlohmann::json;

// The golden file is parsed inside a function-local static, so it is read once, on the first call,
// and every later caller shares the same tree. If the file can't be read, json::parse throws and
// the test that asked first fails; the static then stays uninitialised and the next caller tries
// again.
const json& goldens() {
    static const json g = [] {
        std::ifstream in(std::string(QUILL_IMAGE_TEST_DIR) + "/goldens/scheduler.json");
        return json::parse(in);
    }();
    return g;
}

std::vector<float> floats(const json& j) { return j.get<std::vector<float>>(); }

// The references compute in float32; ours in double.
void expect_close(double ours, double theirs, const std::string& what) {
    // The tolerance is absolute up to magnitude 1 and relative above it: a golden of 0.5 allows
    // 2e-5, one of 100 allows 2e-3. A fixed bound would be too tight for large sigmas, where
    // float32 itself rounds more coarsely.
    EXPECT_NEAR(ours, theirs, 2e-5 * std::max(1.0, std::abs(theirs))) << what;
}

image::Scheduler made(image::SchedulerKind kind, unsigned steps) {
    auto s = image::make_scheduler(kind, steps);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
}

TEST(Scheduler, DdimTablesMatchTheReference) {
    for (unsigned steps : {1u, 2u, 16u, 25u, 32u, 50u}) {
        const json& g = goldens()["ddim"][std::to_string(steps)];
        const auto s = made(image::SchedulerKind::ddim, steps);
        // A wrong length must stop the test here, because the loop indexes the table up to steps -
        // 1.
        ASSERT_EQ(s.timesteps.size(), steps);
        for (unsigned i = 0; i < steps; ++i) {
            EXPECT_EQ(s.timesteps[i], g["timesteps"][i].get<double>()) << steps << " " << i;
            // Our alpha table is indexed by training timestep, while the golden holds one alpha
            // per sampling step. The timestep of step i is therefore the index on our side and i
            // itself on the other.
            expect_close(s.alphas_cumprod[static_cast<std::size_t>(s.timesteps[i])],
                         g["alphas_cumprod"][i].get<double>(), "alpha " + std::to_string(i));
            EXPECT_EQ(image::input_scale(s, i), 1.0);
        }
        EXPECT_EQ(s.init_noise_sigma, 1.0);
    }
}

TEST(Scheduler, EulerAncestralTablesMatchTheReference) {
    for (unsigned steps : {1u, 2u, 16u, 25u, 32u, 50u}) {
        const json& g = goldens()["euler"][std::to_string(steps)];
        const auto s = made(image::SchedulerKind::euler_ancestral, steps);
        ASSERT_EQ(s.timesteps.size(), steps);
        // There is one sigma more than there are steps, because step i moves from sigmas[i] to
        // sigmas[i + 1] and the last step needs a target too.
        ASSERT_EQ(s.sigmas.size(), steps + 1);
        for (unsigned i = 0; i < steps; ++i) {
            EXPECT_EQ(s.timesteps[i], g["timesteps"][i].get<double>()) << steps << " " << i;
            expect_close(s.sigmas[i], g["sigmas"][i].get<double>(), "sigma " + std::to_string(i));
            expect_close(image::input_scale(s, i), g["input_scales"][i].get<double>(), "scale");
        }
        EXPECT_EQ(s.sigmas.back(), 0.0);
        expect_close(s.init_noise_sigma, g["init_noise_sigma"].get<double>(), "init sigma");
    }
}

// One step on fixed values; the Euler ancestral step's fresh noise comes
// from the generator, so the reference's noise is what it would have drawn.
TEST(Scheduler, StepsMatchTheReference) {
    const json& g = goldens();
    const auto sample = floats(g["sample"]);
    const auto eps = floats(g["eps"]);
    for (unsigned steps : {1u, 2u, 16u, 25u, 32u, 50u}) {
        // items() hands over the step index as text, which std::stoul turns back into the number
        // that scheduler_step takes.
        for (const auto& [index, expected] : g["ddim"][std::to_string(steps)]["steps"].items()) {
            const auto s = made(image::SchedulerKind::ddim, steps);
            // The step overwrites the latents in place, so each case starts from its own copy of
            // the sample.
            auto latents = sample;
            // The DDIM result is compared with no noise taken out, so the generator passed here
            // must have no effect on it.
            ml::SeededRandom unused(0);
            image::scheduler_step(s, std::stoul(index), eps, latents, unused);
            for (std::size_t i = 0; i < latents.size(); ++i)
                expect_close(latents[i], expected[i].get<double>(), "ddim " + std::to_string(steps) + "/" + index);
        }
        for (const auto& [index, expected] : g["euler"][std::to_string(steps)]["steps"].items()) {
            const auto s = made(image::SchedulerKind::euler_ancestral, steps);
            auto latents = sample;
            // What the step draws, to take it out again.
            ml::SeededRandom noise(5), replay(5);
            image::scheduler_step(s, std::stoul(index), eps, latents, noise);
            const double sigma = s.sigmas[std::stoul(index)], to = s.sigmas[std::stoul(index) + 1];
            // This is the share of fresh noise in an ancestral step. From sigma 2 to sigma 1 it is
            // sqrt(1 * 3 / 4), about 0.866; when the target is 0 it is 0.
            const double up = std::sqrt(to * to * (sigma * sigma - to * to) / (sigma * sigma));
            const auto ref_noise = floats(g["noise"]);
            for (std::size_t i = 0; i < latents.size(); ++i) {
                // Swaps our noise for the reference's, leaving the deterministic part to compare.
                // It relies on the step drawing one normal per element in index order, as replay
                // does from the same seed.
                const double ours = latents[i] - replay.next_normal() * up + ref_noise[i] * up;
                expect_close(ours, expected[i].get<double>(), "euler " + std::to_string(steps) + "/" + index);
            }
        }
    }
}

TEST(Scheduler, StepCountsOutsideTheTrainingRangeAreRefused) {
    // Both ends of the range are pinned: 0 and 1001 fail, while 1000 is still accepted.
    EXPECT_FALSE(image::make_scheduler(image::SchedulerKind::ddim, 0));
    EXPECT_FALSE(image::make_scheduler(image::SchedulerKind::euler_ancestral, 1001));
    EXPECT_TRUE(image::make_scheduler(image::SchedulerKind::euler_ancestral, 1000));
}

// The last Euler ancestral step lands on sigma 0: no noise is added, and
// the result is the predicted clean sample x - sigma * eps.
TEST(Scheduler, TheLastAncestralStepAddsNoNoise) {
    const auto s = made(image::SchedulerKind::euler_ancestral, 2);
    std::vector<float> latents = {1.0f, -2.0f}, eps = {0.5f, 0.25f};
    ml::SeededRandom a(1), b(99);
    auto other = latents;
    // With two steps, index 1 is the last one, from sigmas[1] to 0. Two different seeds must then
    // give bit-identical latents.
    image::scheduler_step(s, 1, eps, latents, a);
    image::scheduler_step(s, 1, eps, other, b);
    EXPECT_EQ(latents, other);
    EXPECT_NEAR(latents[0], 1.0 - s.sigmas[1] * 0.5, 1e-5);
}

TEST(SeededRandom, MatchesTheSecondImplementation) {
    for (const auto& [seed, g] : goldens()["noise_generator"].items()) {
        ml::SeededRandom bits(std::stoull(seed));
        // The 64-bit outputs are stored as strings and read at full width, since a double holds
        // integers exactly only up to 53 bits.
        for (const auto& v : g["u64"]) EXPECT_EQ(bits.next_u64(), std::stoull(v.get<std::string>())) << seed;
        // The integer draws have already advanced the first generator, so the normals need a new
        // one from the same seed.
        ml::SeededRandom normals(std::stoull(seed));
        for (const auto& v : g["normal"]) EXPECT_NEAR(normals.next_normal(), v.get<double>(), 1e-12) << seed;
    }
}

TEST(SeededRandom, SameSeedSameNoiseAndStandardNormalMoments) {
    std::vector<float> a(1 << 16), b(a.size()), c(a.size());
    ml::SeededRandom(7).fill_normal(a);
    ml::SeededRandom(7).fill_normal(b);
    ml::SeededRandom(8).fill_normal(c);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    double sum = 0, squares = 0;
    for (float v : a) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        // The cast makes the product a double, so the squares are not rounded to float before they
        // are summed.
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(a.size());
    // Standard errors are 1/256 for the mean and about 1/181 for the
    // variance at this count; five of them leave no room for a wrong law.
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(squares / n - (sum / n) * (sum / n), 1.0, 0.03);
}

}  // namespace
