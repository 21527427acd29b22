// Encodes and decodes texts with the reference tokenizer, for the C++
// tokenizer's oracle tests and benchmark:
//   node encode.mjs TOKENIZER.json TEXTS.json [TOKENIZER_CONFIG.json]
// prints one JSON array with, per text, the ids with and without special
// tokens and the decoding of the former with and without them.
//   node encode.mjs --time TOKENIZER.json TEXT_FILE [--lines]
// encodes the whole file once without special tokens (or each line on its
// own) and prints {"tokens": n, "seconds": s}.
import { Tokenizer } from "@huggingface/tokenizers";
import fs from "node:fs";

const args = process.argv.slice(2);
const timing = args[0] === "--time";
if (timing) args.shift();
const json = JSON.parse(fs.readFileSync(args[0], "utf8"));
const config = !timing && args[2] ? JSON.parse(fs.readFileSync(args[2], "utf8")) : {};
const tokenizer = new Tokenizer(json, config);

if (timing) {
  const text = fs.readFileSync(args[1], "utf8");
  const pieces = args[2] === "--lines" ? text.split("\n") : [text];
  const start = process.hrtime.bigint();
  let tokens = 0;
  for (const piece of pieces) tokens += tokenizer.encode(piece, { add_special_tokens: false }).ids.length;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ tokens, seconds }));
} else {
  const texts = JSON.parse(fs.readFileSync(args[1], "utf8"));
  const out = texts.map((text) => {
    const special = tokenizer.encode(text, { add_special_tokens: true }).ids;
    const plain = tokenizer.encode(text, { add_special_tokens: false }).ids;
    // The reference refuses to decode an empty list; its text is empty.
    const decode = (ids, skip) => (ids.length ? tokenizer.decode(ids, { skip_special_tokens: skip }) : "");
    return { special, plain, skip: decode(special, true), keep: decode(special, false) };
  });
  console.log(JSON.stringify(out));
}
