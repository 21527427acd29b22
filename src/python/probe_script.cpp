/*
 * Holds the Python program that probe_interpreter passes to each interpreter with -c, and the
 * package names it passes as arguments. The script gathers everything into one record and prints
 * it as one JSON line behind a marker, which parse_probe_output looks for.
 */
#include "python/probe_script.hpp"

namespace quill::python {

// The keys must stay in step with what ProbeRecord decodes. A package without metadata is recorded
// as null, and torch is imported only when its version was found, as that import is slow. An
// exception there becomes torchError, cut to 300 characters, and the rest of the record survives.
// The print comes last: if the import brings the whole process down, no marker line appears and
// the probe reports no working Python 3. json.dumps escapes newlines, so the record stays on one
// line.
const std::string_view k_probe_script = R"PY(import json, platform, sys
record = {
    "python": ".".join(str(n) for n in tuple(sys.version_info)[:3]),
    "prefix": sys.prefix,
    "venv": sys.prefix != getattr(sys, "base_prefix", sys.prefix),
    "machine": platform.machine(),
    "packages": {},
}
try:
    from importlib import metadata
except Exception:
    metadata = None
for name in sys.argv[1:]:
    version = None
    if metadata is not None:
        try:
            version = metadata.version(name)
        except Exception:
            version = None
    record["packages"][name] = version
if record["packages"].get("torch"):
    try:
        import torch
        cuda = bool(torch.cuda.is_available())
        info = {
            "cuda": cuda,
            "cudaVersion": getattr(torch.version, "cuda", None),
            "hipVersion": getattr(torch.version, "hip", None),
            "devices": [],
        }
        if cuda:
            for index in range(torch.cuda.device_count()):
                props = torch.cuda.get_device_properties(index)
                info["devices"].append({"name": str(props.name), "memoryBytes": int(props.total_memory)})
        mps = getattr(getattr(torch, "backends", None), "mps", None)
        info["mps"] = bool(mps is not None and mps.is_available())
        record["torch"] = info
    except Exception as error:
        record["torchError"] = (type(error).__name__ + ": " + str(error))[:300]
print("QUILLMARK_PROBE " + json.dumps(record))
)PY";

// Each name is looked up as a distribution name, which can differ from the import name: "pillow"
// is imported as PIL. The size is fixed: an initialiser too many does not compile, and one too few
// leaves an empty name that would be passed on as well.
const std::array<std::string_view, 98> k_probe_packages = {
    "torch", "torchvision", "torchaudio", "transformers", "accelerate", "diffusers", "peft", "safetensors",
    "huggingface-hub", "numpy", "xformers", "mlx", "mlx-lm", "tirn", "fastapi", "uvicorn", "torch-scatter",
    "torch-cluster", "lightning", "addict", "timm", "einops", "python-box", "trimesh", "scipy",
    "fast-simplification", "flash-attn", "spconv-cu118", "spconv-cu120", "spconv-cu121", "spconv-cu124",
    "spconv-cu126", "pillow", "tqdm", "pyyaml", "easydict", "opencv-python", "opencv-python-headless", "xatlas",
    "pyvista", "pymeshfix", "igraph", "pygltflib", "plyfile", "scikit-learn", "geffnet", "utils3d", "pytorch3d",
    "nvdiffrast", "triton", "triton-windows", "pyfqmr", "omegaconf", "scikit-image", "pymeshlab", "realesrgan",
    "basicsr", "custom-rasterizer", "hydra-core", "loguru", "imageio", "imageio-ffmpeg", "ninja", "ftfy", "regex",
    "rich", "tyro", "torchdiffeq", "torch-geometric", "matplotlib", "bpy", "motion", "setuptools", "click",
    "tokenizers", "descript-audio-codec", "descript-audiotools", "optimum-quanto", "bitsandbytes", "lycoris-lora",
    "oyaml", "toml", "python-dotenv", "flatten-json", "kornia", "albumentations", "open-clip-torch", "prodigyopt",
    "torchao", "sentencepiece", "jaxtyping", "typeguard", "diso", "cumesh", "flex-gemm", "o-voxel",
    "depth-anything-3", "evo",
};

}  // namespace quill::python
