// A search match's snippet as it reads: the core cuts the message's text a fixed number of bytes around the match
// and joins its lines, so the snippet holds Markdown marks and starts and ends mid-word. Shown, it holds whole words
// and no marks, with the match apart so the view can highlight it.

import { plainLabel } from "../panels/format";

interface SnippetPiece {
  text: string;
  match: boolean;
}

const CUT = "…";

// Only ASCII letters fold, as in the core's search; a fold that changes a text's length would misplace the match.
const fold = (text: string) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());

// Marks the joined lines leave inside the text, which a label's line-start rules miss: headings, and emphasis
// whose other half the cut left outside.
function plainSnippet(text: string): string {
  return plainLabel(text)
    .replace(/(^|\s)#{1,6}\s+/g, "$1")
    .replace(/\*\*|__|~~/g, "")
    .replace(/(^|\s)[*_]+(?=\S)/g, "$1")
    .replace(/(\S)[*_]+(?=\s|$|[.,;:!?])/g, "$1");
}

export function snippetPieces(snippet: string, query: string): SnippetPiece[] {
  let text = snippet;
  const cutBefore = text.startsWith(CUT), cutAfter = text.endsWith(CUT) && text.length > CUT.length;
  if (cutBefore) text = text.slice(CUT.length);
  if (cutAfter) text = text.slice(0, -CUT.length);
  const wanted = fold(query.trim());
  const at = wanted ? fold(text).indexOf(wanted) : -1;
  // A word the cut split is left out, unless the match is in it.
  if (cutBefore) {
    const space = text.indexOf(" ");
    if (space >= 0 && (at < 0 || space < at)) text = text.slice(space + 1);
  }
  if (cutAfter) {
    const space = text.lastIndexOf(" ");
    const end = at < 0 ? -1 : fold(text).indexOf(wanted) + wanted.length;
    if (space > 0 && space >= end) text = text.slice(0, space);
  }
  const plain = plainSnippet(text);
  const shown = (cutBefore ? CUT : "") + plain + (cutAfter ? CUT : "");
  const found = wanted ? fold(shown).indexOf(wanted) : -1;
  if (found < 0) return [{ text: shown, match: false }];
  return [
    { text: shown.slice(0, found), match: false },
    { text: shown.slice(found, found + wanted.length), match: true },
    { text: shown.slice(found + wanted.length), match: false },
  ].filter((piece) => piece.text);
}
