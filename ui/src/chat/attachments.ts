// Files attached to a message: picked or dropped files travel as base64 data with their name and media type; a path
// inside the run's workspace travels as the path (the core reads it there). Text files reach the model as
// numbered file blocks, other files as media parts.

export interface Attachment {
  name: string;
  mime_type: string;
  data?: string;
  path?: string;
  type?: "text";
  size?: number;
}

// Larger files are refused here, before they are turned into text for the call.
export const MAX_ATTACHMENT_BYTES = 20 * 1024 * 1024;

const TEXT_EXTENSIONS = new Set([
  "txt", "md", "markdown", "csv", "tsv", "log", "json", "yaml", "yml", "toml", "ini", "xml", "html", "htm", "css",
  "js", "mjs", "cjs", "ts", "tsx", "jsx", "py", "rb", "go", "rs", "c", "h", "cc", "cpp", "hpp", "java", "kt", "swift",
  "sh", "bash", "zsh", "sql", "lua", "php", "pl", "r", "scala", "cs", "vue", "svelte", "tex", "diff", "patch",
]);
const MEDIA_TYPES: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", svg: "image/svg+xml",
  pdf: "application/pdf", mp3: "audio/mpeg", wav: "audio/wav", ogg: "audio/ogg", mp4: "video/mp4", webm: "video/webm",
};

function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// The media type to send: the browser's when it knows one, else by the extension; known text files as text/plain.
export function mediaType(name: string, given = ""): string {
  if (given && given !== "application/octet-stream") return given;
  const ext = extension(name);
  if (TEXT_EXTENSIONS.has(ext)) return ext === "json" ? "application/json" : "text/plain";
  return MEDIA_TYPES[ext] ?? "application/octet-stream";
}

export function isText(mime: string): boolean {
  return mime.startsWith("text/") || ["application/json", "application/xml", "application/xhtml+xml", "application/javascript"].includes(mime);
}

export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export async function fromFile(file: File): Promise<Attachment> {
  if (file.size > MAX_ATTACHMENT_BYTES)
    throw `“${file.name}” is ${(file.size / 1048576).toFixed(1)} MB; attachments can be at most ${MAX_ATTACHMENT_BYTES / 1048576} MB.`;
  const bytes = new Uint8Array(
    await new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(`“${file.name}” could not be read.`);
      reader.readAsArrayBuffer(file);
    }),
  );
  return { name: file.name, mime_type: mediaType(file.name, file.type), data: toBase64(bytes), size: file.size };
}

// A file of the workspace by its path (relative to the workspace, or absolute inside it).
export function fromPath(path: string): Attachment {
  const name = path.split("/").filter(Boolean).pop() ?? path;
  const mime = mediaType(name);
  return isText(mime) ? { name, path, mime_type: mime, type: "text" } : { name, path, mime_type: mime };
}
