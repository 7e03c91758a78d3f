// What is typed in the message box, kept per chat in the browser's storage as it is typed: a reload, a sign-in again
// after the remote-access server was restarted on the desktop, or a chat left and opened again finds its text where
// it was. Only the text: attached files are the page's own and cannot be kept.

const PREFIX = "morvane.draft.";

// The chat not stored yet (the window's new chat) keeps its draft under a name no chat id takes.
function keyOf(chatId: string): string {
  return PREFIX + (chatId || "(new)");
}

export function loadDraft(chatId: string): string {
  try {
    return localStorage.getItem(keyOf(chatId)) ?? "";
  } catch {
    return "";
  }
}

// An empty text forgets the draft.
export function saveDraft(chatId: string, text: string) {
  try {
    if (text) localStorage.setItem(keyOf(chatId), text);
    else localStorage.removeItem(keyOf(chatId));
  } catch {
    // Storage full or refused (a private window): the text stays in the box for this page only.
  }
}

// Drafts as one text, a blank line between each two; blank ones left out.
export function joinDrafts(...texts: string[]): string {
  return texts.filter((text) => text.trim()).join("\n\n");
}

// A draft without one message joined into it (`joinDrafts`): a draft kept a message while it was on its way, and it
// arrived.
export function withoutMessage(draft: string, message: string): string {
  const at = draft.indexOf(message);
  if (at < 0) return draft;
  return joinDrafts(draft.slice(0, at).replace(/\n\n$/, ""), draft.slice(at + message.length).replace(/^\n\n/, ""));
}
