// A failed answer's text from the core, put in plain words for its card: a title saying what went wrong, the
// provider's own message (dug out of the JSON body the provider answered with), what mends it, and the raw text
// for the Details fold.

export interface FailureView {
  title: string;
  message: string;
  raw: string;
  // The provider refused or lacks the key: the card offers the API keys.
  keys: boolean;
}

const PREFIX = /^(?:Workflow failed: )?(API Client Error|API Server Error|Stream Error) \(([^)]*)\): ?([\s\S]*)$/;

// The provider's words in a JSON error body: {"error": {"message"}}, {"error": "…"}, {"message"}, {"detail"}.
function providerMessage(body: string): string | null {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  const record = value as Record<string, unknown> | null;
  if (!record || typeof record !== "object") return null;
  const error = record.error;
  if (error && typeof error === "object" && typeof (error as Record<string, unknown>).message === "string")
    return (error as Record<string, string>).message;
  for (const candidate of [error, record.message, record.detail]) if (typeof candidate === "string" && candidate) return candidate;
  return null;
}

function titleOf(kind: string, status: number): string {
  if (status === 401 || status === 403) return "The provider refused the API key";
  if (status === 402) return "The provider's account needs credit";
  if (status === 404) return "The provider does not know this model";
  if (status === 408) return "The provider timed out";
  if (status === 413) return "The request is too large for the provider";
  if (status === 429) return "The provider's rate limit was reached";
  if (status >= 500 || kind === "API Server Error") return "The provider had a problem";
  if (kind === "Stream Error") return "The answer stopped with an error";
  return "The provider rejected the request";
}

export function describeFailure(text: string): FailureView {
  const raw = text.trim();
  const parsed = PREFIX.exec(raw);
  if (parsed) {
    const [, kind, code, body] = parsed;
    const status = /^\d{3}$/.test(code) ? Number(code) : 0;
    const message = providerMessage(body) ?? (body.trim() || `${kind} (${code})`);
    return { title: titleOf(kind, status), message, raw, keys: status === 401 || status === 403 };
  }
  if (/API Key is missing/i.test(raw)) return { title: "No API key for this provider", message: "Add the provider's key to send messages.", raw, keys: true };
  const short = raw.replace(/^Workflow failed: /, "");
  return { title: "The answer could not be finished", message: short, raw, keys: false };
}
