// The files uploaded to the provider's Files service (large attachments): name, size, state and expiry, each with
// Delete; the list is asked for again after every deletion. Without the service's key there is nothing to list, and
// the section says so instead of failing.

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { ProvidersClient } from "../../clients/providers";
import { WebClient, type ProviderFile } from "../../clients/web";
import { formatBytes } from "../format";
import type { PanelProps } from "../panel_props";
import { TableBox } from "../table_box";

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
  // The provider whose Files service holds the uploads, when its key is missing.
  const [keyless, setKeyless] = useState<string | null>(null);
  const load = useCallback(() => attempt(async () => {
    const service = (await new ProvidersClient(transport).providers()).find((p) => p.kind === "gemini");
    if (service && !service.has_api_key) return setKeyless(service.display_name);
    setKeyless(null);
    setFiles(await client.providerFiles());
  }), [attempt, transport, client]);
  useEffect(() => {
    load();
  }, [load]);

  return (
    <section class="provider-files" data-testid="provider-files">
      <div class="toolbar">
        <h2>Files uploaded to the provider</h2>
        <button onClick={load}>Refresh</button>
      </div>
      {keyless ? (
        <p class="empty" data-testid="provider-files-keyless">
          Large attachments are uploaded to {keyless}. Save its key in Settings → Providers and keys to see them here.
        </p>
      ) : files === null ? null : files.length === 0 ? (
        <p class="empty">No file is uploaded.</p>
      ) : (
        <TableBox label="Uploaded files">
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
        </TableBox>
      )}
    </section>
  );
}
