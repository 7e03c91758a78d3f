import { describe, expect, it } from "vitest";
import { fromFile, fromPath, MAX_ATTACHMENT_BYTES, mediaType, toBase64 } from "./attachments";

describe("attachments", () => {
  it.each([
    ["notes.txt", "", "text/plain"],
    ["main.ts", "video/mp2t", "video/mp2t"],
    ["main.ts", "", "text/plain"],
    ["data.json", "", "application/json"],
    ["photo.JPG", "", "image/jpeg"],
    ["archive.bin", "application/octet-stream", "application/octet-stream"],
    ["Makefile", "", "application/octet-stream"],
  ])("%s (%j) is sent as %s", (name, given, mime) => {
    expect(mediaType(name, given)).toBe(mime);
  });

  it("turns bytes into base64 exactly, also across its slices", async () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    expect(Uint8Array.from(atob(toBase64(bytes)), (c) => c.charCodeAt(0))).toEqual(bytes);
    expect(toBase64(new TextEncoder().encode("héllo"))).toBe("aMOpbGxv");
    const attachment = await fromFile(new File([bytes.subarray(0, 300)], "blob.dat"));
    expect(attachment).toEqual({ name: "blob.dat", mime_type: "application/octet-stream", size: 300, data: toBase64(bytes.subarray(0, 300)) });
  });

  it("refuses a file above the limit with its size in the text", async () => {
    const big = new File([new Uint8Array(8)], "big.iso");
    Object.defineProperty(big, "size", { value: MAX_ATTACHMENT_BYTES + 1 });
    await expect(fromFile(big)).rejects.toMatch(/“big.iso” is 20.0 MB; attachments can be at most 20 MB./);
  });

  it("names a workspace file by its path, as text when it is one", () => {
    expect(fromPath("src/app.ts")).toEqual({ name: "app.ts", path: "src/app.ts", mime_type: "text/plain", type: "text" });
    expect(fromPath("docs/logo.png")).toEqual({ name: "logo.png", path: "docs/logo.png", mime_type: "image/png" });
  });
});
