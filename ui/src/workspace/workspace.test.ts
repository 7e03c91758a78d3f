import { describe, expect, it } from "vitest";
import { chatProfileId } from "./chat_workspace";
import { hostFields, profileArgs, emptyForm } from "./ssh_client";

describe("a chat's workspace profile", () => {
  it("is sent as a number only when the record names a numeric id", () => {
    const cases: [unknown, number | null][] = [
      [7, 7], ["7", 7], [" 12 ", 12], ["-3", -3], [null, null], [undefined, null], ["", null], ["abc", null], ["7.5", null], [7.5, null], [{}, null],
    ];
    for (const [stored, sent] of cases) expect(chatProfileId({ workspaceProfileId: stored })).toBe(sent);
  });
});

describe("the SSH form", () => {
  it("takes a known host's name else its alias, its port else 22, its user else none", () => {
    expect(hostFields({ alias: "box", host: null, port: null, user: null, identityFile: null, proxyJump: null })).toEqual({ host: "box", port: "22", user: "" });
    expect(hostFields({ alias: "box", host: "10.0.0.2", port: 2222, user: "dev", identityFile: "/h/.ssh/k", proxyJump: null })).toEqual({
      host: "10.0.0.2", port: "2222", user: "dev", identityFile: "/h/.ssh/k",
    });
  });

  it("names an SSH profile by server and folder", () => {
    const form = { ...emptyForm(), kind: "remote" as const, name: " Box ", host: "h", port: "2200", user: "u", workingDir: "/srv/app", maxChannels: "4" };
    expect(profileArgs(form)).toEqual({
      path: "ssh://u@h:2200/srv/app", name: "Box", profileType: "remote", remoteHost: "h", remotePort: 2200, remoteUser: "u",
      remoteAuthMethod: "key", remoteWorkingDir: "/srv/app", remoteMaxChannels: 4,
    });
  });
});
