// @vitest-environment node
import { describe, expect, it } from "vitest";
import { encodeInSlices, serializeInSlices, type Slices } from "./serialize";

// A clock that moves 1 ms at every look, so a slice of `ms` ends after that many steps; pauses are counted.
function steppingSlices(ms: number) {
  let clock = 0;
  const slices: Slices & { pauses: number } = {
    ms,
    now: () => clock++,
    pause: async () => void slices.pauses++,
    pauses: 0,
  };
  return slices;
}

class Reference {
  constructor(private readonly id: number) {}
  toJSON() {
    return "__CHANNEL__:" + this.id;
  }
}

const deep: Record<string, unknown> = { leaf: [1, { n: null }] };
let nested: Record<string, unknown> = deep;
for (let i = 0; i < 10; i++) nested = { level: i, inner: nested, list: [nested] };

describe("serializeInSlices", () => {
  it.each([
    ["a number", 42],
    ["a string with quotes, escapes and wide characters", 'say "hi"\n\t✓ 😀 \u2028'],
    ["null", null],
    ["an empty object and array", { a: {}, b: [] }],
    ["members JSON leaves out", { a: undefined, f: () => 1, s: Symbol("x"), kept: 1 }],
    ["array items JSON writes as null", [undefined, () => 1, Symbol("y"), NaN, Infinity, 2]],
    ["toJSON values: a date and a channel reference", { when: new Date(0), onEvent: new Reference(3), list: [new Reference(4)] }],
    ["a class instance and a map", { map: new Map([[1, 2]]), ref: new Reference(5), boxed: new String("b") }],
    ["nesting past the opened depth", nested],
    ["a finished answer", { chat: { id: "c" }, message: { text: "x".repeat(5000), diagnostics: [{ rawChunks: Array.from({ length: 300 }, (_, i) => ({ i, t: "é" })) }] } }],
  ])("%s equals JSON.stringify", async (_name, value) => {
    const parts = await serializeInSlices(value, steppingSlices(3));
    expect(parts.join("")).toBe(JSON.stringify(value));
  });

  it("writes null for a value JSON leaves out entirely", async () => {
    expect((await serializeInSlices(undefined)).join("")).toBe("null");
  });

  it("pauses between slices of a large value and finishes a small one in one part without pausing", async () => {
    const large = { rawChunks: Array.from({ length: 200 }, (_, i) => ({ i })) };
    const slices = steppingSlices(5);
    const parts = await serializeInSlices(large, slices);
    expect(slices.pauses).toBeGreaterThan(10);
    expect(parts.length).toBeGreaterThan(10);
    const small = steppingSlices(1000);
    expect(await serializeInSlices({ chatId: "c1" }, small)).toEqual(['{"chatId":"c1"}']);
    expect(small.pauses).toBe(0);
  });

  it("fails like JSON.stringify on a cycle", async () => {
    const cycle: Record<string, unknown> = {};
    cycle.self = { again: cycle };
    await expect(serializeInSlices(cycle)).rejects.toThrow(TypeError);
  });
});

describe("encodeInSlices", () => {
  it("gives the UTF-8 bytes of the whole JSON text, wide characters included", async () => {
    const value = { items: Array.from({ length: 40 }, (_, i) => `plain ✓ 😀 ${i}`) };
    const parts = await serializeInSlices(value, steppingSlices(2));
    expect(parts.length).toBeGreaterThan(2);
    const slices = steppingSlices(1);
    const bytes = await encodeInSlices(parts, slices);
    expect(Array.from(bytes)).toEqual(Array.from(new TextEncoder().encode(JSON.stringify(value))));
    expect(slices.pauses).toBeGreaterThan(0);
  });
});
