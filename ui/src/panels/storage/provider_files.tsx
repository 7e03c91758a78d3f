// The files uploaded to the provider's Files service (large attachments): name, size, state and expiry, each with
// Delete; the list is asked for again after every deletion.

import { useEffect, useMemo, useState } from "preact/hooks";
import { WebClient, type ProviderFile } from "../../clients/web";
import { formatBytes } from "../format";
import type { PanelProps } from "../registry";

function size(file: ProviderFile): string {
  const bytes = Number(file.sizeBytes);
  return file.sizeBytes === undefined || !Number.isFinite(bytes) ? "" : formatBytes(bytes);
}

function expiry(file: ProviderFile): string {
  if (!file.expirationTime) return "";
  const when = new Date(file.expirationTime);
  return Number.isNaN(when.getTime()) ? file.expirationTime : when.toLocaleString();
}

export function ProviderFiles({ transport, attempt }: Pick<PanelProps, "transport" | "attempt">) {
  const client = useMemo(() => new WebClient(transport), [transport]);
  const [files, setFiles] = useState<ProviderFile[] | null>(null);
  const load = () => attempt(async () => setFiles(await client.providerFiles()));
  useEffect(() => {
    load();
  }, []);

  return (
    <section class="provider-files" data-testid="provider-files">
      <div class="toolbar">
        <h2>Files uploaded to the provider</h2>
        <button onClick={load}>Refresh</button>
      </div>
      {files === null ? null : files.length === 0 ? (
        <p class="empty">No file is uploaded.</p>
      ) : (
        <table class="grid">
          <thead>
            <tr>
              <th>Display name</th>
              <th>Name</th>
              <th class="number">Size</th>
              <th>State</th>
              <th>Expires</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {files.map((file) => (
              <tr key={file.name} data-testid="provider-file">
                <td>{file.displayName ?? ""}</td>
                <td>{file.name}</td>
                <td class="number">{size(file)}</td>
                <td>{file.state ?? ""}</td>
                <td>{expiry(file)}</td>
                <td>
                  <button class="danger" aria-label={`Delete ${file.displayName || file.name}`}
                    onClick={() => attempt(async () => {
                      await client.deleteProviderFile(file.name);
                      setFiles(await client.providerFiles());
                    })}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
