// The message tree's commands for the panels: checkpoints, the flowchart's pages and layout, switching the current
// branch and branching from a message.

import { call } from "../commands";
import type { TreeSnapshot } from "../chat/branches";
import type { Transport } from "../transport";

export interface CheckpointInfo {
  id: string;
  chatId: string;
  parentId: string | null;
  timestamp: number;
  isDeleted: boolean;
  contentSnippet: string;
  contentLength: number;
  cumulativeEvictedTurnCount: number | null;
  triggerReason: string | null;
  parentRole: string | null;
  parentTextSnippet: string | null;
  inActivePath: boolean;
}

export interface FlowchartNode {
  id: string;
  role: string;
  parentId: string | null;
  isDeleted: boolean;
  isSummary: boolean;
  step: number | null;
  textSnippet: string;
  timestamp: number;
  status: string | null;
  isSummarizationCard: boolean;
  cumulativeEvictedTurnCount: number | null;
  triggerReason: string | null;
  checkpointParentInPath: boolean;
  row: number;
  lane: number;
  isSpine: boolean;
}

export interface FlowchartRoute {
  lane: number;
  rootNodeId: string;
  parentNodeId: string | null;
  parentRow: number;
  startRow: number;
  endRow: number;
  msgCount: number;
  isDeleted: boolean;
  snippet: string;
}

export interface FlowchartPage {
  chatId: string;
  nodes: FlowchartNode[];
  activePathIds: string[];
  currentLeafId: string | null;
  total: number;
  routes: FlowchartRoute[];
  maxLane: number;
  totalRows: number;
}

export interface LayoutEntry {
  id: string;
  row: number;
  lane: number;
  isSpine: boolean;
  checkpointParentInPath: boolean;
}

export interface FlowchartLayout {
  chatId: string;
  entries: LayoutEntry[];
  activePathIds: string[];
  currentLeafId: string | null;
  routes: FlowchartRoute[];
  maxLane: number;
  totalRows: number;
}

// The first page of nodes is this many, enough for the first screens; the rest come in pages of FLOWCHART_REST, as
// every page costs the core a layout of the whole tree.
export const FLOWCHART_PAGE = 250;
export const FLOWCHART_REST = 2500;

export class TreeClient {
  constructor(private readonly transport: Transport) {}

  checkpoints(chatId: string) {
    return (call(this.transport, "get_all_checkpoints", { chatId }) as Promise<CheckpointInfo[]>);
  }

  flowchartPage(chatId: string, offset: number, limit = FLOWCHART_PAGE) {
    return (call(this.transport, "get_message_tree_flowchart", { chatId, offset, limit }) as Promise<FlowchartPage>);
  }

  // Every node of the chat, page after page, advancing by what each page held; `progress` hears the nodes read so
  // far after each page but the last, so a view can draw before the whole tree is in.
  async flowchart(chatId: string, progress?: (partial: FlowchartPage) => void): Promise<FlowchartPage> {
    const first = await this.flowchartPage(chatId, 0);
    const nodes = [...first.nodes];
    while (nodes.length < first.total) {
      progress?.({ ...first, nodes: [...nodes] });
      const page = await this.flowchartPage(chatId, nodes.length, FLOWCHART_REST);
      if (page.nodes.length === 0) break;
      nodes.push(...page.nodes);
    }
    return { ...first, nodes };
  }

  layout(chatId: string) {
    return (call(this.transport, "get_flowchart_layout", { chatId }) as Promise<FlowchartLayout>);
  }

  // Makes the branch through a message the current one (the leaf moves to the end of its oldest line); answers the
  // new leaf. The main window follows through "branch-switched".
  switchTo(chatId: string, messageId: string) {
    return (call(this.transport, "switch_sibling", { chatId, messageId }) as Promise<string>);
  }

  branchFrom(chatId: string, messageId: string) {
    return (call(this.transport, "branch_from_message", { chatId, messageId }) as Promise<TreeSnapshot>);
  }
}
