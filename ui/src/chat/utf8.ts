// Lengths and places in bytes of UTF-8, which is how the core counts a stored text.

const utf8Length = (code: number) => (code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4);

// The length in bytes of UTF-8 of a text.
export function utf8Bytes(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; ) {
    const code = text.codePointAt(i)!;
    bytes += utf8Length(code);
    i += code > 0xffff ? 2 : 1;
  }
  return bytes;
}

// The place in `text` (UTF-16 units) where its first `bytes` bytes of UTF-8 end, never inside a character.
export function utf8Index(text: string, bytes: number): number {
  let seen = 0;
  for (let i = 0; i < text.length; ) {
    if (seen >= bytes) return i;
    const code = text.codePointAt(i)!;
    seen += utf8Length(code);
    i += code > 0xffff ? 2 : 1;
  }
  return text.length;
}
