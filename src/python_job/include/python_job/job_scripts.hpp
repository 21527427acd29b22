// The Python texts written into every job folder: the shared job module, the
// cut-out module and the fourteen runner scripts. Built in from the .py
// files in src/python_job/scripts.
#pragma once

#include <string_view>

namespace quill::python_job {

inline constexpr std::string_view k_job_module_file = "quillmark_job.py";
inline constexpr std::string_view k_cutout_module_file = "quillmark_cutout.py";

extern const std::string_view k_job_module;
extern const std::string_view k_cutout_module;

extern const std::string_view k_unirig_runner;
extern const std::string_view k_triposplat_runner;
extern const std::string_view k_anigen_runner;
extern const std::string_view k_hi3d_runner;
extern const std::string_view k_hunyuan3d_runner;
extern const std::string_view k_hy_nomas_runner;
extern const std::string_view k_matrix_game_runner;
extern const std::string_view k_wevisone_runner;
extern const std::string_view k_unimate_runner;
extern const std::string_view k_fish_speech_runner;
extern const std::string_view k_aitoolkit_runner;
extern const std::string_view k_triposg_runner;
extern const std::string_view k_uniforge3d_runner;
extern const std::string_view k_infinisplat_runner;

}  // namespace quill::python_job
