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
    add_answer_additions: (args) => {
      saved.push(args);
      return Object.assign(row, { selectedProvider: args.additions.selectedProvider, selectedModel: args.additions.selectedModel });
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

describe("chat client writes of one chat", () => {
  // A whole-row write reads the row, then writes it back: a message sent in between must stay the chat's current one.
  it.each([
    ["an answer is being saved", (client: ChatClient) => client.saveAnswer("c1", "ai-1", { usage: { total_tokens: 3 } }, choice), { selectedModel: "standin/model-a" }],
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

  it("sends only the page's own members of the answer, never its text, steps, thoughts or status", async () => {
    const { client, saved, answerAll } = rowCore();
    const saving = client.saveAnswer("c1", "ai-1", { usage: { total_tokens: 3 }, thinkingMs: 5, interactionId: "resp_1" }, choice);
    await answerAll();
    await expect(saving).resolves.toBe("New Conversation");
    expect(saved).toEqual([
      {
        chatId: "c1",
        messageId: "ai-1",
        additions: { usage: { total_tokens: 3 }, thinkingMs: 5, interactionId: "resp_1", selectedProvider: "openrouter", selectedModel: "standin/model-a" },
      },
    ]);
  });

  it("a write that fails does not hold back the next message", async () => {
    const { client, row, answerAll } = rowCore(["add_answer_additions"]);
    const saving = client.saveAnswer("c1", "ai-1", { usage: { total_tokens: 3 } }, choice).catch((failure) => failure);
    const sending = client.send("c1", "And now?", "standin/model-a");
    await answerAll();
    expect(await saving).toBe("database is locked");
    await expect(sending).resolves.toEqual({ userMsgId: "user-2", aiMsgId: "ai-2" });
    expect(row.currentLeafId).toBe("ai-2");
  });
});
