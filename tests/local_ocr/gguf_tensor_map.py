#!/usr/bin/python3
"""Maps PaddleOCR-VL checkpoint tensor names to GGUF names with llama.cpp's
own tensor map (the gguf-py package of the pinned tree), the way its
converter does for this model: the language model under the "paddleocr"
architecture, the vision encoder and its merger under the projector's map,
after the converter's renaming of "visual." to "model.".

Usage: gguf_tensor_map.py <gguf-py folder> <text|vision> <block count>
Reads one checkpoint name a line on standard input and writes one line per
name: the GGUF name, or "-" when the map has none. Needs python3-numpy.
"""
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    import gguf

    part, blocks = sys.argv[2], int(sys.argv[3])
    arch = gguf.MODEL_ARCH.PADDLEOCR if part == "text" else gguf.MODEL_ARCH.MMPROJ
    names = gguf.get_tensor_name_map(arch, blocks)
    for line in sys.stdin:
        name = line.rstrip("\n")
        if part == "vision":
            name = name.replace("visual.", "model.")
        mapped = names.get_name(name, try_suffixes=(".weight", ".bias"))
        print(mapped if mapped is not None else "-")


if __name__ == "__main__":
    main()
