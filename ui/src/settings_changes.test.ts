// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { followSettingsChanges, GATHER_MS, settingsKind } from "./settings_changes";
import type { Transport } from "./transport";

// A transport that only delivers events the test sends.
function fakeTransport() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const transport = {
    listen: (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return Promise.resolve(() => handlers.delete(event));
    },
  } as unknown as Transport;
  return { transport, send: (file: string) => handlers.get("user-settings-changed")?.({ file }), handlers };
}

describe("settings changes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("names the kinds the page acts on", () => {
    expect(["preferences.json", "mcp_servers.json", "credentials.enc", "workspace_profiles.json", "workspace_settings.json",
      "profiles/3/profile.json", "index.json", "notes.txt"].map(settingsKind)).toEqual(
      ["preferences", "mcp_servers", "credentials", "profiles", "workspace_settings", "profiles", null, null]);
  });

  it("reloads each kind once per burst, after the burst is quiet", async () => {
    const { transport, send, handlers } = fakeTransport();
    const reloaded: string[] = [];
    const stop = await followSettingsChanges(transport, (kind) => reloaded.push(kind));
    send("preferences.json");
    vi.advanceTimersByTime(GATHER_MS - 50);
    send("profiles/1/profile.json");
    send("preferences.json");
    send("unrelated.txt");
    vi.advanceTimersByTime(GATHER_MS - 50);
    expect(reloaded).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(reloaded).toEqual(["preferences", "profiles"]);
    send("credentials.enc");
    vi.advanceTimersByTime(GATHER_MS);
    expect(reloaded).toEqual(["preferences", "profiles", "credentials"]);
    // Stopping drops a burst still gathering.
    send("preferences.json");
    stop();
    vi.advanceTimersByTime(GATHER_MS);
    expect(reloaded).toHaveLength(3);
    expect(handlers.size).toBe(0);
  });
});
