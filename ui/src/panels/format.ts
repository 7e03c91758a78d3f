// Numbers, times and message texts as the panels show them.

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

export function formatCount(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toLocaleString("en-US") : "—";
}

// A count with its noun, in the singular for one ("1 file", "2 files"; `many` where adding "s" is wrong).
export function plural(count: number, one: string, many = one + "s"): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? one : many}`;
}

export function formatTime(timestamp: unknown): string {
  return typeof timestamp === "number" && Number.isFinite(timestamp) ? new Date(timestamp).toLocaleString() : "";
}

// A price per million tokens: "—" when unknown, "free" at zero.
export function formatPrice(value: number | null | undefined, currency = "USD"): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  if (value === 0) return "free";
  return `${currency === "USD" ? "$" : currency + " "}${value.toFixed(value < 1 ? 3 : 2)}`;
}

// A message's snippet as a label: the Markdown marks taken out (headings, emphasis, code ticks, quotes, list marks,
// links and images down to their text), runs of white space as one space.
export function plainLabel(snippet: string): string {
  return snippet
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}(#{1,6}|>+|[-*+]|\d+[.)])\s+/gm, "")
    .replace(/(^|[^\w])(\*\*|__|\*|_|~~)(?=\S)([^]*?\S)\2(?!\w)/g, "$1$3")
    .replace(/`+/g, "")
    .replace(/\s+/g, " ")
    .trim();
}
