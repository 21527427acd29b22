// The lines every benchmark prints for scripts/bench_summary.py to read:
//
//   <figure> ratio: R (above 1: ours is faster; ours V unit, baseline B unit)
//   <figure> ratio: R (ours / baseline memory; ours V unit, baseline B unit)
//   baseline command: <the program and arguments the baseline ran with>
//
// Speed ratios all read one way: time figures are turned so that above 1
// means ours is faster. The header of each results file (the commit, the
// build, the machine's load) is written around this output by
// scripts/bench_record.py, not here.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quill::bench {

// A value with about four significant digits and no exponent.
inline std::string figure_text(double v) {
    const double a = std::fabs(v);
    const int decimals = a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : a >= 1 ? 3 : 4;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline void print_ratio_line(std::string_view figure, double ratio, std::string_view direction, double ours,
                             double baseline, std::string_view unit) {
    const std::string r = ours > 0 && baseline > 0 ? figure_text(ratio) : "n/a";
    std::printf("%.*s ratio: %s (%.*s; ours %s %.*s, baseline %s %.*s)\n", static_cast<int>(figure.size()),
                figure.data(), r.c_str(), static_cast<int>(direction.size()), direction.data(),
                figure_text(ours).c_str(), static_cast<int>(unit.size()), unit.data(), figure_text(baseline).c_str(),
                static_cast<int>(unit.size()), unit.data());
    std::fflush(stdout);
}

// A rate (tokens/s, MB/s, calls/s): more is faster.
inline void print_rate_ratio(std::string_view figure, double ours, double baseline, std::string_view unit) {
    print_ratio_line(figure, baseline > 0 ? ours / baseline : 0, "above 1: ours is faster", ours, baseline, unit);
}

// A time (ms, s, us per call): less is faster.
inline void print_time_ratio(std::string_view figure, double ours, double baseline, std::string_view unit) {
    print_ratio_line(figure, ours > 0 ? baseline / ours : 0, "above 1: ours is faster", ours, baseline, unit);
}

// Anything else, ours over the baseline's (`quantity`: "memory", ...).
inline void print_share_ratio(std::string_view figure, double ours, double baseline, std::string_view unit,
                              std::string_view quantity) {
    const std::string direction = "ours / baseline " + std::string(quantity);
    print_ratio_line(figure, baseline > 0 ? ours / baseline : 0, direction, ours, baseline, unit);
}

// An argument as a shell would need it.
inline std::string shell_word(std::string_view a) {
    if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%") ==
                          std::string_view::npos)
        return std::string(a);
    std::string out = "'";
    for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void print_baseline_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + shell_word(a);
    std::printf("baseline command: %s\n", line.c_str());
    std::fflush(stdout);
}

// Once per distinct command: a benchmark that runs its baseline in rounds
// names it once.
inline void print_baseline_command_once(const std::vector<std::string>& argv) {
    static std::vector<std::vector<std::string>> seen;
    for (const auto& s : seen)
        if (s == argv) return;
    seen.push_back(argv);
    print_baseline_command(argv);
}

}  // namespace quill::bench
