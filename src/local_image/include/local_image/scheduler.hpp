// The two samplers of the picture families, on scaled-linear betas from
// 0.00085 to 0.012 over 1,000 training steps, epsilon prediction:
//   DDIM: "leading" spacing (step ratio 1000 / steps, steps offset 1), the
//     first step's cumulative alpha for the step past the end (alpha is not
//     set to one there), eta 0, no clipping;
//   Euler ancestral: "trailing" spacing, sigmas interpolated linearly at
//     those timesteps with a final 0, ancestral noise, initial sigma the
//     largest sigma, model input divided by sqrt(sigma^2 + 1).
//
// Thread-safe once made: a Scheduler is read only; its step writes the
// caller's latents.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "local_image/image_family.hpp"
#include "ml/seeded_random.hpp"

namespace quill::local_image {

inline constexpr int k_train_steps = 1000;

struct Scheduler {
    SchedulerKind kind = SchedulerKind::ddim;
    std::vector<double> alphas_cumprod;  // k_train_steps values
    std::vector<double> timesteps;       // in the order they run
    std::vector<double> sigmas;          // Euler ancestral: one per timestep, then 0
    int step_ratio = 0;                  // DDIM
    double init_noise_sigma = 1.0;
};

// The cumulative products of 1 - beta over the training steps.
std::vector<double> scaled_linear_alphas_cumprod();

// The scheduler of `kind` for 1 to 1,000 steps (else an error).
Result<Scheduler> make_scheduler(SchedulerKind kind, unsigned steps);

// The factor the model input of step `index` is multiplied by.
double input_scale(const Scheduler& scheduler, std::size_t index);

// One step back from `index`: the latents become the next sample given the
// noise prediction `eps`. The Euler ancestral step draws its fresh noise
// from `noise`; DDIM draws none.
void scheduler_step(const Scheduler& scheduler, std::size_t index, std::span<const float> eps,
                    std::span<float> latents, ml::SeededRandom& noise);

}  // namespace quill::local_image
