// The chat's checkpoints (the summaries that context compression stored), newest first: a snippet of each with the
// message it hangs under and whether that message is on the current branch; open one to read it whole, or branch
// from the message it stands for (the main window moves to the new branch).

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { MarkdownView } from "../../chat/markdown_view";
import { StorageClient } from "../../clients/storage";
import { TreeClient, type CheckpointInfo } from "../../clients/tree";
import { formatCount, formatTime } from "../format";
import { jsonText } from "../json_view";
import type { PanelProps } from "../panel_props";

function Whole({ content }: { content: unknown }) {
  if (typeof content === "string") return <MarkdownView text={content} />;
  return <pre class="json-view">{jsonText(content)}</pre>;
}

export function CheckpointsPanel({ transport, chatId, attempt }: PanelProps) {
  const tree = useMemo(() => new TreeClient(transport), [transport]);
  const storage = useMemo(() => new StorageClient(transport), [transport]);
  const [items, setItems] = useState<CheckpointInfo[] | null>(null);
  const [opened, setOpened] = useState<{ id: string; content: unknown } | null>(null);
  const load = useCallback(() => attempt(async () => setItems(await tree.checkpoints(chatId))), [attempt, tree, chatId]);
  useEffect(() => {
    load();
    const stops = (["tree-update", "branch-switched"] as const).map((event) =>
      transport.listen(event, (changed) => {
        if (changed.chatId === chatId) load();
      }),
    );
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, [transport, chatId, load]);

  const open = (item: CheckpointInfo) =>
    attempt(async () => {
      const data = await storage.messageData(chatId, item.id);
      setOpened({ id: item.id, content: data?.content ?? data?.text ?? item.contentSnippet });
    });

  if (items === null) return null;
  if (items.length === 0)
    return <p class="empty">No checkpoints yet. When a long conversation is summarised to fit the context window, each summary appears here.</p>;
  return (
    <ul class="cards" data-testid="checkpoints">
      {items.map((item) => (
        <li key={item.id} class="card" data-testid="checkpoint">
          <div class="card-head">
            <span class="role">Summary</span>
            <span class="note">{formatTime(item.timestamp)}</span>
          </div>
          <div class="flags">
            {item.inActivePath ? <span class="flag on">on the current branch</span> : <span class="flag">on another branch</span>}
            {item.isDeleted && <span class="flag warn">deleted</span>}
            {item.triggerReason && <span class="flag">{item.triggerReason}</span>}
            {item.cumulativeEvictedTurnCount !== null && <span class="flag">{formatCount(item.cumulativeEvictedTurnCount)} turns folded</span>}
          </div>
          {opened?.id === item.id ? <Whole content={opened.content} /> : <p class="preview">{item.contentSnippet}</p>}
          {item.parentRole && (
            <p class="note">
              After {item.parentRole === "user" ? "your message" : "the answer"}: “{item.parentTextSnippet}”
            </p>
          )}
          <div class="actions">
            {opened?.id === item.id ? (
              <button onClick={() => setOpened(null)}>Close</button>
            ) : (
              <button onClick={() => open(item)}>Read whole ({formatCount(item.contentLength)} bytes)</button>
            )}
            {item.parentId && (
              <button onClick={() => attempt(() => tree.branchFrom(chatId, item.parentId!))} title="A copy of that message becomes the current branch">
                Branch from here
              </button>
            )}
          </div>
        </li>
      ))}
    </ul>
  );
}
