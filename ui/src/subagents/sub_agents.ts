// Sub-agents as the interface meets them: the core spawns a child chat and asks the interface to start its run,
// asks the user before deleting one, and keeps a group chat per parent.

import type { GroupChat, GroupChatMessage, LaunchWorkflowParams, SubAgentDeleteQuestion, SubAgentSpawned } from "@morvane/commands";
import { call } from "../commands";
import { failureText, type Transport } from "../transport";
import type { RunChoice, WorkspaceProfile } from "../chat/client";

export type { GroupChat, GroupChatMessage, SubAgentSpawned };
export type DeleteQuestion = SubAgentDeleteQuestion;

// The comment sent when the question is closed without a decision.
export const DISMISSED = "Dismissed (no action taken)";

export function answerDeletion(transport: Transport, requestId: string, confirmed: boolean, comment: string | null) {
  return call(transport, "confirm_mcp_removal", { requestId, confirmed, comment });
}

// The parameters of a spawned child's first run: the first message already exists, the run starts after it.
export function spawnedRunParams(event: SubAgentSpawned, choice: RunChoice, profiles: WorkspaceProfile[]): LaunchWorkflowParams {
  const profileId = event.workspaceProfileId != null && /^[+-]?\d+$/.test(event.workspaceProfileId) ? Number(event.workspaceProfileId) : null;
  const profile = profiles.find((p) => p.id === profileId);
  return {
    chat_id: event.childChatId,
    skip_user_message: true,
    initial_input: event.initialInstruction,
    mode: event.mode || "single",
    model: event.parentModel ?? choice.model,
    provider: event.parentModel ? null : choice.provider,
    workspace_path: event.worktreePath ?? profile?.path ?? null,
    workspace_profile_id: profileId,
    previous_interaction_id: event.parentLastInteractionId,
    parent_chat_id: event.parentChatId,
    parent_current_leaf_id: event.parentCurrentLeafId,
    attachments: null,
    stream: true,
    // Empty: the core offers the tools the mode allows.
    tools_schema: [],
  };
}

// A resumed child works in its worktree when it has one: the data folder's "worktrees/<chat id>".
export async function resumedRunParams(transport: Transport, chatId: string, instruction: string, mode: string, choice: RunChoice): Promise<LaunchWorkflowParams> {
  const dataDir = await call(transport, "get_app_data_dir");
  return {
    chat_id: chatId,
    text: instruction,
    initial_input: instruction,
    mode: mode || "single",
    model: choice.model,
    provider: choice.provider,
    workspace_path: `${dataDir}/worktrees/${chatId}`,
    workspace_profile_id: choice.profile?.id ?? null,
    stream: true,
    tools_schema: [],
  };
}

// The core's refusal of a launch into a chat whose run is going, as the core writes it (kRunGoingText).
export const RUN_GOING = "A run is already going in this chat.";

// A spawned or resumed child's run launched. Every page (the window's and each browser's) hears the event that asks
// for it and launches it; the core runs the first launch and refuses the others: null for this page then, which
// follows the child's run as it follows any run it did not start. Any other failure is thrown as it came.
export async function launchChild(transport: Transport, params: LaunchWorkflowParams) {
  try {
    return await call(transport, "launch_workflow", { params });
  } catch (failure) {
    if (failureText(failure) === RUN_GOING) return null;
    throw failure;
  }
}

export function groupOfChat(transport: Transport, chatId: string) {
  return call(transport, "get_group_chat_for_chat", { chatId });
}

export function groupMessages(transport: Transport, groupId: string) {
  return call(transport, "get_group_chat_messages", { groupId });
}

export function postToGroup(transport: Transport, groupId: string, senderChatId: string, message: string) {
  return call(transport, "post_group_message", { groupId, senderChatId, message });
}
