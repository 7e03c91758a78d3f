// The "Remote Access" settings page: starts and stops the server that lets a browser on the local network use this
// interface after entering a PIN, and shows the PIN, the address with its QR code, and the connected browsers.

import { call } from "./commands";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Transport } from "./transport";
import type { RemoteServerStatus } from "@morvane/commands";

type ServerStatus = RemoteServerStatus;

const DEFAULT_PORT = 7878;

// The stored port as the core reads it at launch: a number or a text of digits, 1 to 65535, else the default.
export function storedPort(value: unknown): number {
  const text = typeof value === "number" ? String(value) : typeof value === "string" ? value.replace(/^\+/, "") : "";
  if (!/^\d+$/.test(text)) return DEFAULT_PORT;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : DEFAULT_PORT;
}

export function RemoteAccess({ transport, attempt }: {
  transport: Transport;
  attempt: <T>(work: () => Promise<T>) => Promise<T | undefined>;
}) {
  const [status, setStatus] = useState<ServerStatus | null>(null);
  const [port, setPort] = useState(String(DEFAULT_PORT));
  const [autoStart, setAutoStart] = useState(false);
  const [address, setAddress] = useState<{ url: string; qr: string } | null>(null);
  // The stored choices arrive after the page is drawn; what the person changed before that is kept.
  const changed = useRef({ port: false, autoStart: false });

  const refresh = useCallback(async () => {
    const current = await call(transport, "get_remote_server_status");
    setStatus(current);
    return current;
  }, [transport]);

  const showAddress = useCallback(async (serverPort: number) => {
    const host = await call(transport, "get_lan_ip").catch(() => "localhost");
    const url = `http://${host}:${serverPort}`;
    const svg = await call(transport, "generate_qr_code", { url });
    setAddress({ url, qr: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg) });
  }, [transport]);

  useEffect(() => {
    attempt(async () => {
      const stored = storedPort(await call(transport, "get_db_key", { key: "remote_server_port" }));
      if (!changed.current.port) setPort(String(stored));
      const starts = (await call(transport, "get_db_key", { key: "remote_server_auto_start" })) === true;
      if (!changed.current.autoStart) setAutoStart(starts);
      const current = await refresh();
      if (current.running) await showAddress(current.port);
    });
  }, [attempt, transport, refresh, showAddress]);

  // The connected browsers (and a PIN replaced after too many wrong tries) are polled while the server runs; a pause
  // of PIN logins, and its end, show at once.
  useEffect(() => {
    if (!status?.running) return;
    const timer = setInterval(() => void refresh().catch(() => undefined), 5000);
    return () => clearInterval(timer);
  }, [status?.running, refresh]);
  useEffect(() => {
    const again = () => void refresh().catch(() => undefined);
    const stops = [
      transport.listen("remote-access-paused", again),
      transport.listen("remote-access-pause-ended", again),
      transport.listen("remote-access-browser-waiting", again),
    ];
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, [transport, refresh]);

  const start = () =>
    attempt(async () => {
      const chosen = storedPort(port.trim());
      if (String(chosen) !== port.trim()) throw "The port must be a number from 1 to 65535";
      await call(transport, "start_remote_server", { port: chosen });
      const current = await refresh();
      await showAddress(current.port);
    });
  const resume = () =>
    attempt(async () => {
      await call(transport, "resume_remote_server");
      await refresh();
    });
  const allow = (code: string) =>
    attempt(async () => {
      await call(transport, "allow_remote_browser", { code });
      await refresh();
    });
  const stop = () =>
    attempt(async () => {
      await call(transport, "stop_remote_server");
      setAddress(null);
      await refresh();
    });

  return (
    <section class="remote-access" aria-label="Remote Access">
      <p class="note">A browser on your local network can use Morvane after entering the PIN. The PIN grants everything this window can do.</p>
      <label>
        Port
        <input
          aria-label="Port"
          inputMode="numeric"
          value={port}
          onInput={(e) => {
            changed.current.port = true;
            setPort((e.target as HTMLInputElement).value);
          }}
          onChange={() => {
            const chosen = storedPort(port.trim());
            if (String(chosen) === port.trim()) void attempt(() => call(transport, "set_db_key", { key: "remote_server_port", value: chosen }));
          }}
        />
      </label>
      <label class="inline">
        <input
          type="checkbox"
          checked={autoStart}
          onChange={(e) => {
            const value = (e.target as HTMLInputElement).checked;
            changed.current.autoStart = true;
            setAutoStart(value);
            void attempt(() => call(transport, "set_db_key", { key: "remote_server_auto_start", value }));
          }}
        />
        Start when Morvane starts
      </label>
      {status?.running ? (
        <div class="remote-running">
          {/* First on the page, where a window of any height shows it without scrolling past the QR code. */}
          {/* The notice and Resume on a row of their own, and each waiting browser on its own row under them. */}
          {status.paused && (
            <div class="paused" role="alert" data-testid="remote-settings-paused">
              <div class="paused-notice">
                <span>{status.paused.message}. A browser that enters the PIN now is listed here with the code its page shows: allow yours. Resume draws a new PIN and keeps the browsers signed in; Regenerate PIN also signs them out.</span>
                <button onClick={resume}>Resume</button>
              </div>
              {status.waiting.length > 0 && (
                <ul class="waiting-browsers" aria-label="Browsers waiting to be allowed">
                  {status.waiting.map((browser) => (
                    <li key={browser.code} data-testid="remote-waiting">
                      <strong class="browser-code">{browser.code}</strong>
                      <span>at {browser.address}</span>
                      <button onClick={() => allow(browser.code)}>Allow</button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          <p>
            PIN <strong data-testid="remote-pin">{status.pin}</strong>
          </p>
          {address && (
            <p>
              <a data-testid="remote-url" href={address.url} target="_blank" rel="noreferrer">{address.url}</a>
              <img class="qr" src={address.qr} alt={`QR code of ${address.url}`} width={200} height={200} />
            </p>
          )}
          <p data-testid="remote-clients">Connected clients: {status.connected_clients}</p>
          <div class="row">
            <button onClick={stop}>Stop server</button>
            <button onClick={() => attempt(async () => {
              await call(transport, "stop_remote_server");
              await start();
            })}>Regenerate PIN</button>
          </div>
        </div>
      ) : (
        <button onClick={start}>Start server</button>
      )}
    </section>
  );
}
