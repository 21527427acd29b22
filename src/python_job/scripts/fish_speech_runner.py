"""Fish Speech S2-Pro: speech from text, in the model's own voice or in the
voice of a short sample. Writes speech.wav: 16-bit mono PCM at 44,100 Hz.
"""

import io
import re
import struct
import wave

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_request, request_number, request_text, run, stage, write_output)

MODEL_FILES = ("src/fish_speech/__init__.py", "weights/s2-pro/model.safetensors", "weights/s2-pro/config.json",
               "weights/s2-pro/tokenizer.json", "weights/codec/codec.safetensors")
OUTPUT_RATE = 44100
SAMPLE_SECONDS = 60
SPEAKER_TAG = re.compile(r"<\|speaker:\d+\|>")


def read_speech_request(path):
    request = read_request(path, 262144)
    return {
        "text": request_text(request, "text", 20000),
        "referenceText": request_text(request, "referenceText", 2000, required=False),
        "seed": request_number(request, "seed", 42, 0, 2 ** 31 - 1, integer=True),
        "temperature": float(request_number(request, "temperature", 0.7, 0.1, 1.5)),
        "topP": float(request_number(request, "topP", 0.7, 0.1, 1.0)),
    }


def read_voice_sample(data):
    """None for an empty file (the model's own voice), else the mono samples
    as floats in -1..1 and the rate: PCM of 8, 16, 24 or 32 bits, at least
    8,000 Hz and one second, cut to its first 60 seconds."""
    import numpy as np

    if not data:
        return None
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise JobError("bad-input the voice sample is not a WAV file")
    offset, fmt, samples = 12, None, None
    while offset + 8 <= len(data):
        chunk, size = data[offset:offset + 4], struct.unpack_from("<I", data, offset + 4)[0]
        body = data[offset + 8:offset + 8 + size]
        if chunk == b"fmt " and len(body) >= 16:
            fmt = struct.unpack_from("<HHIIHH", body)
        elif chunk == b"data":
            samples = body
        offset += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise JobError("bad-input the voice sample is not a WAV file")
    tag, channels, rate, _, _, bits = fmt
    if tag not in (1, 0xFFFE) or bits not in (8, 16, 24, 32) or channels < 1:
        raise JobError("bad-input the voice sample must be PCM of 8, 16, 24 or 32 bits")
    if rate < 8000:
        raise JobError("bad-input the voice sample's rate is below 8000 Hz")
    width = bits // 8
    frames = len(samples) // (width * channels)
    if frames < rate:
        raise JobError("bad-input the voice sample is shorter than a second")
    frames = min(frames, rate * SAMPLE_SECONDS)
    raw = np.frombuffer(samples[:frames * width * channels], dtype=np.uint8).reshape(-1, width)
    if bits == 8:
        values = (raw[:, 0].astype(np.float32) - 128.0) / 128.0
    else:
        padded = np.zeros((raw.shape[0], 4), dtype=np.uint8)
        padded[:, 4 - width:] = raw
        values = padded.view("<i4")[:, 0].astype(np.float64) / 2147483648.0
    return values.reshape(frames, channels).mean(axis=1).astype(np.float32), rate


def tag_sentences(text):
    """Text without speaker tags, cut at sentence ends, each sentence tagged
    as speaker 0."""
    if SPEAKER_TAG.search(text):
        return text
    sentences = [s for s in re.split(r"(?<=[.!?。！？])\s+", text) if s.strip()]
    return "".join("<|speaker:0|>" + s for s in sentences)


def encode_wav(samples):
    import numpy as np

    pcm = np.clip(np.asarray(samples, dtype=np.float32), -1.0, 1.0)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(OUTPUT_RATE)
        w.writeframes((pcm * 32767.0).round().astype("<i2").tobytes())
    return out.getvalue()


def main():
    args = parser("Speak text with Fish Speech S2-Pro.").parse_args()
    offline()
    stage(1, 5, "prepare")
    request = read_speech_request(job_file(args, "request.json"))
    with open(job_file(args, "reference.wav"), "rb") as f:
        sample = read_voice_sample(f.read())
    if sample is not None and not request["referenceText"]:
        raise JobError("bad-input a voice sample needs what is said in it (referenceText)")
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import numpy as np  # noqa: F401
    import safetensors  # noqa: F401
    import torchaudio
    import hydra  # noqa: F401
    import omegaconf  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import fish_speech

    stage(2, 5, "load")
    model = fish_speech.load(model_path(args, "weights"), device)
    stage(3, 5, "voice")
    voice = None
    if sample is not None:
        wave_in = torch.from_numpy(sample[0]).unsqueeze(0)
        voice = model.encode_voice(torchaudio.functional.resample(wave_in, sample[1], model.sample_rate),
                                   request["referenceText"])
    stage(4, 5, "speak")
    audio = model.speak(tag_sentences(request["text"]), voice=voice, seed=request["seed"],
                        temperature=request["temperature"], top_p=request["topP"])
    audio = torchaudio.functional.resample(audio.float().cpu(), model.sample_rate, OUTPUT_RATE)
    stage(5, 5, "save")
    write_output(job_file(args, "speech.wav"), encode_wav(audio.reshape(-1).numpy()))


if __name__ == "__main__":
    run(main)
