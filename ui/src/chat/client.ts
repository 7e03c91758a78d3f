// The commands of the main road, with the shapes the core reads and answers. Everything goes through Transport.

import type { ModelInfo, ProviderInfo } from "../clients/providers";
import type { Transport } from "../transport";
import type { Attachment } from "./attachments";
import type { CwState } from "./chat_tools";

export type { ModelInfo, ProviderInfo };
import type { TreeSnapshot } from "./branches";

export const NEW_TITLE = "New Conversation";

export interface ChatRow {
  id: string;
  title: string;
  currentLeafId: string | null;
  lastInteractionId: string | null;
  updatedAt: number;
  activeCacheName: string | null;
  workspaceProfileId: unknown;
  messageCount?: number;
  selectedProvider?: string;
  selectedModel?: string;
  [key: string]: unknown;
}

export interface WorkspaceProfile {
  id: number;
  name: string;
  path: string;
  type?: string;
}

export interface Exchange {
  userMsgId: string;
  aiMsgId: string;
}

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

  chats() {
    return this.transport.invoke<ChatRow[]>("get_chat_summaries");
  }

  async createChat(): Promise<ChatRow> {
    const chat = { id: newId(), title: NEW_TITLE, updatedAt: Date.now() };
    await this.transport.invoke("put_chat", { chat });
    return { currentLeafId: null, lastInteractionId: null, activeCacheName: null, workspaceProfileId: null, ...chat };
  }

  rename(chatId: string, title: string) {
    return this.transport.invoke("update_chat_title", { chatId, title });
  }

  deleteChat(id: string) {
    return this.transport.invoke("delete_chat", { id });
  }

  snapshot(chatId: string) {
    return this.transport.invoke<TreeSnapshot>("get_tree_snapshot", { chatId });
  }

  send(chatId: string, text: string, model: string) {
    return this.transport.invoke<Exchange>("send_message", { params: { chatId, text, model } });
  }

  edit(chatId: string, messageId: string, text: string, model: string) {
    return this.transport.invoke<Exchange>("edit_message", { params: { chatId, messageId, text, mode: "branch", model } });
  }

  retry(chatId: string, messageId: string, model: string) {
    return this.transport.invoke<{ aiMsgId: string }>("retry_message", { chatId, messageId, model });
  }

  switchSibling(chatId: string, messageId: string) {
    return this.transport.invoke("switch_sibling", { chatId, messageId });
  }

  deleteMessage(chatId: string, messageId: string) {
    return this.transport.invoke("delete_message", { chatId, messageId });
  }

  providers() {
    return this.transport.invoke<ProviderInfo[]>("get_providers");
  }

  models(provider: string) {
    return this.transport.invoke<ModelInfo[]>("get_models", { provider });
  }

  apiKey(providerId: string) {
    return this.transport.invoke<string | null>("get_provider_api_key", { providerId });
  }

  setApiKey(providerId: string, key: string) {
    return this.transport.invoke("set_provider_api_key", { providerId, key });
  }

  profiles() {
    return this.transport.invoke<WorkspaceProfile[]>("get_workspace_profiles");
  }

  run(chatId: string, exchange: Exchange, input: string, choice: RunChoice, attachments: Attachment[] = []) {
    const params: Record<string, unknown> = {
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
    return this.transport.invoke("run_agent_workflow", { params });
  }

  // Lets a run that warned of its loop limit go on for `count` more iterations.
  extendLoops(chatId: string, count: number) {
    return this.transport.invoke("extend_agent_loops", { chatId, count });
  }

  abort(messageId: string) {
    return this.transport.invoke("abort_request", { messageId });
  }

  // Saves the finished answer. The chat row is written whole with it, so it is read fresh first.
  async saveAnswer(chatId: string, message: Record<string, unknown>, choice: RunChoice) {
    const rows = await this.chats();
    const row = rows.find((chat) => chat.id === chatId);
    const chat: Record<string, unknown> = { ...(row ?? { id: chatId, title: NEW_TITLE }) };
    delete chat.messageCount;
    chat.updatedAt = Date.now();
    chat.selectedProvider = choice.provider;
    chat.selectedModel = choice.model;
    if (typeof message.interactionId === "string") chat.lastInteractionId = message.interactionId;
    await this.transport.invoke("put_message", { chat, message });
    return row?.title ?? NEW_TITLE;
  }

  // The chat's stored context-window figures, or null before its first run.
  contextWindow(chatId: string) {
    return this.transport.invoke<CwState | null>("get_cw_state", { chatId });
  }

  // Recomputes the chat's context-window figures from its stored messages, for the chosen model when there is one.
  recalculateContext(chatId: string, model: string) {
    return this.transport.invoke("recalculate_cw_state", model ? { chatId, model } : { chatId });
  }

  title(text: string, choice: RunChoice) {
    return this.transport.invoke<string>("generate_chat_title", { text, chatModel: choice.model, chatProvider: choice.provider });
  }
}
