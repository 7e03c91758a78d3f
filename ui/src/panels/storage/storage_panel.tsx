// How much each chat stores (messages, diagnostics, attached files) and the total, largest first, the chosen chat
// marked; and the recovery of answers left "streaming" by a run that no longer exists.

import { call } from "../../commands";
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { StorageClient, type ChatStorageSize } from "../../clients/storage";
import { formatBytes, formatCount } from "../format";
import type { PanelProps } from "../panel_props";
import { ProviderFiles } from "./provider_files";
import { TableBox } from "../table_box";

interface ChatSize extends ChatStorageSize {
  id: string;
  title: string;
}

export function StoragePanel({ transport, chatId, attempt }: PanelProps) {
  const client = useMemo(() => new StorageClient(transport), [transport]);
  const [sizes, setSizes] = useState<ChatSize[] | null>(null);
  const [recovered, setRecovered] = useState<number | null>(null);

  const load = useCallback(() =>
    attempt(async () => {
      const chats = await call(transport, "get_chat_summaries");
      const measured = await Promise.all(chats.map(async (chat) => ({ id: chat.id, title: chat.title, ...(await client.storageSize(chat.id)) })));
      setSizes(measured.sort((a, b) => b.totalBytes - a.totalBytes));
    }), [attempt, transport, client]);
  useEffect(() => {
    load();
  }, [load]);

  if (sizes === null) return null;
  const total = sizes.reduce((sum, size) => sum + size.totalBytes, 0);
  return (
    <div class="storage" data-testid="storage">
      <div class="toolbar">
        <span class="note" data-testid="storage-total">
          {sizes.length === 1 ? "1 chat" : `${sizes.length} chats`}, {formatBytes(total)} in all
        </span>
        <button onClick={load}>Refresh</button>
        <button
          title="Marks answers that were left streaming by a run that has ended as failed"
          onClick={() => attempt(async () => {
            setRecovered(await client.recoverStuck());
            await load();
          })}
        >
          Recover stuck messages
        </button>
      </div>
      {recovered !== null && (
        <p class="note" role="status" data-testid="recovered">
          {recovered === 0 ? "No message was stuck." : recovered === 1 ? "1 stuck message was recovered." : `${recovered} stuck messages were recovered.`}
        </p>
      )}
      {sizes.length === 0 ? (
        <p class="empty">No chats yet: nothing is stored.</p>
      ) : (
        <TableBox label="Stored chats">
        <table class="grid">
          <thead>
            <tr>
              <th>Chat</th>
              <th class="number">Messages</th>
              <th class="number">Diagnostics</th>
              <th class="number">Files</th>
              <th class="number">Total</th>
            </tr>
          </thead>
          <tbody>
            {sizes.map((size) => (
              <tr key={size.id} class={size.id === chatId ? "current" : ""} aria-current={size.id === chatId ? "true" : undefined}>
                <td>{size.title}</td>
                <td class="number" title={`${formatCount(size.messageCount)} messages`}>{formatBytes(size.messagesBytes)}</td>
                <td class="number" title={`${formatCount(size.diagnosticChunkCount)} steps`}>{formatBytes(size.diagnosticsBytes)}</td>
                <td class="number" title={`${formatCount(size.blobCount)} files`}>{formatBytes(size.blobsBytes)}</td>
                <td class="number">{formatBytes(size.totalBytes)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        </TableBox>
      )}
      <ProviderFiles transport={transport} attempt={attempt} />
    </div>
  );
}
