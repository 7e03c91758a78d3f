import { describe, expect, it } from "vitest";
import { snippetPieces } from "./snippet";

// The shown snippet with its highlighted match in brackets.
const read = (snippet: string, query: string) => snippetPieces(snippet, query).map((piece) => (piece.match ? `[${piece.text}]` : piece.text)).join("");

describe("a search snippet as it reads", () => {
  it.each([
    ["Markdown marks out, cut at words, the match apart", "…amples in six languages Use `bisect.bisect_left` to find…", "bisect_left",
     "…in six languages Use bisect.[bisect_left] to…"],
    ["a heading and emphasis the joined lines left mid-text", "Intro ## Install **Run** the *setup* script", "setup", "Intro Install Run the [setup] script"],
    ["emphasis whose other half the cut left out", "…ld text** and more**", "and", "…text [and] more"],
    ["the text's own case", "…ow The README Has one heading.", "readme", "…The [README] Has one heading."],
    ["a match inside the word the cut split stays", "…ookup table", "ookup", "…[ookup] table"],
    ["no match in the shown text: no highlight", "plain words", "missing", "plain words"],
    ["an answer's turns kept apart", "I read the **README**. · Let me run the tests.", "run", "I read the README. · Let me [run] the tests."],
  ])("%s", (_case, snippet, query, shown) => {
    expect(read(snippet, query)).toBe(shown);
  });
});
