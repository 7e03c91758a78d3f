// Where the flowchart draws things: a message's box from its row and lane, and what a scrolled view must draw
// (only the rows in sight, so a chat of ten thousand messages draws a few dozen boxes).

import type { FlowchartNode, FlowchartRoute } from "../../clients/tree";

export const ROW_HEIGHT = 48;
export const LANE_WIDTH = 220;
export const BOX_WIDTH = 196;
export const BOX_HEIGHT = 36;
export const MARGIN = 12;

export const boxX = (lane: number) => MARGIN + lane * LANE_WIDTH;
export const boxY = (row: number) => MARGIN + row * ROW_HEIGHT;
export const centreX = (lane: number) => boxX(lane) + BOX_WIDTH / 2;

export function canvasSize(totalRows: number, maxLane: number) {
  return { width: 2 * MARGIN + (maxLane + 1) * LANE_WIDTH, height: 2 * MARGIN + Math.max(totalRows, 1) * ROW_HEIGHT };
}

// The rows in sight for a scroll offset and view height, with `spare` rows either side.
export function visibleRows(scrollTop: number, viewHeight: number, totalRows: number, spare = 10): [number, number] {
  const first = Math.max(0, Math.floor((scrollTop - MARGIN) / ROW_HEIGHT) - spare);
  const last = Math.min(totalRows - 1, Math.ceil((scrollTop + viewHeight - MARGIN) / ROW_HEIGHT) + spare);
  return [first, Math.max(first - 1, last)];
}

// The nodes, indexed by their row (a row holds one message).
export function byRow(nodes: FlowchartNode[], totalRows: number): (FlowchartNode | undefined)[] {
  const rows: (FlowchartNode | undefined)[] = new Array(Math.max(totalRows, 0));
  for (const node of nodes) if (node.row >= 0 && node.row < rows.length) rows[node.row] = node;
  return rows;
}

// The routes to draw in rows first..last: their lane line or the connector from their parent crosses those rows.
export function routesInView(routes: FlowchartRoute[], first: number, last: number): FlowchartRoute[] {
  return routes.filter((route) => {
    const top = route.parentRow >= 0 ? Math.min(route.parentRow, route.startRow) : route.startRow;
    return top <= last && route.endRow >= first;
  });
}
