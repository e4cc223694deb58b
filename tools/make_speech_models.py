#!/usr/bin/python3
"""Writes the stand-in speech models: a talker model and a 12.5 Hz tokenizer model, small GGUF
files holding the metadata our speech library reads and a few tensors.

    make_speech_models.py OUTDIR [--talker-only] [--kind KIND] [--talker-file NAME]
"""
import argparse
import math
import os
import struct

LANGUAGES = ["english", "spanish", "german", "french", "portuguese", "italian", "japanese",
             "russian"]
ALIGNMENT = 32

# GGUF metadata value types.
U32, I32, F32, BOOL, STRING, ARRAY = 4, 5, 6, 7, 8, 9
# Tensor types.
T_F32 = 0


def gguf_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def gguf_value(kind, value):
    if kind == U32:
        return struct.pack("<I", value)
    if kind == I32:
        return struct.pack("<i", value)
    if kind == F32:
        return struct.pack("<f", value)
    if kind == BOOL:
        return struct.pack("<B", 1 if value else 0)
    if kind == STRING:
        return gguf_string(value)
    if kind == ARRAY:
        element_kind, values = value
        return struct.pack("<IQ", element_kind, len(values)) + b"".join(
            gguf_value(element_kind, v) for v in values)
    raise ValueError(kind)


def write_gguf(path, metadata, tensors):
    """metadata: list of (key, kind, value); tensors: list of (name, dims, float values)."""
    out = bytearray(b"GGUF")
    out += struct.pack("<IQQ", 3, len(tensors), len(metadata))
    for key, kind, value in metadata:
        out += gguf_string(key) + struct.pack("<I", kind) + gguf_value(kind, value)
    offset = 0
    blobs = []
    for name, dims, values in tensors:
        out += gguf_string(name) + struct.pack("<I", len(dims))
        out += b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", T_F32, offset)
        blob = struct.pack("<%df" % len(values), *values)
        blob += b"\0" * (-len(blob) % ALIGNMENT)
        blobs.append(blob)
        offset += len(blob)
    out += b"\0" * (-len(out) % ALIGNMENT)
    for blob in blobs:
        out += blob
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, path)


def talker(path, kind):
    name = os.path.basename(path).removesuffix(".gguf")
    # A small deterministic token table, so the file has the shape of a model.
    table = [math.sin(0.37 * i) * 0.02 for i in range(16 * 8)]
    write_gguf(path, [
        ("general.architecture", STRING, "qwen-talker"),
        ("general.name", STRING, name),
        ("general.alignment", U32, ALIGNMENT),
        ("qwen-talker.model_type", STRING, kind),
        ("qwen-talker.languages", ARRAY, (STRING, LANGUAGES)),
        ("qwen-talker.speaker_embedding_length", U32, 40),
        ("qwen-talker.frame_rate", F32, 12.5),
    ], [("talker.token_embd.weight", [8, 16], table)])


def tokenizer(path):
    # 13 code bands, spaced evenly in log frequency from 100 Hz to 8 kHz.
    edges = [100.0 * (80.0 ** (i / 13)) for i in range(14)]
    write_gguf(path, [
        ("general.architecture", STRING, "qwen-tokenizer"),
        ("general.name", STRING, "qwen-tokenizer-12hz"),
        ("general.alignment", U32, ALIGNMENT),
        ("qwen-tokenizer.sample_rate", U32, 24000),
        ("qwen-tokenizer.frame_rate", F32, 12.5),
        ("qwen-tokenizer.samples_per_frame", U32, 1920),
        ("qwen-tokenizer.num_codebooks", U32, 16),
        ("qwen-tokenizer.codebook_size", U32, 2048),
    ], [("codec.band_edges", [14], edges)])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--kind", default="base")
    p.add_argument("--talker-file", default="qwen-talker-0.6b-base-Q8_0.gguf")
    p.add_argument("--talker-only", action="store_true")
    a = p.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    talker(os.path.join(a.outdir, a.talker_file), a.kind)
    if not a.talker_only:
        tokenizer(os.path.join(a.outdir, "qwen-tokenizer-12hz-F32.gguf"))


if __name__ == "__main__":
    main()
