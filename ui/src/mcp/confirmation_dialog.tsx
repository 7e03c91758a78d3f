// The questions the core puts to the user before a model's tool installs, enables or removes MCP servers. Each
// waits until answered; closing the dialog answers no.

import { useEffect, useMemo, useState } from "preact/hooks";
import type { McpInstallQuestion, McpRemoveQuestion } from "@morvane/commands";
import type { Transport } from "../transport";
import { McpClient } from "./mcp_client";

interface Question {
  requestId: string;
  title: string;
  lines: string[];
}

function fromRemoval(request: McpRemoveQuestion): Question {
  return {
    requestId: request.request_id,
    title: "Remove MCP servers?",
    lines: [
      ...request.servers.map((server) => `${server.name} (${server.id}), ${server.tool_count} tool(s)`),
      ...request.not_found.map((id) => `${id}: not found`),
    ],
  };
}

// The core lists everything that decides what runs (the command line as shell words, every environment variable,
// the URL and the header names) and says when an installed server is replaced.
function fromInstall(request: McpInstallQuestion): Question {
  return {
    requestId: request.request_id,
    title: request.replaces ? `Replace the MCP server “${request.id}” and start “${request.name}”?` : `Start the MCP server “${request.name}”?`,
    lines: request.details ?? [`${request.id}: ${request.command}`],
  };
}

export function McpConfirmations({ transport }: { transport: Transport }) {
  const client = useMemo(() => new McpClient(transport), [transport]);
  const [questions, setQuestions] = useState<Question[]>([]);
  const [comment, setComment] = useState("");
  useEffect(() => {
    const add = (question: Question) => setQuestions((all) => [...all, question]);
    const stops = [
      transport.listen("mcp-remove-confirmation", (payload) => add(fromRemoval(payload))),
      transport.listen("mcp-install-confirmation", (payload) => add(fromInstall(payload))),
    ];
    return () => stops.forEach((stop) => stop.then((unlisten) => unlisten()));
  }, [transport]);
  const current = questions[0];
  if (!current) return null;
  const answer = (confirmed: boolean, text: string | null) => {
    setQuestions((all) => all.slice(1));
    setComment("");
    client.answer(current.requestId, confirmed, text).catch(() => undefined);
  };
  const typed = comment.trim() ? comment.trim() : null;
  return (
    <div class="clear-data" role="dialog" aria-label={current.title} data-testid="mcp-confirmation" onKeyDown={(e) => e.key === "Escape" && answer(false, "Dismissed (no action taken)")}>
      <h2>{current.title}</h2>
      <ul>
        {current.lines.map((line) => <li key={line}>{line}</li>)}
      </ul>
      <label>
        Comment (optional)
        <input aria-label="Comment" value={comment} onInput={(e) => setComment((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button onClick={() => answer(true, typed)}>Approve</button>
        <button onClick={() => answer(false, typed)}>Reject</button>
        <button aria-label="Close" onClick={() => answer(false, "Dismissed (no action taken)")}>×</button>
      </div>
    </div>
  );
}
