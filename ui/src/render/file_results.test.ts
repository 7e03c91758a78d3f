import { describe, expect, it } from "vitest";
import { parseListing, parseSavedScript, parseUnifiedDiff } from "./file_results";

describe("parseUnifiedDiff", () => {
  it("reads hunks, marks and the no-newline note", () => {
    const hunks = parseUnifiedDiff(
      "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n@@ -9 +9 @@\n-x\n+y\n",
    );
    expect(hunks).toEqual([
      {
        header: "@@ -1,2 +1,2 @@",
        lines: [
          { kind: "context", text: "a", noNewline: false },
          { kind: "removed", text: "b", noNewline: true },
          { kind: "added", text: "c", noNewline: true },
        ],
      },
      { header: "@@ -9 +9 @@", lines: [{ kind: "removed", text: "x", noNewline: false }, { kind: "added", text: "y", noNewline: false }] },
    ]);
  });

  it("gives [] for no change and null for texts that are not diffs", () => {
    expect(parseUnifiedDiff("")).toEqual([]);
    expect(parseUnifiedDiff("Error: The exact search_text was not found in the file.")).toBeNull();
    expect(parseUnifiedDiff("--- a/f\n+++ b/f\n")).toBeNull();
    expect(parseUnifiedDiff("--- a/f\n+++ b/f\n@@ -1 +1 @@\n?odd\n")).toBeNull();
  });
});

describe("parseListing", () => {
  it("reads coded and plain rows, keeping separators inside the text", () => {
    expect(parseListing("--- File: a (Showing lines 1 to 2 of 2 total lines) ---\n1 | 7aaf7d48 | abc\n2 | 0 | x | y\n", true)).toEqual({
      header: "--- File: a (Showing lines 1 to 2 of 2 total lines) ---",
      rows: [{ number: 1, code: "7aaf7d48", text: "abc" }, { number: 2, code: "0", text: "x | y" }],
    });
    expect(parseListing("--- File: a (Showing last 1 lines) ---\n7 | tail\n", false)?.rows).toEqual([{ number: 7, code: null, text: "tail" }]);
    expect(parseListing("No such file or directory (os error 2)", true)).toBeNull();
  });
});

describe("parseSavedScript", () => {
  it("reads the coded rows above the summary block, which becomes the header", () => {
    expect(parseSavedScript("1 | 5 | x\n2 | 0 | \n\n--- Saved Python: s ---\nFile path: (none)\nLines: 2\n")).toEqual({
      header: "--- Saved Python: s --- · File path: (none) · Lines: 2",
      rows: [{ number: 1, code: "5", text: "x" }, { number: 2, code: "0", text: "" }],
    });
    expect(parseSavedScript("\n--- Saved Python: empty ---\nLines: 0\n")?.rows).toEqual([]);
    expect(parseSavedScript("Saved Python 's' not found.")).toBeNull();
  });
});
