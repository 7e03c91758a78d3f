// Runs one tool by hand in the chat's workspace (that of its profile; none without one), as the model would call
// it: pick a tool, edit its JSON arguments, Run. The answer is the text the model would read, or the failure.

import { useEffect, useMemo, useState } from "preact/hooks";
import { call } from "../../commands";
import type { PanelProps } from "../panel_props";
import { answerText, argumentTemplate, parseArguments, TOOLS, type ToolDefinition } from "./tools";
import "./tools_panel.css";

interface Workspace {
  path: string;
  profileId: number;
  name: string;
}

async function chatWorkspace(transport: PanelProps["transport"], chatId: string): Promise<Workspace> {
  const none = { path: "", profileId: 1, name: "" };
  if (!chatId) return none;
  const chats = await call(transport, "get_chat_summaries");
  const id = Number(chats.find((chat) => chat.id === chatId)?.workspaceProfileId);
  if (!Number.isInteger(id)) return none;
  const profiles = await call(transport, "get_workspace_profiles");
  const profile = profiles.find((row) => row.id === id);
  return profile ? { path: profile.path, profileId: id, name: profile.name } : { ...none, profileId: id };
}

export function ToolsPanel({ transport, chatId, attempt }: PanelProps) {
  const [workspace, setWorkspace] = useState<Workspace | null>(null);
  const [filter, setFilter] = useState("");
  const [chosen, setChosen] = useState(TOOLS[0].name);
  const [argsText, setArgsText] = useState(() => argumentTemplate(TOOLS[0]));
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [running, setRunning] = useState(false);

  // The tools of the MCP servers the workspace's profile may use, after the built-in ones.
  const [mcpTools, setMcpTools] = useState<ToolDefinition[]>([]);
  useEffect(() => {
    void attempt(async () => setWorkspace(await chatWorkspace(transport, chatId)));
  }, [attempt, transport, chatId]);
  useEffect(() => {
    if (!workspace) return;
    (call(transport, "get_mcp_tools", { workspaceProfileId: workspace.profileId }) as Promise<ToolDefinition[]>).then((tools) => setMcpTools(tools.filter((entry) => entry.name.startsWith("mcp__"))), () => setMcpTools([]));
  }, [transport, workspace]);
  const all = useMemo(() => [...TOOLS, ...mcpTools], [mcpTools]);

  const shown = useMemo(() => {
    const wanted = filter.trim().toLowerCase();
    return all.filter((tool) => !wanted || tool.name.includes(wanted) || tool.description.toLowerCase().includes(wanted));
  }, [filter, all]);
  const tool = all.find((entry) => entry.name === chosen) ?? TOOLS[0];

  const pick = (name: string) => {
    const next = all.find((entry) => entry.name === name);
    if (!next) return;
    setChosen(name);
    setArgsText(argumentTemplate(next));
    setOutcome(null);
  };

  const run = async () => {
    const parsed = parseArguments(argsText);
    if ("error" in parsed) {
      setOutcome({ ok: false, text: parsed.error });
      return;
    }
    setRunning(true);
    setOutcome(null);
    try {
      const answer = await call(transport, "call_mcp_tool", {
        name: tool.name,
        args: parsed.args as never,
        workspacePath: workspace?.path ?? "",
        workspaceProfileId: workspace?.profileId ?? 1,
        chatId: null,
      });
      setOutcome({ ok: true, text: answerText(answer) });
    } catch (failure) {
      setOutcome({ ok: false, text: typeof failure === "string" ? failure : String(failure) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <div class="tools-panel" data-testid="tools">
      <aside class="tools-list">
        <input type="search" placeholder="Filter tools" aria-label="Filter tools" value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        {/* One stop of the keyboard: the arrow keys move the choice, as in a list box. */}
        <ul role="listbox" aria-label="Tools" tabIndex={0} aria-activedescendant={`tool-${tool.name}`}
          onKeyDown={(e) => {
            const step = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
            const next = shown[shown.findIndex((entry) => entry.name === tool.name) + step];
            if (!step || !next) return;
            e.preventDefault();
            pick(next.name);
          }}>
          {shown.map((entry) => (
            <li key={entry.name} id={`tool-${entry.name}`} role="option" aria-selected={entry.name === tool.name} data-tool={entry.name}
              class={entry.name === tool.name ? "current" : ""} onClick={() => pick(entry.name)}>
              {entry.name}
            </li>
          ))}
        </ul>
      </aside>
      <section class="tools-run">
        <h2 data-testid="tool-name">{tool.name}</h2>
        <p class="note">{tool.description}</p>
        <p class="note" data-testid="tool-workspace">
          {workspace === null ? "" : workspace.path ? `Runs in ${workspace.name ? `${workspace.name}: ` : ""}${workspace.path}` : "Runs without a workspace (the chat has no workspace profile)."}
        </p>
        <label class="tools-args">
          Arguments (JSON)
          <textarea spellcheck={false} rows={6} value={argsText} data-testid="tool-args"
            onInput={(e) => setArgsText((e.target as HTMLTextAreaElement).value)} />
        </label>
        <div class="actions">
          <button onClick={() => void run()} disabled={running || workspace === null}>{running ? "Running…" : "Run"}</button>
        </div>
        {outcome && (
          <pre class={outcome.ok ? "tools-result" : "tools-result failed"} data-testid={outcome.ok ? "tool-result" : "tool-failure"}>
            {outcome.text}
          </pre>
        )}
      </section>
    </div>
  );
}
