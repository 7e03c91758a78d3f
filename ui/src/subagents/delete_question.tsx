import { useState } from "preact/hooks";
import type { DeleteQuestion } from "./sub_agents";

// The question before a sub-agent is deleted: its title and message count, an optional comment for the agent that
// asked. Closing it decides nothing, which the agent hears as a refusal.
export function DeleteQuestionDialog({ question, onAnswer }: {
  question: DeleteQuestion;
  onAnswer(confirmed: boolean, comment: string | null, dismissed: boolean): void;
}) {
  const [comment, setComment] = useState("");
  const typed = comment.trim() ? comment : null;
  return (
    <div class="dialog" role="dialog" aria-modal="true" aria-label="Delete sub-agent" data-testid="sub-agent-delete" data-request-id={question.requestId}>
      <button class="close" aria-label="Close" onClick={() => onAnswer(false, null, true)}>×</button>
      <p>
        Delete the sub-agent <strong>{question.title}</strong> with its {question.messageCount}{" "}
        {question.messageCount === 1 ? "message" : "messages"}, worktree and branch?
      </p>
      <label>
        Comment for the agent
        <input value={comment} onInput={(e) => setComment((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button onClick={() => onAnswer(true, typed, false)}>Delete</button>
        <button onClick={() => onAnswer(false, typed, false)}>Keep</button>
      </div>
    </div>
  );
}
