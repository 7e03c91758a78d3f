// @vitest-environment node
import { describe, expect, it } from "vitest";
import { Transport, type Carrier } from "../transport";
import { ChatClient } from "./client";

const macrotask = () => new Promise((resolve) => setTimeout(resolve, 0));

// One chat's row as the core keeps it, behind a core that takes calls one at a time in the order they came, each
// once the test lets it (`answerAll`). Whole-row writes replace the row; send_message moves its current message.
function rowCore(failing: string[] = []) {
  const row: Record<string, unknown> = { id: "c1", title: "New Conversation", currentLeafId: "ai-1", workspaceProfileId: null };
  const waiting: (() => void)[] = [];
  const saved: Record<string, unknown>[] = [];
  const work: Record<string, (args: any) => unknown> = {
    get_chat_summaries: () => [{ ...row }],
    get_message_data: () => ({ ...answer }),
    put_message: (args) => {
      saved.push(args.message);
      return Object.assign(row, args.chat);
    },
    put_chat_metadata: (args) => Object.assign(row, args.chat),
    send_message: () => {
      row.currentLeafId = "ai-2";
      return { userMsgId: "user-2", aiMsgId: "ai-2" };
    },
  };
  const carrier: Carrier = {
    invoke: (command, args) =>
      new Promise((resolve, reject) => {
        waiting.push(() => (failing.includes(command) ? reject("database is locked") : resolve(work[command]?.(args) ?? null)));
      }),
    listen: async () => () => undefined,
    emit: async () => undefined,
    openChannel: () => ({ reference: "", close: () => undefined }),
  };
  const answerAll = async () => {
    for (await macrotask(); waiting.length; await macrotask()) waiting.shift()!();
  };
  return { client: new ChatClient(new Transport(carrier)), row, saved, answerAll };
}

const choice = { provider: "openrouter", model: "standin/model-a", profile: null };
// The answer's data as the core stored it and hands it out (its row's own fields are the page's to name), and those.
const answer = {
  status: "complete", text: "Hello", _dataLoaded: true, diagnostics: [],
  parts: [{ id: "a", functionCall: { name: "read_file", args: "{}" }, turn: 1 }], thoughts: [{ turn: 1, text: "hm" }],
};
const answerRow = { id: "ai-1", parentId: "user-1", model: "standin/model-a" };

describe("chat client writes of one chat", () => {
  // A whole-row write reads the row, then writes it back: a message sent in between must stay the chat's current one.
  it.each([
    ["an answer is being saved", (client: ChatClient) => client.saveAnswer("c1", answerRow, { usage: { total_tokens: 3 } }, choice), { selectedModel: "standin/model-a" }],
    ["a workspace is being stored", (client: ChatClient) => client.storeProfile("c1", "7"), { workspaceProfileId: "7" }],
  ])("a message sent while %s stays on the chat's branch", async (_name, write, written) => {
    const { client, row, answerAll } = rowCore();
    const writing = write(client);
    const sending = client.send("c1", "And now?", "standin/model-a");
    await answerAll();
    await writing;
    await expect(sending).resolves.toEqual({ userMsgId: "user-2", aiMsgId: "ai-2" });
    expect(row).toMatchObject({ ...written, currentLeafId: "ai-2" });
  });

  it("adds the page's members to the answer the core stored, whose text, steps and status go back as they were", async () => {
    const { client, saved, answerAll } = rowCore();
    const saving = client.saveAnswer("c1", answerRow, { usage: { total_tokens: 3 }, thinkingMs: 5 }, choice);
    await answerAll();
    await saving;
    const { _dataLoaded: _loaded, diagnostics: _blanked, ...data } = answer;
    expect(saved).toEqual([{ ...data, ...answerRow, role: "model", timestamp: expect.any(Number), usage: { total_tokens: 3 }, thinkingMs: 5, thoughtTurns: [1] }]);
  });

  it("a write that fails does not hold back the next message", async () => {
    const { client, row, answerAll } = rowCore(["put_message"]);
    const saving = client.saveAnswer("c1", answerRow, { usage: { total_tokens: 3 } }, choice).catch((failure) => failure);
    const sending = client.send("c1", "And now?", "standin/model-a");
    await answerAll();
    expect(await saving).toBe("database is locked");
    await expect(sending).resolves.toEqual({ userMsgId: "user-2", aiMsgId: "ai-2" });
    expect(row.currentLeafId).toBe("ai-2");
  });
});
