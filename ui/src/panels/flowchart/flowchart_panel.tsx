// The chat's whole message tree as lanes and nodes: the current branch runs down the first lane, every other branch
// in a lane of its own beside it. Only the rows in sight are drawn. Clicking a node makes its branch the current
// one in the main window; the drawing follows changes made anywhere.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { TreeClient, type FlowchartNode, type FlowchartPage } from "../../clients/tree";
import type { PanelProps } from "../panel_props";
import { BOX_HEIGHT, BOX_WIDTH, boxX, boxY, byRow, canvasSize, centreX, routesInView, visibleRows } from "./geometry";
import { plainLabel } from "../format";

// A box's label is drawn in this font and cut to the box's inner width, measured, so it never runs over the box's
// edge or the lines beside it however wide its letters are.
const LABEL_FONT = "12px system-ui, sans-serif";
const LABEL_INSET = 8;
let measuring: CanvasRenderingContext2D | null = null;
function fitted(text: string): string {
  measuring ??= document.createElement("canvas").getContext("2d");
  if (!measuring) return text;
  measuring.font = LABEL_FONT;
  const room = BOX_WIDTH - 2 * LABEL_INSET;
  if (measuring.measureText(text).width <= room) return text;
  let fits = 0;
  for (let low = 0, high = text.length - 1; low <= high; ) {
    const middle = (low + high) >> 1;
    if (measuring.measureText(text.slice(0, middle).trimEnd() + "…").width <= room) {
      fits = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return text.slice(0, fits).trimEnd() + "…";
}

function nodeClass(node: FlowchartNode, leaf: string | null | undefined): string {
  return [
    "node",
    node.role === "user" ? "user" : "model",
    node.isSpine ? "spine" : "",
    node.isDeleted ? "deleted" : "",
    node.isSummary ? "summary" : "",
    node.id === leaf ? "leaf" : "",
  ].filter(Boolean).join(" ");
}

export function FlowchartPanel({ transport, chatId, attempt }: PanelProps) {
  const client = useMemo(() => new TreeClient(transport), [transport]);
  const [chart, setChart] = useState<FlowchartPage | null>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const box = useRef<HTMLDivElement>(null);

  // The first page is drawn at once; a newer load makes an older one's pages stale.
  const loads = useRef(0);
  const load = useCallback(() => {
    const mine = ++loads.current;
    const show = (partial: FlowchartPage) => mine === loads.current && setChart(partial);
    return attempt(async () => show(await client.flowchart(chatId, show)));
  }, [attempt, client, chatId]);
  // A branch switch moves no message: the places are read again, the texts kept.
  const relayout = useCallback(() =>
    attempt(async () => {
      const layout = await client.layout(chatId);
      const places = new Map(layout.entries.map((entry) => [entry.id, entry]));
      setChart((old) => old && {
        ...old,
        currentLeafId: layout.currentLeafId,
        activePathIds: layout.activePathIds,
        routes: layout.routes,
        maxLane: layout.maxLane,
        totalRows: layout.totalRows,
        nodes: old.nodes.map((node) => {
          const place = places.get(node.id);
          return place ? { ...node, row: place.row, lane: place.lane, isSpine: place.isSpine } : node;
        }),
      });
    }), [attempt, client, chatId]);
  useEffect(() => {
    load();
    const stops = [
      transport.listen("tree-update", (tree) => tree.chatId === chatId && load()),
      transport.listen("branch-switched", (switched) => switched.chatId === chatId && relayout()),
    ];
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, [transport, chatId, load, relayout]);

  // Measured again once the chart is drawn, when its scrolling box first exists.
  const drawn = chart !== null;
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setView({ top: element.scrollTop, height: element.clientHeight });
    measure();
    let frame = 0;
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    return () => {
      element.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
      cancelAnimationFrame(frame);
    };
  }, [drawn]);

  const rows = useMemo(() => (chart ? byRow(chart.nodes, chart.totalRows) : []), [chart]);
  if (chart === null) return null;
  if (chart.nodes.length === 0) return <p class="empty">This chat has no messages yet. Its tree of questions, answers and branches appears here.</p>;

  const [first, last] = visibleRows(view.top, view.height, chart.totalRows);
  const size = canvasSize(chart.totalRows, chart.maxLane);
  const spineRows = chart.nodes.filter((node) => node.isSpine).map((node) => node.row);
  const spineTop = Math.max(first, Math.min(...spineRows)), spineBottom = Math.min(last, Math.max(...spineRows));
  const shown = rows.slice(first, last + 1).filter((node): node is FlowchartNode => node !== undefined);
  return (
    <div class="flowchart" data-testid="flowchart">
      <p class="note">
        {chart.total.toLocaleString("en-US")} messages, {chart.routes.length === 1 ? "1 branch" : `${chart.routes.length} branches`} beside the current one. Click a message to make its branch current.
      </p>
      <div class="flowchart-view" ref={box}>
        <svg width={size.width} height={size.height} role="tree" aria-label="Message tree" style={{ font: LABEL_FONT }}>
          {spineRows.length > 0 && spineTop <= spineBottom && (
            <line class="lane spine" x1={centreX(0)} x2={centreX(0)} y1={boxY(spineTop)} y2={boxY(spineBottom) + BOX_HEIGHT} />
          )}
          {routesInView(chart.routes, first, last).map((route) => (
            <g key={route.rootNodeId} class={route.isDeleted ? "route deleted" : "route"}>
              <line class="lane" x1={centreX(route.lane)} x2={centreX(route.lane)} y1={boxY(route.startRow)} y2={boxY(route.endRow) + BOX_HEIGHT} />
              {route.parentRow >= 0 && rows[route.parentRow] && (
                <path class="branch" d={`M${boxX(rows[route.parentRow]!.lane) + BOX_WIDTH} ${boxY(route.parentRow) + BOX_HEIGHT / 2} H${centreX(route.lane)} V${boxY(route.startRow)}`} />
              )}
            </g>
          ))}
          {shown.map((node) => {
            const clickable = !node.isDeleted && !node.isSummary && node.id !== chart.currentLeafId;
            return (
              <g
                key={node.id}
                class={nodeClass(node, chart.currentLeafId)}
                transform={`translate(${boxX(node.lane)} ${boxY(node.row)})`}
                role="treeitem"
                aria-current={node.id === chart.currentLeafId ? "true" : undefined}
                aria-label={`${node.role === "user" ? "Question" : node.isSummary ? "Summary" : "Answer"}: ${plainLabel(node.textSnippet)}`}
                data-testid="flowchart-node"
                data-id={node.id}
                tabIndex={clickable ? 0 : -1}
                onClick={() => clickable && attempt(() => client.switchTo(chatId, node.id))}
                onKeyDown={(e) => clickable && (e.key === "Enter" || e.key === " ") && attempt(() => client.switchTo(chatId, node.id))}
              >
                <title>{plainLabel(node.textSnippet)}</title>
                <rect width={BOX_WIDTH} height={BOX_HEIGHT} rx={6} />
                <text x={LABEL_INSET} y={BOX_HEIGHT / 2 + 4}>{fitted((node.role === "user" ? "Q " : node.isSummary ? "Σ " : "A ") + plainLabel(node.textSnippet))}</text>
              </g>
            );
          })}
        </svg>
      </div>
    </div>
  );
}
