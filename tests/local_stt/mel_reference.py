#!/usr/bin/env python3
"""The Whisper front end in numpy, as the reference the tests hold
whisper.cpp's log-mel and our filter tables against.

  mel_reference.py filters <bins>              -> bins x 201 float32 (LE) on stdout
  mel_reference.py logmel <bins> <in> <out>    -> the log-mel of 480,000 float32
                                                  samples, bins x 3000 float32

Filters: triangles on the Slaney mel scale between 0 Hz and 8 kHz over the
201 bins of a 400-point FFT at 16 kHz, each scaled to unit area. Log-mel:
reflect-padded frames of 400 samples every 160, periodic Hann window, power
spectrum, mel, log10 (floor 1e-10), clamped to the maximum minus 8, then
(x + 4) / 4; the last frame is dropped.
"""
import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-30) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(bins):
    fft_freqs = np.fft.rfftfreq(N_FFT, 1.0 / SAMPLE_RATE)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), bins + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:] - mel_pts[:-2]))[:, None]
    return weights.astype(np.float32)


def log_mel(samples, bins):
    x = np.pad(samples.astype(np.float64), N_FFT // 2, mode="reflect")
    n_frames = 1 + (len(x) - N_FFT) // HOP
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    spec = np.fft.rfft(x[idx] * window, axis=1)
    power = (np.abs(spec) ** 2)[:-1].T  # 201 x frames, last frame dropped
    mel = mel_filters(bins).astype(np.float64) @ power
    logm = np.log10(np.maximum(mel, 1e-10))
    logm = np.maximum(logm, logm.max() - 8.0)
    return ((logm + 4.0) / 4.0).astype(np.float32)


def main(argv):
    if len(argv) >= 2 and argv[0] == "filters":
        sys.stdout.buffer.write(mel_filters(int(argv[1])).astype("<f4").tobytes())
        return 0
    if len(argv) == 4 and argv[0] == "logmel":
        samples = np.fromfile(argv[2], dtype="<f4")
        log_mel(samples, int(argv[1])).astype("<f4").tofile(argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
