import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { RemoteAccess } from "./remote_access";
import { Transport, type Carrier } from "./transport";

let root: HTMLDivElement;

afterEach(() => {
  render(null, root);
  root.remove();
});

const macrotask = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("remote access page", () => {
  it("keeps what the person typed and ticked before the stored choices arrived", async () => {
    // The stored choices are answered only when the test says so; every call is recorded.
    const calls: { command: string; args: any }[] = [];
    const stored: (() => void)[] = [];
    const carrier: Carrier = {
      invoke: (command, args) => {
        calls.push({ command, args });
        if (command === "get_db_key") {
          const key = (args as { key: string }).key;
          return new Promise((resolve) => stored.push(() => resolve(key === "remote_server_port" ? 7878 : false)));
        }
        if (command === "get_remote_server_status") return Promise.resolve({ running: false, port: 0, pin: "", connected_clients: 0, paused: null });
        return Promise.resolve(null);
      },
      listen: async () => () => undefined,
      emit: async () => undefined,
      openChannel: () => ({ reference: "", close: () => undefined }),
    };
    root = document.createElement("div");
    document.body.append(root);
    const attempt = async <T,>(work: () => Promise<T>) => work().catch(() => undefined);
    act(() => render(<RemoteAccess transport={new Transport(carrier)} attempt={attempt} />, root));

    const port = root.querySelector('input[aria-label="Port"]') as HTMLInputElement;
    const autoStart = root.querySelector('input[type="checkbox"]') as HTMLInputElement;
    act(() => {
      port.value = "41681";
      port.dispatchEvent(new Event("input", { bubbles: true }));
      autoStart.click();
    });
    while (stored.length) {
      await act(async () => {
        stored.shift()!();
        await macrotask();
      });
    }
    expect(port.value).toBe("41681");
    expect(autoStart.checked).toBe(true);

    await act(async () => {
      (Array.from(root.querySelectorAll("button")).find((b) => b.textContent === "Start server") as HTMLButtonElement).click();
      await macrotask();
    });
    expect(calls.find((c) => c.command === "start_remote_server")?.args).toEqual({ port: 41681 });
  });
});
