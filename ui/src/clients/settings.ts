// Settings, workspaces and skills: the answer settings of the global folder or of a workspace profile, the
// stored preferences and e-mail, and the agent skills.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { SkillInfo, WorkspaceSettings } from "@morvane/commands";

export type { SkillInfo, WorkspaceSettings };

export const THINKING_LEVELS = ["default", "minimal", "low", "medium", "high", "max"] as const;
export const THINKING_SUMMARIES = ["auto", "none"] as const;

// The profile's own settings, or the global ones when there is no profile.
const profileArgs = (profileId: number | null) => (profileId === null ? {} : { workspaceProfileId: profileId });
const pathArgs = (workspacePath: string) => (workspacePath ? { workspacePath } : {});

export class SettingsClient {
  constructor(private readonly transport: Transport) {}

  workspaceSettings(profileId: number | null) {
    return call(this.transport, "get_workspace_settings", profileArgs(profileId));
  }

  // The record is written whole: read it, change it, write it back.
  saveWorkspaceSettings(profileId: number | null, settings: WorkspaceSettings) {
    return call(this.transport, "set_workspace_settings", { ...profileArgs(profileId), settings });
  }

  preferences() {
    return call(this.transport, "get_all_preferences") as Promise<Record<string, unknown>>;
  }

  get(key: string) {
    return call(this.transport, "get_db_key", { key });
  }

  set(key: string, value: unknown) {
    return call(this.transport, "set_db_key", { key, value });
  }

  skills(workspacePath: string) {
    return call(this.transport, "list_skills", pathArgs(workspacePath));
  }

  reloadSkills(workspacePath: string) {
    return call(this.transport, "reload_skills", pathArgs(workspacePath));
  }

  activateSkill(name: string, workspacePath: string) {
    return call(this.transport, "activate_skill_command", { name, ...pathArgs(workspacePath) });
  }
}
