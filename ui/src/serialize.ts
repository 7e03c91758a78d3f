// The JSON text of a call's arguments, made over as many tasks as it takes. A finished answer with its
// diagnostics can be a megabyte of JSON, and turning that into text (and the text into bytes) in one go holds
// the page for longer than a frame; here the work stops whenever a slice has used its time, and goes on after the
// page has had its turn. Joined, the parts equal `JSON.stringify(value)`.

export interface Slices {
  // Milliseconds of work per slice.
  ms: number;
  now(): number;
  // Lets the page run (render a frame, handle input) before the next slice.
  pause(): Promise<void>;
}

export const pageSlices: Slices = {
  ms: 6,
  now: () => performance.now(),
  pause: () => new Promise((resolve) => setTimeout(resolve, 0)),
};

// Containers nested deeper than this are written by one JSON.stringify call: the large parts of a call's
// arguments (texts, chunk lists) sit near the top, and going deeper only adds calls.
const OPEN_DEPTH = 6;
// A part ends at this many characters even within a slice, so that turning one part into bytes stays short too.
const PART_CHARS = 1 << 17;

type Writer = Generator<void, void, void>;

function isOpenable(value: unknown): value is Record<string, unknown> | unknown[] {
  if (value === null || typeof value !== "object") return false;
  if (typeof (value as { toJSON?: unknown }).toJSON === "function") return false;
  if (Array.isArray(value)) return true;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// What JSON.stringify gives for `value` under `key`, including its toJSON; undefined when it leaves the value out.
function resolved(value: unknown, key: string): unknown {
  if (value !== null && typeof value === "object" && typeof (value as { toJSON?: unknown }).toJSON === "function")
    return (value as { toJSON(key: string): unknown }).toJSON(key);
  return value;
}

function* write(out: string[], value: unknown, depth: number): Writer {
  if (depth >= OPEN_DEPTH || !isOpenable(value)) {
    out.push(JSON.stringify(value) ?? "null");
    yield;
    return;
  }
  if (Array.isArray(value)) {
    out.push("[");
    for (let index = 0; index < value.length; index++) {
      if (index) out.push(",");
      const item = resolved(value[index], String(index));
      if (item === undefined || typeof item === "function" || typeof item === "symbol") out.push("null");
      else yield* write(out, item, depth + 1);
    }
    out.push("]");
    return;
  }
  out.push("{");
  let first = true;
  for (const key of Object.keys(value)) {
    const item = resolved(value[key], key);
    if (item === undefined || typeof item === "function" || typeof item === "symbol") continue;
    out.push(first ? JSON.stringify(key) + ":" : "," + JSON.stringify(key) + ":");
    first = false;
    yield* write(out, item, depth + 1);
  }
  out.push("}");
}

// The JSON text of `value` in parts; a value JSON.stringify leaves out (undefined, a function) gives "null".
export async function serializeInSlices(value: unknown, slices: Slices = pageSlices): Promise<string[]> {
  const parts: string[] = [];
  let pieces: string[] = [];
  let length = 0;
  let start = slices.now();
  const writer = write(pieces, resolved(value, ""), 0);
  for (let step = writer.next(); !step.done; step = writer.next()) {
    length += pieces[pieces.length - 1]?.length ?? 0;
    const late = slices.now() - start >= slices.ms;
    if (length < PART_CHARS && !late) continue;
    parts.push(pieces.join(""));
    pieces.length = 0;
    length = 0;
    if (late) {
      await slices.pause();
      start = slices.now();
    }
  }
  if (pieces.length || !parts.length) parts.push(pieces.join(""));
  return parts;
}

// The UTF-8 bytes of the parts, turned part by part with pauses between slices.
export async function encodeInSlices(parts: string[], slices: Slices = pageSlices): Promise<Uint8Array> {
  const encoder = new TextEncoder();
  const encoded: Uint8Array[] = [];
  let total = 0;
  let start = slices.now();
  for (const part of parts) {
    if (slices.now() - start >= slices.ms) {
      await slices.pause();
      start = slices.now();
    }
    const bytes = encoder.encode(part);
    encoded.push(bytes);
    total += bytes.length;
  }
  if (encoded.length === 1) return encoded[0];
  const whole = new Uint8Array(total);
  let at = 0;
  for (const bytes of encoded) {
    whole.set(bytes, at);
    at += bytes.length;
  }
  return whole;
}
