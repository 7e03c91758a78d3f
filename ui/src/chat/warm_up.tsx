import { render } from "preact";
import type { StoredMessage } from "./branches";
import { MessageView, type MessageActions } from "./message_view";

// A question and an agent's answer as storage keeps them: its thoughts, a file read and a search, then its text.
const QUESTION: StoredMessage = { id: "warm-up-question", role: "user", timestamp: 0, text: "Why is the reading slow?" };
const ANSWER: StoredMessage = {
  id: "warm-up-answer",
  role: "model",
  parentId: QUESTION.id,
  timestamp: 0,
  status: "complete",
  text: "Let me read it first.\n\nIt reads every row **twice**.",
  textBoundaries: [{ turn: 1, len: 23 }],
  thoughts: [{ turn: 1, text: "Read the file before changing it." }],
  thinkingMs: 1000,
  thoughtTurns: [1],
  toolCalls: [
    { id: "warm-up-read", name: "read_file", args: { path: "src/part.cpp" }, result: "1\tint part(int x) { return x; }", turn: 1 },
    { id: "warm-up-search", name: "search_files", args: { pattern: "part", path: "src" }, result: "src/main.cpp:1: part(1);", turn: 1 },
  ],
};
const NOTHING: MessageActions = { onEdit() {}, onRetry() {}, onDelete() {}, onSwitch() {} };

// The window's engine pays once per page for the first layout of a message's parts (its thoughts and tool steps, closed
// disclosures, and their text): 13 to 29 ms of the frame that first draws a long chat's last answer on two cores,
// where laying out the same answer again takes 2 or 3. A question and an answer are drawn out of sight, laid out and
// taken away again within one task while the page is idle: no frame shows them, nothing reading the page meets them,
// and the first chat opened lays out at the cost of a second.
export function warmUpMessages(document: Document) {
  const box = document.createElement("div");
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: absolute; left: -10000px; top: 0; width: 800px";
  document.body.append(box);
  try {
    render(
      <>
        <MessageView message={QUESTION} siblings={undefined} run={null} busy={false} actions={NOTHING} />
        <MessageView message={ANSWER} siblings={undefined} run={null} busy={false} actions={NOTHING} latest />
      </>,
      box,
    );
    void box.offsetHeight;
    render(null, box);
  } finally {
    // Whatever happened, nothing of it stays in the page.
    box.remove();
  }
}
