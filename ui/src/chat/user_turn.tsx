// A message the user sent while an answer was being written, which the agent took into that answer: drawn as the
// user's turn at its place among the answer's steps, live (the run's "userInterjection" event) and after a reload
// (the stored answer's `userInterjection` parts) alike. The answer's text after it is the model's reply to it.

export function UserTurn({ text }: { text: string }) {
  return (
    <div class="user-turn" data-testid="user-turn">
      <div class="user-text">{text}</div>
    </div>
  );
}
