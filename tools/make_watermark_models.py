#!/usr/bin/python3
"""Builds the watermark generator and detector ONNX models.

The mark is a keyed periodic carrier: one 50 ms period (800 samples at 16 kHz) made of 320
sinusoids at multiples of 20 Hz between 1,000 Hz and 7,380 Hz with secret phases. The bins are
dealt into 32 groups of 10, and each group carries one symbol of a code word as the sign of its
sinusoids: each half of the 16-bit message (bits 0 to 7 and 8 to 15) is a word of the
Nordstrom-Robinson code, 256 words of 16 symbols any two of which differ in at least 6, so a half
is read right with two of its groups' signs wrong, and with more when the wrong ones are weak,
where one bit per group would be lost with the first wrong sign. The generator scales the carrier
by the audio's short-term level, so the mark follows the speech about 24.5 dB below it and vanishes
in silence. It lies above the band where voiced speech has most of its energy, so that it stands
out of the speech there, and it is strong enough that the AAC and MP3 encoders, which keep what
stands out, keep it. Each block of a stream is run from a point a multiple of 1,600 samples (two
periods at 16 kHz) after the stream's start, so the carrier runs on unbroken across blocks.

The detector weights the audio by its level over the power of its speech in the key's band,
measured on half-overlapping 20 ms frames and applied through each frame's own window, folds it by
the period over 2.2 s windows (the whole clip when it is shorter; near a clip's start and end the
window stays 2.2 s long, inside the clip), weights each bin by the inverse of the power of the bins
around it, and correlates it with the key at 3,200 circular lags a quarter of a sample apart, so it
needs no alignment, not even to the fraction of a sample by which a lossy encoder's priming delays
a clip. At the lag whose summed group correlations are largest, each half of the message is the
code word that best matches its groups' correlations, and each bit's score is how much better the
best word with the bit set matches than the best without it. The presence score is the two best
matches as a z-score: the correlations' size counted only as far as their signs spell code words,
which a mark's do and those of speech or noise seldom, so short clips are found at a lower score
while unmarked speech scores lower too. It
answers every 16 kHz sample, read flat from its outputs, and takes audio of whole 20 ms frames (320
samples).

Usage: make_watermark_models.py OUT_DIR          the two models
       make_watermark_models.py --fixtures DIR   stand-in models for tests
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

PERIOD = 800            # carrier period in 16 kHz samples
FIRST_BIN = 50          # 1,000 Hz
BITS = 16               # message bits
HALF = 8                # bits of each half of the message, one code word each
WORD = 16               # symbols of a code word
GROUPS = 2 * WORD       # one group of bins per symbol
BINS_PER_GROUP = 10
BINS = GROUPS * BINS_PER_GROUP
FRAME = 320             # level frames of 20 ms
LEVEL = 10 ** (-24.5 / 20)  # mark level relative to the speech level
LAG_STEPS = 4           # correlation lags per sample: a quarter of a sample apart
HOP_ROWS = 4            # detector answers for blocks of 4 periods, 200 ms
WINDOW_BLOCKS = 11      # each over a window of 11 blocks, 2.2 s
THRESHOLD = 3.5         # presence z-score at which the presence reaches one half
SLOPE = 2.0             # presence sigmoid slope per unit of z
IN_BAND_FLOOR = 1e-6    # mean square below which in-band speech no longer raises a frame's weight
NEIGHBOURS = 8          # bins on each side whose power weights a bin
SEARCH_GROUPS = 8       # groups whose lag search is made at once
KEY_SEED = 0x51A7_2E9B  # the watermark key

OPSET = 17
IR_VERSION = 8


def key():
    """Carrier phases and the group of each bin, in bin order FIRST_BIN..FIRST_BIN+BINS-1."""
    rng = np.random.default_rng(KEY_SEED)
    phases = rng.uniform(0.0, 2.0 * np.pi, BINS)
    groups = rng.permutation(np.arange(BINS) % GROUPS)
    return phases, groups


def group_bins(groups):
    """Bin offsets of each group, [GROUPS, BINS_PER_GROUP]."""
    return np.stack([np.flatnonzero(groups == g) for g in range(GROUPS)])


def carrier_groups(phases, groups):
    """One period of each group's sinusoids, [GROUPS, PERIOD], scaled so that the full carrier
    (every group with sign +1 or -1) has unit RMS."""
    t = np.arange(PERIOD)
    out = np.zeros((GROUPS, PERIOD))
    for b in range(BINS):
        k = FIRST_BIN + b
        out[groups[b]] += np.cos(2 * np.pi * k * t / PERIOD + phases[b])
    return out / np.sqrt(BINS / 2.0)


def golay_words():
    """The 4,096 words of the extended binary Golay code [24, 12, 8], [4096, 24] of 0 and 1."""
    g = sum(1 << k for k in (0, 2, 4, 5, 6, 10, 11))  # x^11 + x^10 + x^6 + x^5 + x^4 + x^2 + 1
    rows = []
    for r in range(12):
        word = [(g << r >> c) & 1 for c in range(23)]
        rows.append(word + [sum(word) % 2])
    messages = (np.arange(1 << 12)[:, None] >> np.arange(12)) & 1
    return messages @ np.array(rows) % 2


def code_words():
    """The Nordstrom-Robinson code, [256, WORD] of +1 and -1: row m is the word of the half whose
    bit i is bit i of m. From the Golay code with an octad's places put first: the words that
    begin with eight zeros or with a one in one of the first seven places and in the eighth, with
    those eight places left out."""
    golay = golay_words()
    octad = np.flatnonzero(golay[np.flatnonzero(golay.sum(1) == 8)[0]])
    rest = [c for c in range(24) if c not in octad]
    golay = golay[:, list(octad) + rest]
    head = golay[:, :8]
    keep = (head.sum(1) == 0) | ((head.sum(1) == 2) & (head[:, 7] == 1))
    words = golay[keep][:, 8:]
    assert words.shape == (1 << HALF, WORD)
    return 2 * words - 1


def const(name, array, dtype=None):
    array = np.asarray(array, dtype=dtype)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


class Graph:
    def __init__(self):
        self.nodes = []
        self.count = 0

    def op(self, op_type, inputs, **attrs):
        self.count += 1
        out = f"{op_type.lower()}_{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, array, dtype=None):
        self.count += 1
        name = f"const_{self.count}"
        self.nodes.append(const(name, array, dtype))
        return name

    def i64(self, values):
        return self.const(np.array(values, dtype=np.int64))

    def f32(self, values):
        return self.const(np.array(values, dtype=np.float32))

    def rename(self, value, name):
        self.nodes.append(helper.make_node("Identity", [value], [name]))

    def padded_length(self, n, multiple):
        """ceil(n / multiple) (as a one-element int64 tensor) and that times multiple."""
        m = self.i64([multiple])
        count = self.op("Div", [self.op("Add", [n, self.i64([multiple - 1])]), m])
        return count, self.op("Mul", [count, m])

    def pad_end(self, x, n, length):
        """Pads the 1-D x of length n with zeros to length."""
        pads = self.op("Concat", [self.i64([0]), self.op("Sub", [length, n])], axis=0)
        return self.op("Pad", [x, pads])


def save(model, path):
    onnx.checker.check_model(model)
    tmp = path + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def make_model(g, inputs, outputs, name):
    graph = helper.make_graph(g.nodes, name, inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quenlo-tools")
    model.ir_version = IR_VERSION
    return model


def audio_input():
    return helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, "N"])


def generator():
    phases, groups = key()
    carriers = carrier_groups(phases, groups).astype(np.float32)
    g = Graph()
    x = g.op("Reshape", ["audio", g.i64([-1])])
    n = g.op("Shape", [x])
    frames, length = g.padded_length(n, FRAME)
    xp = g.pad_end(x, n, length)

    # Level per 20 ms frame, lightly smoothed and edge-extended by one frame on each side, then
    # interpolated linearly between frame centres.
    rows = g.op("Reshape", [xp, g.i64([-1, FRAME])])
    power = g.op("ReduceMean", [g.op("Mul", [rows, rows])], axes=[1], keepdims=0)
    level = g.op("Sqrt", [g.op("Add", [power, g.f32([1e-12])])])
    level = g.op("Reshape", [level, g.i64([1, 1, -1])])
    level = g.op("Pad", [level, g.i64([0, 0, 1, 0, 0, 1])], mode="edge")
    level = g.op("Conv", [level, g.f32(np.array([0.25, 0.5, 0.25]).reshape(1, 1, 3))])
    level = g.op("Pad", [level, g.i64([0, 0, 1, 0, 0, 1])], mode="edge")
    u = np.arange(2 * FRAME)
    tri = (1.0 - np.abs(u - FRAME) / FRAME).reshape(1, 1, -1)
    envelope = g.op("ConvTranspose", [level, g.f32(tri)], strides=[FRAME])
    # The centre of frame f lies at 480 + 320 f in the interpolated sequence.
    envelope = g.op("Reshape", [envelope, g.i64([-1])])
    start = FRAME + FRAME // 2
    envelope = g.op("Slice", [envelope, g.i64([start]), g.op("Add", [length, g.i64([start])])])

    # The carrier with every group's sign set by its symbol of the halves' code words, repeated
    # over the audio.
    bits = g.op("Reshape", [g.op("Cast", ["message"], to=TensorProto.FLOAT), g.i64([2, HALF])])
    half = g.op("MatMul", [bits, g.f32((2.0 ** np.arange(HALF)).reshape(HALF, 1))])  # [2, 1]
    half = g.op("Reshape", [g.op("Cast", [half], to=TensorProto.INT64), g.i64([2])])
    signs = g.op("Gather", [g.f32(code_words()), half], axis=0)                   # [2, WORD]
    signs = g.op("Reshape", [signs, g.i64([1, GROUPS])])
    period = g.op("MatMul", [signs, g.const(carriers)])
    periods, _ = g.padded_length(length, PERIOD)
    tiled = g.op("Tile", [period, g.op("Concat", [g.i64([1]), periods], axis=0)])
    tiled = g.op("Slice", [g.op("Reshape", [tiled, g.i64([-1])]), g.i64([0]), length])

    mark = g.op("Mul", [g.op("Mul", [tiled, envelope]), g.f32([LEVEL])])
    mark = g.op("Slice", [mark, g.i64([0]), n])
    g.rename(g.op("Reshape", [mark, g.i64([1, 1, -1])]), "watermark")

    return make_model(
        g,
        [audio_input(), helper.make_tensor_value_info("message", TensorProto.INT64, [1, 16])],
        [helper.make_tensor_value_info("watermark", TensorProto.FLOAT, [1, 1, "N"])],
        "watermark-generator")


def detector():
    phases, groups = key()
    members = group_bins(groups)                       # [GROUPS, BINS_PER_GROUP] bin offsets
    bins = FIRST_BIN + members.reshape(-1)             # bins in group order
    ph = phases[members.reshape(-1)]
    t = np.arange(PERIOD)

    # Real and imaginary parts of the DFT at the key's bins, in group order.
    angle = 2 * np.pi * np.outer(t, bins) / PERIOD     # [PERIOD, BINS]
    dft = np.concatenate([np.cos(angle), -np.sin(angle)], axis=1).astype(np.float32)

    # Each bin is weighted by the inverse of the mean power of the NEIGHBOURS bins on either side
    # of it (fewer at the band's edges), not its own: that power is the speech's there, which
    # drowns the mark, while the bin's own power holds the mark too. Bins under a harmonic of the
    # voice so count for little and the bins between the harmonics for much. In group order,
    # power @ around gives the mean of a bin's neighbours.
    offsets = members.reshape(-1)
    distance = np.abs(offsets[:, None] - offsets[None, :])
    around = ((distance > 0) & (distance <= NEIGHBOURS)).astype(np.float64)
    around = (around / around.sum(0, keepdims=True)).astype(np.float32)  # [BINS, BINS]

    # Correlation with the key at lag l: Re sum_k V_k e^{-i phase_k} e^{i w_k l}, per group, for
    # lags a quarter of a sample apart. A clip that went through a lossy encoder comes back
    # delayed by its priming, which at 16 kHz is a fraction of a sample: on whole-sample lags the
    # key would then be met up to half a sample off, where the top bins turn against it, the bit
    # scores fall to two thirds and a side lobe with every sign reversed can outscore the peak.
    # A quarter of a sample off keeps nine tenths of the score or more. The search runs on the
    # half-sample lags, where the peak stands well clear of the side lobes, and the best of them
    # is refined to the quarter-sample lags on either side. Each group's weighted bins V_k are
    # scaled so that, with random phases, its correlation has unit variance.
    lags = np.arange(PERIOD * LAG_STEPS) / LAG_STEPS
    lag_angle = (2 * np.pi * np.outer(bins, lags) / PERIOD - ph[:, None])  # [BINS, LAGS]
    re = np.cos(lag_angle).reshape(GROUPS, BINS_PER_GROUP, -1)
    im = -np.sin(lag_angle).reshape(GROUPS, BINS_PER_GROUP, -1)
    lag = np.concatenate([re, im], axis=1).astype(np.float32)  # [GROUPS, 2 * BINS_PER_GROUP, LAGS]
    search_step = LAG_STEPS // 2
    search = np.ascontiguousarray(lag[:, :, ::search_step])  # the half-sample lags

    half_normal_mean = np.sqrt(2.0 / np.pi)
    z_offset = GROUPS * half_normal_mean
    z_scale = np.sqrt(GROUPS * (1.0 - 2.0 / np.pi))

    # The spectrum of a Hann-windowed 20 ms frame below the key's band, at 50 Hz steps: its power
    # there, taken from the frame's whole power, leaves its power over the key's bins.
    below = FIRST_BIN * FRAME // PERIOD                # 20 steps of 50 Hz, up to 1,000 Hz
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(FRAME) + 0.5) / FRAME)
    k = np.arange(below)
    scale = np.sqrt(np.where(k == 0, 1.0, 2.0) / FRAME)  # Parseval, the negative steps included
    angle_low = 2 * np.pi * np.outer(np.arange(FRAME), k) / FRAME
    low_dft = np.concatenate([np.cos(angle_low) * scale, np.sin(angle_low) * scale], axis=1)
    low_dft = (hann[:, None] * low_dft).astype(np.float32)  # [FRAME, 2 * below]
    hann_power = float(np.mean(hann ** 2))

    g = Graph()
    x = g.op("Reshape", ["audio", g.i64([-1])])
    n = g.op("Shape", [x])
    # The audio is weighted before the folding by its level over its in-band power: the
    # generator makes the mark as strong as the level, while what drowns it is the speech in the
    # key's band, so this is the weight that adds the marks of the audio's parts with the least
    # speech. Vowels, whose energy lies below the band, then count for more than hisses and
    # fricatives, whose energy lies in it; on a word of a third of a second that decides whether
    # every bit is read. Both are measured on Hann-windowed 20 ms frames every 10 ms (the first
    # starting 10 ms before the audio), and each frame's weight is laid on the audio through the
    # same window, the windows summing to one: so each sample takes the weights of the frames that
    # measured it, and a frame of quiet vowel with its loud neighbours beside it does not lend its
    # large weight to their hiss.
    # Frame j is made of the audio's halves j - 1 and j (of 10 ms each; the halves before the
    # first and after the last are silent), so every sum over a frame is that of its first half
    # under the first half of the window plus that of its second half under the second half: each
    # half of the audio is measured once under each, and no frame is copied out.
    step = FRAME // 2
    halves = g.op("Reshape", [x, g.i64([-1, step])])                    # [2F, step]
    first, second = hann[:step], hann[step:]
    squares = g.op("MatMul", [g.op("Mul", [halves, halves]),
                              g.f32(np.stack([first ** 2, second ** 2], axis=1))])  # [2F, 2]
    spectra = g.op("MatMul", [halves, g.const(np.concatenate(
        [low_dft[:step], low_dft[step:]], axis=1))])                    # [2F, 4 * below]

    def frame_sums(parts, width):
        """[2F, 2 * width], each half under each half of the window -> [2F + 1, width] frames."""
        as_first = g.op("Slice", [parts, g.i64([0]), g.i64([width]), g.i64([1])])
        as_second = g.op("Slice", [parts, g.i64([width]), g.i64([2 * width]), g.i64([1])])
        return g.op("Add", [g.op("Pad", [as_first, g.i64([1, 0, 0, 0])]),
                            g.op("Pad", [as_second, g.i64([0, 0, 1, 0])])])

    whole = g.op("Squeeze", [frame_sums(squares, 1), g.i64([1])])       # [2F + 1]
    low = frame_sums(spectra, 2 * below)
    low = g.op("ReduceSum", [g.op("Mul", [low, low]), g.i64([1])], keepdims=0)
    frame_power = g.f32([FRAME * hann_power])
    level = g.op("Sqrt", [g.op("Div", [whole, frame_power])])
    in_band = g.op("Div", [g.op("Relu", [g.op("Sub", [whole, low])]), frame_power])
    weight = g.op("Div", [level, g.op("Add", [in_band, g.f32([IN_BAND_FLOOR])])])  # [2F + 1]
    # Half j lies under the second half of frame j's window and the first half of frame j + 1's.
    weight = g.op("Unsqueeze", [weight, g.i64([1])])
    count = g.op("Slice", [g.op("Shape", [weight]), g.i64([0]), g.i64([1])])
    pair = g.op("Concat", [
        g.op("Slice", [weight, g.i64([0]), g.op("Sub", [count, g.i64([1])]), g.i64([0])]),
        g.op("Slice", [weight, g.i64([1]), count, g.i64([0])])], axis=1)  # [2F, 2]
    weight = g.op("MatMul", [pair, g.f32(np.stack([second, first]))])   # [2F, step]
    weighted = g.op("Reshape", [g.op("Mul", [halves, weight]), g.i64([-1])])

    # Blocks of HOP_ROWS periods, each folded into one period, then its spectrum at the key's bins.
    hops, length = g.padded_length(n, HOP_ROWS * PERIOD)
    blocks = g.op("Reshape", [g.pad_end(weighted, n, length), g.i64([-1, HOP_ROWS, PERIOD])])
    folded = g.op("ReduceSum", [blocks, g.i64([1])], keepdims=0)        # [E, PERIOD]
    spectra = g.op("MatMul", [folded, g.const(dft)])                   # [E, 2 * BINS]

    # Window sums over WINDOW_BLOCKS blocks centred on each block, from a running sum that starts
    # with a zero row. Near the ends the window keeps its length and lies wholly inside the audio,
    # so the first and last blocks are judged on as much audio as the others (all of it when the
    # audio is shorter than a window).
    zero_row = g.f32(np.zeros((1, 2 * BINS)))
    running = g.op("CumSum", [g.op("Concat", [zero_row, spectra], axis=0), g.i64(0)])
    count = g.op("Squeeze", [hops])
    block = g.op("Range", [g.i64(0), count, g.i64(1)])
    last_start = g.op("Sub", [count, g.i64(WINDOW_BLOCKS)])
    lo = g.op("Max", [g.op("Min", [g.op("Sub", [block, g.i64(WINDOW_BLOCKS // 2)]), last_start]),
                      g.i64(0)])
    hi = g.op("Min", [g.op("Add", [lo, g.i64(WINDOW_BLOCKS)]), count])
    window = g.op("Sub", [g.op("Gather", [running, hi], axis=0),
                          g.op("Gather", [running, lo], axis=0)])      # [E, 2 * BINS]

    # Each bin weighted by the inverse of its neighbours' power, then each group scaled to unit
    # variance of its correlation (silent bins and groups stay zero).
    real = g.op("Slice", [window, g.i64([0]), g.i64([BINS]), g.i64([1])])
    imag = g.op("Slice", [window, g.i64([BINS]), g.i64([2 * BINS]), g.i64([1])])
    power = g.op("Add", [g.op("Mul", [real, real]), g.op("Mul", [imag, imag])])
    noise = g.op("Add", [g.op("MatMul", [power, g.const(around)]), g.f32([1e-20])])
    real = g.op("Div", [real, noise])
    imag = g.op("Div", [imag, noise])
    # [E, GROUPS, 2 * BINS_PER_GROUP] -> [GROUPS, E, 2 * BINS_PER_GROUP]
    real = g.op("Reshape", [real, g.i64([-1, GROUPS, BINS_PER_GROUP])])
    imag = g.op("Reshape", [imag, g.i64([-1, GROUPS, BINS_PER_GROUP])])
    parts = g.op("Concat", [real, imag], axis=2)
    spread = g.op("ReduceSum", [g.op("Mul", [parts, parts]), g.i64([2])], keepdims=1)
    spread = g.op("Sqrt", [g.op("Add", [g.op("Mul", [spread, g.f32([0.5])]), g.f32([1e-30])])])
    unit = g.op("Transpose", [g.op("Div", [parts, spread])], perm=[1, 0, 2])
    # The groups' correlations at every searched lag, GROUPS x E x 1,600 values at once, would be
    # the largest tensor of a run by far: they are made and summed a few groups at a time.
    total = None
    for first in range(0, GROUPS, SEARCH_GROUPS):
        part = g.op("Slice", [unit, g.i64([first]), g.i64([first + SEARCH_GROUPS]), g.i64([0])])
        corr = g.op("MatMul", [part, g.const(search[first:first + SEARCH_GROUPS])])
        part = g.op("ReduceL1", [corr], axes=[0], keepdims=0)
        total = part if total is None else g.op("Add", [total, part])  # [E, LAGS / 2]
    best = g.op("ArgMax", [total], axis=1, keepdims=1)                   # [E, 1]

    # The best half-sample lag and the quarter-sample lags beside it, as columns of `lag`.
    centre = g.op("Mul", [best, g.i64(search_step)])
    near = g.op("Mod", [g.op("Add", [centre, g.i64([PERIOD * LAG_STEPS - 1, 0, 1])]),
                        g.i64(PERIOD * LAG_STEPS)])                      # [E, 3]
    near_lag = g.op("Gather", [g.const(lag), near], axis=2)              # [GROUPS, 2B, E, 3]
    unit4 = g.op("Unsqueeze", [g.op("Transpose", [unit], perm=[0, 2, 1]), g.i64([3])])
    fine = g.op("ReduceSum", [g.op("Mul", [unit4, near_lag]), g.i64([1])],
                keepdims=0)                                              # [GROUPS, E, 3]
    fine_total = g.op("ReduceL1", [fine], axes=[0], keepdims=0)          # [E, 3]
    fine_best = g.op("ArgMax", [fine_total], axis=1, keepdims=1)         # [E, 1]
    # Each group's correlation at the best lag.
    index = g.op("Expand", [g.op("Unsqueeze", [fine_best, g.i64([0])]),
                            g.i64([GROUPS, 1, 1])])                      # [GROUPS, E, 1]
    symbols = g.op("Squeeze", [g.op("GatherElements", [fine, index], axis=2), g.i64([2])])

    # Each half read against every code word: its match is the sum of its groups' correlations,
    # each with the sign of the word's symbol. Row m of the words is the word of the half whose
    # bits are those of m, so bit i splits the 256 matches as [.., 2, 2^i] with m's bit i in the
    # middle: the bit's score is the best match with the bit set less the best without it.
    halves = g.op("Reshape", [g.op("Transpose", [symbols], perm=[1, 0]),
                              g.i64([-1, 2, WORD])])                     # [E, 2, WORD]
    matches = g.op("MatMul", [halves, g.f32(code_words().T)])            # [E, 2, 256]
    # The presence score is the two halves' best matches: the summed correlations' size where
    # their signs spell code words, which a mark's do and the signs of speech or noise seldom.
    matched = g.op("ReduceSum", [g.op("ReduceMax", [matches], axes=[2], keepdims=0), g.i64([1])],
                   keepdims=0)                                           # [E]
    z = g.op("Div", [g.op("Sub", [matched, g.f32([z_offset])]), g.f32([z_scale])])  # [E]
    presence = g.op("Sigmoid", [g.op("Mul", [g.op("Sub", [z, g.f32([THRESHOLD])]),
                                            g.f32([SLOPE])])])
    scores = []
    for i in range(HALF):
        split = g.op("Reshape", [matches, g.i64([-1, 2, 1 << (HALF - 1 - i), 2, 1 << i])])
        best_of = g.op("ReduceMax", [split], axes=[2, 4], keepdims=0)   # [E, 2, 2]
        scores.append(g.op("Sub", [g.op("Slice", [best_of, g.i64([1]), g.i64([2]), g.i64([2])]),
                                   g.op("Slice", [best_of, g.i64([0]), g.i64([1]), g.i64([2])])]))
    bits = g.op("Reshape", [g.op("Concat", scores, axis=2), g.i64([-1, BITS])])  # [E, BITS]
    # Weighted by the presence.
    bits = g.op("Mul", [g.op("Transpose", [bits], perm=[1, 0]), presence])  # [BITS, E]

    # One value per 16 kHz sample: sample j takes the answer of block j / (HOP_ROWS * PERIOD).
    # Each 20 ms frame takes its block's answer, which is then broadcast over the frame's samples
    # straight into the outputs, [1, F, FRAME] and [1, BITS, F, FRAME]: read flat, these are
    # the per-sample values, and the 16 x N bit scores are written once, by several threads. (A
    # reshape to [1, BITS, N] would copy them again, and a gather by a per-sample index is far
    # slower.) So the audio must be a whole number of frames, as the detector's callers give it.
    frames = g.op("Slice", [g.op("Shape", [g.op("Reshape", [x, g.i64([-1, FRAME])])]),
                            g.i64([0]), g.i64([1])])                      # [F]
    owner = g.op("Div", [g.op("Range", [g.i64(0), g.op("Squeeze", [frames]), g.i64(1)]),
                         g.i64(HOP_ROWS * PERIOD // FRAME)])              # the block of each frame
    prob = g.op("Unsqueeze", [g.op("Gather", [presence, owner], axis=0), g.i64([1])])  # [F, 1]
    bits = g.op("Unsqueeze", [g.op("Gather", [bits, owner], axis=1), g.i64([2])])  # [BITS, F, 1]
    g.nodes.append(helper.make_node(
        "Expand", [prob, g.op("Concat", [g.i64([1]), frames, g.i64([FRAME])], axis=0)], ["prob"]))
    g.nodes.append(helper.make_node(
        "Expand", [bits, g.op("Concat", [g.i64([1, BITS]), frames, g.i64([FRAME])], axis=0)],
        ["bits"]))

    return make_model(
        g, [audio_input()],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, "F", FRAME]),
         helper.make_tensor_value_info("bits", TensorProto.FLOAT, [1, BITS, "F", FRAME])],
        "watermark-detector")


def fixture_generator(kind):
    """Stand-in generators for tests: "length" marks every sample with the run's length / 10,000;
    "position" marks sample t with (t + 1) / 10,000; "misnamed" names its output "wm"."""
    g = Graph()
    x = g.op("Reshape", ["audio", g.i64([-1])])
    n = g.op("Shape", [x])
    if kind == "length":
        value = g.op("Mul", [g.op("Cast", [n], to=TensorProto.FLOAT), g.f32([1e-4])])
        mark = g.op("Expand", [value, n])
    else:
        index = g.op("Range", [g.i64(0), g.op("Squeeze", [n]), g.i64(1)])
        mark = g.op("Mul", [g.op("Cast", [g.op("Add", [index, g.i64(1)])], to=TensorProto.FLOAT),
                            g.f32([1e-4])])
    # The message takes part so that the graph keeps both inputs.
    mark = g.op("Add", [mark, g.op("Mul", [g.op("ReduceSum", [g.op("Cast", ["message"],
                                                                   to=TensorProto.FLOAT)],
                                                  keepdims=0), g.f32([0.0])])])
    out = "wm" if kind == "misnamed" else "watermark"
    g.rename(g.op("Reshape", [mark, g.i64([1, 1, -1])]), out)
    return make_model(
        g,
        [audio_input(), helper.make_tensor_value_info("message", TensorProto.INT64, [1, 16])],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, 1, "N"])],
        f"fixture-{kind}")


def fixture_short_bits_detector():
    """A detector whose "bits" holds only N values."""
    g = Graph()
    g.rename(g.op("Mul", ["audio", g.f32([0.0])]), "prob")
    g.rename(g.op("Identity", ["audio"]), "bits")
    return make_model(
        g, [audio_input()],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 1, "N"]),
         helper.make_tensor_value_info("bits", TensorProto.FLOAT, [1, 1, "N"])],
        "fixture-short-bits")


def fixture_framed_detector():
    """A detector that needs the right alignment: a 320-sample frame shows the mark when its first
    sample is above 0.75, and then reads bit i as the sign of its sample 18 (i + 1). The audio
    must be a whole number of frames long."""
    g = Graph()
    frames = g.op("Reshape", ["audio", g.i64([-1, FRAME])])                  # [F, FRAME]
    first = g.op("Slice", [frames, g.i64([0]), g.i64([1]), g.i64([1])])      # [F, 1]
    presence = g.op("Cast", [g.op("Greater", [first, g.f32([0.75])])], to=TensorProto.FLOAT)
    places = g.i64([18 * (i + 1) for i in range(BITS)])
    bits = g.op("Mul", [g.op("Gather", [frames, places], axis=1), presence])  # [F, BITS]
    count = g.op("Slice", [g.op("Shape", [frames]), g.i64([0]), g.i64([1])])
    prob = g.op("Expand", [presence, g.op("Concat", [count, g.i64([FRAME])], axis=0)])
    g.nodes.append(helper.make_node("Reshape", [prob, g.i64([1, -1])], ["prob"]))
    bits = g.op("Unsqueeze", [g.op("Transpose", [bits], perm=[1, 0]), g.i64([2])])
    bits = g.op("Expand", [bits, g.op("Concat", [g.i64([BITS]), count, g.i64([FRAME])],
                                      axis=0)])
    g.nodes.append(helper.make_node("Reshape", [bits, g.i64([1, BITS, -1])], ["bits"]))
    return make_model(
        g, [audio_input()],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info("bits", TensorProto.FLOAT, [1, BITS, "N"])],
        "fixture-framed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("--fixtures")
    args = parser.parse_args()
    if not args.out_dir and not args.fixtures:
        parser.error("give OUT_DIR or --fixtures DIR")
    if args.out_dir:
        os.makedirs(args.out_dir, exist_ok=True)
        save(generator(), os.path.join(args.out_dir, "audioseal-16bit-generator.onnx"))
        save(detector(), os.path.join(args.out_dir, "audioseal-16bit-detector.onnx"))
    if args.fixtures:
        os.makedirs(args.fixtures, exist_ok=True)
        for kind in ("length", "position", "misnamed"):
            save(fixture_generator(kind), os.path.join(args.fixtures, f"{kind}-generator.onnx"))
        save(fixture_short_bits_detector(), os.path.join(args.fixtures, "short-bits-detector.onnx"))
        save(fixture_framed_detector(), os.path.join(args.fixtures, "framed-detector.onnx"))


if __name__ == "__main__":
    main()
