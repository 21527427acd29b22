"""Writes small hand-made tokenizer.json files (Whisper-, CLIP- and
OCR-like byte-level and byte-fallback BPE, a Metaspace BPE and a BERT
WordPiece) into the folder given, with merges learnt here from a small
corpus, and the texts the oracle tests encode."""
import json
import re
import sys
from collections import Counter
from pathlib import Path

out = Path(sys.argv[1])

CORPUS = """The quick brown fox jumps over the lazy dog. Screenwriting is the art of writing scripts
for film, television and video games. INT. KITCHEN - NIGHT. She opens the fridge; it's empty!
A café in Zürich serves crème brûlée and jalapeño. 日本語のテキストと中文文本。 Emoji 😀 and 👍🏽 too.
Numbers 12345 and 3.14159, dates like 2024-06-01, and "quotes" with 'apostrophes' aren't rare.
   Whitespace    runs	and tabs
and new lines matter. Über naïve façade coöperate résumé. Ελληνικά και русский текст тоже.
""" * 3


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


B2U = bytes_to_unicode()


def learn(words, base, merges_wanted, suffix="", prefix=""):
    """Plain BPE training over word counts; returns (vocab list, merges)."""
    counts = Counter(words)
    seqs = {}
    for w in counts:
        chars = list(w)
        if prefix:
            chars = [chars[0]] + [prefix + c for c in chars[1:]]
        if suffix:
            chars[-1] += suffix
        seqs[w] = chars
    vocab = list(dict.fromkeys(base))
    for s in seqs.values():
        for c in s:
            if c not in vocab:
                vocab.append(c)
    merges = []
    for _ in range(merges_wanted):
        pairs = Counter()
        for w, s in seqs.items():
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += counts[w]
        if not pairs:
            break
        (a, b), n = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        if n < 2:
            break
        joined = a + (b[len(prefix):] if prefix and b.startswith(prefix) else b)
        merges.append((a, b))
        if joined not in vocab:
            vocab.append(joined)
        for w, s in seqs.items():
            i, t = 0, []
            while i < len(s):
                if i + 1 < len(s) and s[i] == a and s[i + 1] == b:
                    t.append(joined)
                    i += 2
                else:
                    t.append(s[i])
                    i += 1
            seqs[w] = t
    return vocab, merges


def added(id_, content, special=True, **flags):
    t = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": not special, "special": special}
    t.update(flags)
    return t


def write(name, doc):
    (out / name).write_text(json.dumps(doc, ensure_ascii=False, indent=1), encoding="utf-8")


GPT2 = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""

# Whisper-like: byte-level BPE, merges as "a b" strings, special tokens.
words = ["".join(B2U[b] for b in w.encode()) for w in re.findall(r"'s|'t| ?\w+| ?[^\s\w]+|\s+", CORPUS)]
vocab, merges = learn(words, [B2U[b] for b in range(256)], 400)
ids = {t: i for i, t in enumerate(vocab)}
specials = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|transcribe|>", "<|notimestamps|>"]
add = [added(len(ids) + i, s) for i, s in enumerate(specials)]
for t in add:
    ids[t["content"]] = t["id"]
write("whisper_like.json", {
    "version": "1.0", "truncation": None, "padding": None, "added_tokens": add, "normalizer": None,
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"SpecialToken": {"id": "<|startoftranscript|>", "type_id": 0}},
                                  {"SpecialToken": {"id": "<|notimestamps|>", "type_id": 0}},
                                  {"Sequence": {"id": "A", "type_id": 0}},
                                  {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
                       "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                       "special_tokens": {s: {"id": s, "ids": [ids[s]], "tokens": [s]}
                                          for s in ["<|startoftranscript|>", "<|notimestamps|>", "<|endoftext|>"]}},
    "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
    "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
              "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
              "vocab": ids, "merges": [f"{a} {b}" for a, b in merges]}})

# CLIP-like: lower-cased, words split by a pattern, "</w>" ending each word,
# merges as pairs.
clip_words = ["".join(B2U[b] for b in w.encode())
              for w in re.findall(r"'s|'t|'re|'ve|'m|'ll|'d|[^\W\d_]+|\d|[^\s\w]+", CORPUS.lower())]
base = [B2U[b] for b in range(256)] + [B2U[b] + "</w>" for b in range(256)]
vocab, merges = learn(clip_words, base, 400, suffix="</w>")
ids = {t: i for i, t in enumerate(vocab)}
add = [added(len(ids), "<|startoftext|>"), added(len(ids) + 1, "<|endoftext|>")]
for t in add:
    ids[t["content"]] = t["id"]
write("clip_like.json", {
    "version": "1.0", "added_tokens": add,
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "}, {"type": "Lowercase"}]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": r"'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"},
         "behavior": "Removed", "invert": True},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
    "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", ids["<|endoftext|>"]],
                       "cls": ["<|startoftext|>", ids["<|startoftext|>"]], "trim_offsets": False,
                       "add_prefix_space": False},
    "decoder": {"type": "BPEDecoder", "suffix": "</w>"},
    "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
              "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
              "vocab": ids, "merges": [[a, b] for a, b in merges]}})

# OCR-like: SentencePiece-style BPE with byte fallback, "▁" for spaces.
spm_words = ["▁" + w for w in CORPUS.split()]
base = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
vocab, merges = learn(spm_words, base, 300)
# Leave a few characters out of the vocab so that byte fallback is needed.
for rare in ["😀", "👍", "🏽", "ё"]:
    if rare in vocab:
        vocab.remove(rare)
merges = [(a, b) for a, b in merges if a in vocab and b in vocab and a + b in vocab]
ids = {t: i for i, t in enumerate(vocab)}
add = [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>"),
       added(len(ids), "<|begin_of_sentence|>"), added(len(ids) + 1, "<image>", special=True, lstrip=True, rstrip=True),
       added(len(ids) + 2, "cat", special=False)]
for t in add:
    ids[t["content"]] = t["id"]
write("ocr_like.json", {
    "version": "1.0", "added_tokens": add,
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": "▁"}, {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
    "pre_tokenizer": None,
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                       "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                       "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
    "decoder": {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "▁"}, "content": " "}, {"type": "ByteFallback"},
        {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
    "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
              "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True,
              "vocab": ids, "merges": [f"{a} {b}" for a, b in merges]}})

# Metaspace pre-tokenizer over a BPE, prepending only at the start.
vocab2 = [t for t in vocab if not t.startswith("<0x")]
ids2 = {t: i for i, t in enumerate(vocab2)}
merges2 = [(a, b) for a, b in merges if a in ids2 and b in ids2 and a + b in ids2]
write("metaspace_like.json", {
    "version": "1.0", "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>")],
    "normalizer": {"type": "NFKC"},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": True},
    "post_processor": None,
    "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": True},
    "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": True, "byte_fallback": False,
              "vocab": ids2, "merges": [f"{a} {b}" for a, b in merges2]}})

# BERT-like WordPiece.
bert_words = re.findall(r"\w+|[^\w\s]", CORPUS.lower())
wp_vocab, _ = learn(bert_words, ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"], 300, prefix="##")
wp_ids = {t: i for i, t in enumerate(wp_vocab)}
write("bert_like.json", {
    "version": "1.0",
    "added_tokens": [added(i, t) for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])],
    "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                   "strip_accents": None, "lowercase": True},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100, "vocab": wp_ids}})

# A Split on a zero-width match (a look-ahead before each capital), once per
# behaviour, over a BPE whose merges build the four words. Its first merges
# join letters across the word boundaries, so text left unsplit spells
# otherwise ("oW", "oB", "dF", "oH").
camel_words = ["Hello", "World", "Foo", "Bar"]
camel_vocab = sorted({c for w in camel_words for c in w})
camel_merges = [("o", "W"), ("o", "B"), ("d", "F"), ("o", "H")]
camel_vocab += [a + b for a, b in camel_merges]
for w in camel_words:
    for k in range(2, len(w) + 1):
        camel_merges.append((w[:k - 1], w[k - 1]))
        if w[:k] not in camel_vocab:
            camel_vocab.append(w[:k])
camel_vocab.append("<unk>")
camel_ids = {t: i for i, t in enumerate(camel_vocab)}
for behavior in ("Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"):
    write(f"split_lookahead_{behavior}.json", {
        "version": "1.0", "added_tokens": [], "normalizer": None,
        "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(?=[A-Z])"}, "behavior": behavior,
                          "invert": False},
        "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": camel_ids, "merges": [f"{a} {b}" for a, b in camel_merges]}})
(out / "camel_texts.json").write_text(json.dumps(["HelloWorldFooBar", "FooBar", "oHello", "BarBar", "H"]),
                                      encoding="utf-8")

texts = [
    "The quick brown fox jumps over the lazy dog.",
    "Hello world",
    "café crème brûlée jalapeño",
    "cafe\u0301 cre\u0300me",  # decomposed accents
    "日本語のテキストと中文文本。",
    "Emoji 😀 and 👍🏽 together 😀😀",
    "a\u0308\u0304 combining marks o\u0302\u0323",
    "   Whitespace    runs\t\tand\n\nnew   lines   ",
    "hello<|endoftext|>world <|en|> and <|transcribe|>",
    "<s>start and end</s> with <unk> inside",
    "the <image>   picture and <|begin_of_sentence|>text",
    "a cat, concat, cat! cats and bobcat cat",
    "[CLS] already [SEP] there [MASK]",
    "It's they're we've I'm you'll he'd ISN'T",
    "Numbers 12345 and 3.14159, 2024-06-01",
    "Ελληνικά και русский текст ёж",
    "",
    " ",
    "x",
    "ÜBER NAÏVE FAÇADE İstanbul",
]
# The reference also applies a clean-up of its own to decoded text unless
# the configuration turns it off; tokenizer.json files know nothing of it.
(out / "config.json").write_text(json.dumps({"clean_up_tokenization_spaces": False}), encoding="utf-8")
(out / "texts.json").write_text(json.dumps(texts, ensure_ascii=False), encoding="utf-8")
