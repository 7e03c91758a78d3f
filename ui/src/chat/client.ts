// The commands of the main road, with the shapes the core reads and answers. Everything goes through Transport.

import type { ModelInfo, ProviderInfo } from "../clients/providers";
import type { AgentWorkflowParams, AnswerAdditions, Chat, SendMessageResult, WorkspaceProfile } from "@morvane/commands";
import { call } from "../commands";
import type { Transport } from "../transport";
import type { Attachment } from "./attachments";
import type { CwState } from "./chat_tools";
import { storeChatFields, storeChatProfile } from "../workspace/chat_workspace";

export type { ModelInfo, ProviderInfo, WorkspaceProfile };

export const NEW_TITLE = "New Conversation";

// A chat's title until one is made from its first exchange: the first message's first words.
export function draftTitle(text: string): string {
  const words = text.replace(/\s+/g, " ").trim();
  if (!words) return NEW_TITLE;
  if (words.length <= 48) return words;
  const cut = words.slice(0, 48);
  const space = cut.lastIndexOf(" ");
  return (space > 24 ? cut.slice(0, space) : cut).trimEnd() + "…";
}

// A chat of the list: its stored record with the number of its messages.
export type ChatRow = Chat;

// The two messages a send, an edit or a launch makes: the user's and the placeholder of the answer.
export type Exchange = SendMessageResult;

// How a run works: "regular" is a plain conversation; the agent modes get the tools, skills and the nudge, "plan"
// starting in its discovery phase and "autopilot" continuing under its immune task.
export type RunMode = "regular" | "single" | "plan" | "autopilot";

export const RUN_MODES: readonly [RunMode, string][] = [
  ["regular", "Chat"],
  ["single", "Agent"],
  ["plan", "Plan"],
  ["autopilot", "Autopilot"],
];

export interface RunChoice {
  provider: string;
  model: string;
  profile: WorkspaceProfile | null;
  mode?: RunMode;
}

function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export class ChatClient {
  constructor(readonly transport: Transport) {}

  // Writes of one chat, each begun when the one before it has ended. Saving an answer or a chat's workspace writes
  // the chat's whole row as read a moment before, its current message included: a message sent in between would
  // fall off the chat's branch and vanish from the view.
  private readonly turns = new Map<string, Promise<unknown>>();

  private inTurn<T>(chatId: string, work: () => Promise<T>): Promise<T> {
    const done = (this.turns.get(chatId) ?? Promise.resolve()).then(work);
    const settled = done.catch(() => undefined);
    this.turns.set(chatId, settled);
    void settled.then(() => {
      if (this.turns.get(chatId) === settled) this.turns.delete(chatId);
    });
    return done;
  }

  chats() {
    return call(this.transport, "get_chat_summaries");
  }

  // A chat is stored as its first message is sent, with what was chosen for it: its workspace, mode, provider and
  // model, and the message's first words as its title until a title is made.
  async createChat(firstMessage: string, choice: RunChoice): Promise<ChatRow> {
    const chat: Chat = {
      id: newId(),
      title: draftTitle(firstMessage),
      updatedAt: Date.now(),
      currentLeafId: null,
      lastInteractionId: null,
      activeCacheName: null,
      workspaceProfileId: choice.profile ? choice.profile.id : null,
      agentMode: choice.mode ?? "regular",
      selectedProvider: choice.provider,
      selectedModel: choice.model,
    };
    await call(this.transport, "put_chat", { chat });
    return chat;
  }

  rename(chatId: string, title: string) {
    return this.inTurn(chatId, () => call(this.transport, "update_chat_title", { chatId, title }));
  }

  deleteChat(id: string) {
    return call(this.transport, "delete_chat", { id });
  }

  snapshot(chatId: string) {
    return call(this.transport, "get_tree_snapshot", { chatId });
  }

  send(chatId: string, text: string, model: string) {
    return this.inTurn(chatId, () => call(this.transport, "send_message", { params: { chatId, text, model } }));
  }

  edit(chatId: string, messageId: string, text: string, model: string) {
    return this.inTurn(chatId, () => call(this.transport, "edit_message", { params: { chatId, messageId, text, mode: "branch", model } }));
  }

  retry(chatId: string, messageId: string, model: string) {
    return this.inTurn(chatId, () => call(this.transport, "retry_message", { chatId, messageId, model }));
  }

  switchSibling(chatId: string, messageId: string) {
    return this.inTurn(chatId, () => call(this.transport, "switch_sibling", { chatId, messageId }));
  }

  deleteMessage(chatId: string, messageId: string) {
    return this.inTurn(chatId, () => call(this.transport, "delete_message", { chatId, messageId }));
  }

  // Stores the picked workspace profile (none for "") with the chat.
  storeProfile(chatId: string, profileId: string) {
    return this.inTurn(chatId, () => storeChatProfile(this.transport, chatId, profileId));
  }

  // Stores the picked run mode with the chat.
  storeMode(chatId: string, mode: RunMode) {
    return this.inTurn(chatId, () => storeChatFields(this.transport, chatId, { agentMode: mode }));
  }

  restoreMessage(chatId: string, messageId: string) {
    return call(this.transport, "restore_message", { chatId, messageId });
  }

  // A stored message's whole data, with what the tree's light form leaves out (its thoughts among them).
  messageData(chatId: string, messageId: string) {
    return call(this.transport, "get_message_data", { chatId, messageId }) as Promise<Record<string, unknown> | null>;
  }

  providers() {
    return call(this.transport, "get_providers");
  }

  models(provider: string) {
    return call(this.transport, "get_models", { provider });
  }

  apiKey(providerId: string) {
    return call(this.transport, "get_provider_api_key", { providerId });
  }

  setApiKey(providerId: string, key: string) {
    return call(this.transport, "set_provider_api_key", { providerId, key });
  }

  profiles() {
    return call(this.transport, "get_workspace_profiles");
  }

  run(chatId: string, exchange: Exchange, input: string, choice: RunChoice, attachments: Attachment[] = []) {
    const params: AgentWorkflowParams = {
      chat_id: chatId,
      message_id: exchange.aiMsgId,
      user_message_id: exchange.userMsgId,
      initial_input: input,
      model: choice.model,
      provider: choice.provider,
      mode: choice.mode ?? "single",
      stream: true,
      // Empty: the core offers the tools that the mode allows.
      tools_schema: [],
    };
    if (choice.mode === "plan") params.phase = "discovery";
    if (attachments.length) params.attachments = attachments.map(({ size: _size, ...sent }) => sent);
    if (choice.profile) {
      params.workspace_profile_id = choice.profile.id;
      params.workspace_path = choice.profile.path;
    }
    return call(this.transport, "run_agent_workflow", { params });
  }

  // Lets a run that warned of its loop limit go on for `count` more iterations.
  extendLoops(chatId: string, count: number) {
    return call(this.transport, "extend_agent_loops", { chatId, count });
  }

  abort(messageId: string) {
    return call(this.transport, "abort_request", { messageId });
  }

  // Adds what the page alone knows of a finished answer (`answerAdditions`) to the answer the core stored, with the
  // run's provider and model for the chat, and answers the chat's title. The answer's text, steps, thoughts, marks and
  // status are the core's: the page never sends them back. An answer the core does not hold (its chat deleted
  // meanwhile) is left alone.
  saveAnswer(chatId: string, answerId: string, additions: AnswerAdditions, choice: RunChoice) {
    return this.inTurn(chatId, async () => {
      await call(this.transport, "add_answer_additions", {
        chatId,
        messageId: answerId,
        additions: { ...additions, selectedProvider: choice.provider, selectedModel: choice.model },
      });
      const row = (await this.chats()).find((chat) => chat.id === chatId);
      return row?.title ?? NEW_TITLE;
    });
  }

  // The chat's stored context-window figures, or null before its first run.
  contextWindow(chatId: string) {
    return call(this.transport, "get_cw_state", { chatId }) as Promise<CwState | null>;
  }

  // Recomputes the chat's context-window figures from its stored messages, for the chosen model when there is one.
  recalculateContext(chatId: string, model: string) {
    return call(this.transport, "recalculate_cw_state", model ? { chatId, model } : { chatId });
  }

  title(text: string, choice: RunChoice) {
    return call(this.transport, "generate_chat_title", { text, chatModel: choice.model, chatProvider: choice.provider });
  }
}
