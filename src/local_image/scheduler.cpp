/*
 * Computes the timesteps and noise levels of a denoising run and applies the update for one step.
 * make_scheduler validates the step count and fills a Scheduler for DDIM or Euler ancestral
 * sampling. At each index a caller scales the latents with input_scale for the network's input,
 * then passes the noise prediction and the unscaled latents to scheduler_step, which updates them
 * in place. Indices must go up from 0, because each step starts at the noise level the previous
 * one reached.
 */
#include "local_image/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace quill::local_image {
namespace {

constexpr double k_beta_start = 0.00085;
constexpr double k_beta_end = 0.012;
constexpr int k_steps_offset = 1;

double round_half_even(double x) {
    const double down = std::floor(x);
    const double rest = x - down;
    // std::round moves halves away from zero, so exact halves are handled apart: 812.5 goes to 812
    // and 813.5 to 814.
    if (rest != 0.5) return std::round(x);
    return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

// Linear interpolation of `table` (indexed 0..n-1) at `x`.
double interpolate(const std::vector<double>& table, double x) {
    if (x <= 0) return table.front();
    const double last = static_cast<double>(table.size() - 1);
    if (x >= last) return table.back();
    const auto i = static_cast<std::size_t>(std::floor(x));
    const double f = x - static_cast<double>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

Scheduler make_ddim(unsigned steps) {
    Scheduler s;
    s.kind = SchedulerKind::ddim;
    s.alphas_cumprod = scaled_linear_alphas_cumprod();
    // Integer division gives evenly spaced steps: 20 steps have a ratio of 50 and run 951, 901,
    // down to 1.
    s.step_ratio = k_train_steps / static_cast<int>(steps);
    for (int i = static_cast<int>(steps) - 1; i >= 0; --i) s.timesteps.push_back(i * s.step_ratio + k_steps_offset);
    return s;
}

Scheduler make_euler_ancestral(unsigned steps) {
    Scheduler s;
    s.kind = SchedulerKind::euler_ancestral;
    s.alphas_cumprod = scaled_linear_alphas_cumprod();
    std::vector<double> all_sigmas;
    all_sigmas.reserve(s.alphas_cumprod.size());
    for (double a : s.alphas_cumprod) all_sigmas.push_back(std::sqrt((1.0 - a) / a));
    // Trailing: from the last training step down by 1000 / steps, rounded
    // half to even as the published formula's numpy rounding does (at 16
    // steps 812.5 becomes 812, not 813).
    const double ratio = static_cast<double>(k_train_steps) / steps;
    for (unsigned i = 0; i < steps; ++i) {
        // Training steps count from 0, hence the minus one: 4 steps give 999, 749, 499 and 249.
        const double t = round_half_even(k_train_steps - i * ratio) - 1.0;
        s.timesteps.push_back(t);
        s.sigmas.push_back(interpolate(all_sigmas, t));
    }
    // The extra zero gives the last step a target, so sigmas is one longer than timesteps and
    // index + 1 stays valid.
    s.sigmas.push_back(0.0);
    s.init_noise_sigma = *std::max_element(s.sigmas.begin(), s.sigmas.end());
    return s;
}

}  // namespace

std::vector<double> scaled_linear_alphas_cumprod() {
    std::vector<double> out(k_train_steps);
    const double a = std::sqrt(k_beta_start);
    const double b = std::sqrt(k_beta_end);
    double product = 1.0;
    for (int i = 0; i < k_train_steps; ++i) {
        // The square root of beta is what grows linearly, so it is squared below; the first entry
        // is 1 - 0.00085 = 0.99915.
        const double root = a + (b - a) * i / (k_train_steps - 1);
        product *= 1.0 - root * root;
        out[i] = product;
    }
    return out;
}

Result<Scheduler> make_scheduler(SchedulerKind kind, unsigned steps) {
    if (steps == 0 || steps > static_cast<unsigned>(k_train_steps))
        return fail("the number of steps must lie in 1 to 1000, not " + std::to_string(steps));
    return kind == SchedulerKind::ddim ? make_ddim(steps) : make_euler_ancestral(steps);
}

double input_scale(const Scheduler& scheduler, std::size_t index) {
    if (scheduler.kind == SchedulerKind::ddim) return 1.0;
    const double sigma = scheduler.sigmas[index];
    return 1.0 / std::sqrt(sigma * sigma + 1.0);
}

void scheduler_step(const Scheduler& s, std::size_t index, std::span<const float> eps, std::span<float> latents,
                    ml::SeededRandom& noise) {
    const std::size_t n = std::min(eps.size(), latents.size());
    if (s.kind == SchedulerKind::ddim) {
        const int t = static_cast<int>(s.timesteps[index]);
        const int prev = t - s.step_ratio;
        const double a_t = s.alphas_cumprod[static_cast<std::size_t>(t)];
        // The last step lands before the table: with 20 steps, 1 - 50 = -49, so the first entry
        // stands in as the target level.
        const double a_prev = prev >= 0 ? s.alphas_cumprod[static_cast<std::size_t>(prev)] : s.alphas_cumprod[0];
        const double root_beta = std::sqrt(1.0 - a_t);
        const double root_a = std::sqrt(a_t);
        const double root_a_prev = std::sqrt(a_prev);
        const double root_beta_prev = std::sqrt(1.0 - a_prev);
        for (std::size_t i = 0; i < n; ++i) {
            const double x0 = (latents[i] - root_beta * eps[i]) / root_a;
            latents[i] = static_cast<float>(root_a_prev * x0 + root_beta_prev * eps[i]);
        }
        return;
    }
    const double sigma = s.sigmas[index];
    const double sigma_to = s.sigmas[index + 1];
    // Splits the target level into fresh noise and a deterministic part whose squares add up to
    // sigma_to squared. From sigma 2 to 1, sigma_up is about 0.866, sigma_down 0.5 and dt -1.5. On
    // the last step sigma_to is 0, so both are 0 and no noise is added.
    const double sigma_up = std::sqrt(sigma_to * sigma_to * (sigma * sigma - sigma_to * sigma_to) / (sigma * sigma));
    const double sigma_down = std::sqrt(sigma_to * sigma_to - sigma_up * sigma_up);
    const double dt = sigma_down - sigma;
    for (std::size_t i = 0; i < n; ++i) {
        // The derivative (x - x0) / sigma is the noise prediction itself.
        latents[i] = static_cast<float>(latents[i] + eps[i] * dt);
    }
    // One normal is drawn per element, in order, even when sigma_up is 0, so the position in the
    // random stream depends only on steps and size.
    for (std::size_t i = 0; i < n; ++i) latents[i] = static_cast<float>(latents[i] + noise.next_normal() * sigma_up);
}

}  // namespace quill::local_image
