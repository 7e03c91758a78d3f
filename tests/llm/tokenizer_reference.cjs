// Reference results of the pinned npm tiktoken for the tokenizer tests.
//
// usage: node tokenizer_reference.cjs ids|classes <node_modules> <folder>
// ids: for every <name>.in in the folder, writes <name>.ids: the cl100k_base token ids (uint32, little-endian) of the
// file's bytes decoded as UTF-8 the way JavaScript decodes them (each ill-formed subpart becomes U+FFFD), with all
// special tokens allowed.
// classes: writes letters.cps, numbers.cps and spaces.cps: the code points (uint32, little-endian) that the
// encoder's regular expression engine matches with \p{L}, \p{N} and \s.
'use strict';
const fs = require('fs');
const path = require('path');

const [mode, modules, folder] = process.argv.slice(2);
const tiktoken = require(path.join(modules, 'tiktoken'));

function writeU32(file, values) {
  const out = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => out.writeUInt32LE(v, i * 4));
  fs.writeFileSync(file, out);
}

function ids() {
  const cl100k = tiktoken.get_encoding('cl100k_base');
  const decoder = new TextDecoder('utf-8');
  for (const name of fs.readdirSync(folder)) {
    if (!name.endsWith('.in')) continue;
    const text = decoder.decode(fs.readFileSync(path.join(folder, name)));
    writeU32(path.join(folder, name.slice(0, -3) + '.ids'), Array.from(cl100k.encode(text, 'all')));
  }
  cl100k.free();
}

function classes() {
  const lite = require(path.join(modules, 'tiktoken', 'lite', 'tiktoken.cjs'));
  // An encoder whose vocabulary is the 256 single bytes keeps exactly the text its pattern matches, so encoding every
  // code point with the pattern \p{L} gives back the letters, and so on.
  let ranks = '! 0';
  for (let b = 0; b < 256; b++) ranks += ' ' + Buffer.from([b]).toString('base64');
  const parts = [];
  for (let cp = 0; cp < 0x110000; cp++) if (cp < 0xd800 || cp > 0xdfff) parts.push(String.fromCodePoint(cp));
  const everything = parts.join('');
  for (const [file, pattern] of [['letters', '\\p{L}'], ['numbers', '\\p{N}'], ['spaces', '\\s']]) {
    const probe = new lite.Tiktoken(ranks, {}, pattern);
    const kept = Buffer.from(Uint8Array.from(probe.encode_ordinary(everything))).toString('utf8');
    probe.free();
    writeU32(path.join(folder, file + '.cps'), Array.from(kept, (ch) => ch.codePointAt(0)));
  }
}

if (mode === 'ids') ids();
else if (mode === 'classes') classes();
else throw new Error('unknown mode ' + mode);
