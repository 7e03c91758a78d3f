// The message tree's commands for the panels: checkpoints, the flowchart's pages and layout, switching the current
// branch and branching from a message.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { CheckpointInfo, FlowchartData, FlowchartLayoutData, FlowchartNode, FlowchartRoute, NodeLayoutEntry } from "@morvane/commands";

export type { CheckpointInfo, FlowchartNode, FlowchartRoute };
export type FlowchartPage = FlowchartData;
export type LayoutEntry = NodeLayoutEntry;

export type FlowchartLayout = FlowchartLayoutData;

// The first page of nodes is this many, enough for the first screens; the rest come in pages of FLOWCHART_REST, as
// every page costs the core a layout of the whole tree.
export const FLOWCHART_PAGE = 250;
export const FLOWCHART_REST = 2500;

export class TreeClient {
  constructor(private readonly transport: Transport) {}

  checkpoints(chatId: string) {
    return call(this.transport, "get_all_checkpoints", { chatId });
  }

  flowchartPage(chatId: string, offset: number, limit = FLOWCHART_PAGE) {
    return call(this.transport, "get_message_tree_flowchart", { chatId, offset, limit });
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
    return call(this.transport, "get_flowchart_layout", { chatId });
  }

  // Makes the branch through a message the current one (the leaf moves to the end of its oldest line); answers the
  // new leaf. The main window follows through "branch-switched".
  switchTo(chatId: string, messageId: string) {
    return call(this.transport, "switch_sibling", { chatId, messageId });
  }

  branchFrom(chatId: string, messageId: string) {
    return call(this.transport, "branch_from_message", { chatId, messageId });
  }
}
