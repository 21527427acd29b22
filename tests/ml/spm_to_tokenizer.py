"""Turns a SentencePiece Unigram model file into a tokenizer.json: its
pieces and scores, its precompiled character map as a Precompiled
normalizer, and the white-space rules SentencePiece applies after it
(leading and trailing blanks dropped, runs of blanks made one, "▁" for
each blank and in front). Reads the model's protocol-buffer fields
directly:  spm_to_tokenizer.py MODEL OUT.json"""
import base64
import json
import struct
import sys


def varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return v, i


def fields(buf):
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(buf, i)
        elif wire == 1:
            v, i = buf[i:i + 8], i + 8
        elif wire == 2:
            n, i = varint(buf, i)
            v, i = buf[i:i + n], i + n
        elif wire == 5:
            v, i = buf[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield num, v


model = open(sys.argv[1], "rb").read()
pieces, charsmap, byte_fallback = [], b"", False
NORMAL, UNKNOWN, CONTROL, USER, UNUSED, BYTE = 1, 2, 3, 4, 5, 6
for num, v in fields(model):
    if num == 1:  # SentencePiece
        piece, score, kind = "", 0.0, NORMAL
        for n, x in fields(v):
            if n == 1:
                piece = x.decode("utf-8")
            elif n == 2:
                score = struct.unpack("<f", x)[0]
            elif n == 3:
                kind = x
        pieces.append((piece, score, kind))
    elif num == 2:  # TrainerSpec
        for n, x in fields(v):
            if n == 35:
                byte_fallback = bool(x)
    elif num == 3:  # NormalizerSpec
        for n, x in fields(v):
            if n == 2:
                charsmap = x

unk_id = next(i for i, p in enumerate(pieces) if p[2] == UNKNOWN)
added = [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False,
          "normalized": False, "special": True}
         for i, (p, _, k) in enumerate(pieces) if k in (CONTROL, UNKNOWN)]
doc = {
    "version": "1.0",
    "added_tokens": added,
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
        {"type": "Replace", "pattern": {"Regex": r"\A +| +\z"}, "content": ""},
        {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                  {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                       "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                       "special_tokens": {"</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
    "decoder": {"type": "Sequence", "decoders": [
        {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        {"type": "ByteFallback"}, {"type": "Fuse"}]},
    "model": {"type": "Unigram", "unk_id": unk_id, "byte_fallback": byte_fallback,
              "vocab": [[p, s] for p, s, _ in pieces]},
}
json.dump(doc, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
