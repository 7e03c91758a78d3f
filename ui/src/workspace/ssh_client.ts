// The commands of the workspace-profile form and of a chat's workspace, with the shapes the core reads and answers.

import { call, type CommandArgs } from "../commands";
import type { Transport } from "../transport";
import type { SshHost, SshKey, TestConnectionResult } from "@morvane/commands";

export type { SshHost, SshKey, TestConnectionResult };

export interface StoredProfile {
  id: number;
  name: string;
  path: string;
  type?: string;
  remoteHost?: string | null;
  remotePort?: number | null;
  remoteUser?: string | null;
  remoteIdentityFile?: string | null;
  remoteWorkingDir?: string | null;
  remoteOs?: string | null;
  remoteMaxChannels?: number | null;
}

// The form's fields, as typed.
export interface ProfileForm {
  id: number | null;
  name: string;
  kind: "local" | "remote";
  folder: string;
  host: string;
  port: string;
  user: string;
  identityFile: string;
  workingDir: string;
  maxChannels: string;
  remoteOs: string;
}

export const emptyForm = (): ProfileForm => ({
  id: null,
  name: "",
  kind: "local",
  folder: "",
  host: "",
  port: "22",
  user: "",
  identityFile: "",
  workingDir: "",
  maxChannels: "",
  remoteOs: "",
});

export function formOf(profile: StoredProfile): ProfileForm {
  const remote = profile.type === "remote";
  return {
    id: profile.id,
    name: profile.name,
    kind: remote ? "remote" : "local",
    folder: remote ? "" : profile.path,
    host: profile.remoteHost ?? "",
    port: String(profile.remotePort ?? 22),
    user: profile.remoteUser ?? "",
    identityFile: profile.remoteIdentityFile ?? "",
    workingDir: profile.remoteWorkingDir ?? "",
    maxChannels: profile.remoteMaxChannels == null ? "" : String(profile.remoteMaxChannels),
    remoteOs: profile.remoteOs ?? "",
  };
}

// A host of ~/.ssh/config as the form takes it: its host name else the alias, its port else 22, its user else none.
export function hostFields(host: SshHost): Pick<ProfileForm, "host" | "port" | "user"> & { identityFile?: string } {
  const fields: Pick<ProfileForm, "host" | "port" | "user"> & { identityFile?: string } = {
    host: host.host ?? host.alias,
    port: String(host.port ?? 22),
    user: host.user ?? "",
  };
  if (host.identityFile) fields.identityFile = host.identityFile;
  return fields;
}

export function portNumber(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port <= 65535 ? port : null;
}

// The arguments of add_workspace_profile and update_workspace_profile. An SSH profile's path names the server and
// the folder, so two profiles of one folder on two servers stay apart.
export function profileArgs(form: ProfileForm): CommandArgs["add_workspace_profile"] {
  if (form.kind === "local") return { path: form.folder.trim(), name: form.name.trim(), profileType: "local" };
  const port = portNumber(form.port) ?? 22;
  const args: CommandArgs["add_workspace_profile"] = {
    path: `ssh://${form.user.trim()}@${form.host.trim()}:${port}${form.workingDir.trim()}`,
    name: form.name.trim(),
    profileType: "remote",
    remoteHost: form.host.trim(),
    remotePort: port,
    remoteUser: form.user.trim(),
    remoteAuthMethod: "key",
    remoteWorkingDir: form.workingDir.trim(),
  };
  if (form.identityFile.trim()) args.remoteIdentityFile = form.identityFile.trim();
  if (/^\d+$/.test(form.maxChannels.trim())) args.remoteMaxChannels = Number(form.maxChannels.trim());
  return args;
}

export class SshClient {
  constructor(readonly transport: Transport) {}

  profiles() {
    return call(this.transport, "get_workspace_profiles");
  }

  save(form: ProfileForm) {
    const args = profileArgs(form);
    if (form.id == null) return call(this.transport, "add_workspace_profile", args);
    return call(this.transport, "update_workspace_profile", { id: form.id, ...args });
  }

  remove(id: number) {
    return call(this.transport, "delete_workspace_profile", { id });
  }

  // The desktop's folder dialog, opened at `current` when it is set; null when the user cancels.
  chooseFolder(current: string) {
    return call(this.transport, "choose_folder", { title: "Workspace folder", ...(current.trim() ? { defaultPath: current.trim() } : {}) });
  }

  hosts() {
    return call(this.transport, "discover_ssh_hosts");
  }

  keys() {
    return call(this.transport, "discover_ssh_keys");
  }

  test(form: ProfileForm) {
    const params: CommandArgs["test_ssh_connection"]["params"] = { host: form.host, port: portNumber(form.port) ?? 22, user: form.user, authMethod: "key" };
    if (form.identityFile) params.identityFile = form.identityFile;
    return call(this.transport, "test_ssh_connection", { params });
  }

  folders(form: ProfileForm, path: string) {
    return call(this.transport, "list_remote_directories", {
      host: form.host,
      port: portNumber(form.port) ?? 22,
      user: form.user,
      identityFile: form.identityFile || null,
      path,
    });
  }
}
