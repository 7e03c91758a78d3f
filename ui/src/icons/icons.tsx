// The interface's icons: line drawings on a 24-unit square, drawn in the text's colour. They are SVG rather than
// emoji or symbol characters, which a machine without an emoji font shows as empty boxes.

const PATHS = {
  copy: "M9 9h11v11H9z M5 15H4V4h11v1",
  check: "M5 12.5l4.5 4.5L19 7.5",
  wrap: "M4 6h16 M4 12h13a3 3 0 0 1 0 6h-4 M15 15.5L12.5 18l2.5 2.5 M4 18h5",
  edit: "M4 20h4L19 9l-4-4L4 16z M13.5 6.5l4 4",
  retry: "M20 11a8 8 0 0 0-14.6-4.5 M5 3v4h4 M4 13a8 8 0 0 0 14.6 4.5 M19 21v-4h-4",
  trash: "M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13 M10 11v6 M14 11v6",
  info: "M12 21a9 9 0 1 0 0-18a9 9 0 0 0 0 18z M12 11v6 M12 7.5v.5",
  arrowDown: "M12 4v16 M6 14l6 6 6-6",
  alert: "M12 3.5L22 20H2z M12 10v4.5 M12 17v.5",
  x: "M6 6l12 12 M18 6L6 18",
  stop: "M7 7h10v10H7z",
  chevronRight: "M9 5l7 7-7 7",
  chevronLeft: "M15 5l-7 7 7 7",
  file: "M6 3h8l5 5v13H6z M14 3v5h5",
  paperclip: "M16 7l-7.5 7.5a2 2 0 0 0 3 3L19 10a4 4 0 0 0-6-6l-7.5 7.5a6 6 0 0 0 8.5 8.5L20 14",
  terminal: "M4 5h16v14H4z M7 10l3 2-3 2 M12 15h5",
  search: "M10.5 17a6.5 6.5 0 1 0 0-13a6.5 6.5 0 0 0 0 13z M15.5 15.5L20 20",
  tool: "M14.5 6.5a4 4 0 0 0 5 5L21 13l-8 8-3-3 8-8z M3 21l6-6",
  spark: "M12 3v4 M12 17v4 M3 12h4 M17 12h4 M6 6l2.5 2.5 M15.5 15.5L18 18 M18 6l-2.5 2.5 M8.5 15.5L6 18",
  undo: "M9 14L4 9l5-5 M4 9h10a6 6 0 0 1 0 12h-3",
  key: "M8 15a4 4 0 1 0 0-8a4 4 0 0 0 0 8z M12 11h9 M18 11v3 M15 11v2",
  branch: "M6 3v12 M6 15a3 3 0 1 0 0 6a3 3 0 0 0 0-6z M18 9a3 3 0 1 0 0-6a3 3 0 0 0 0 6z M18 9c0 6-12 3-12 9",
  plus: "M12 5v14 M5 12h14",
  sidebar: "M4 5h16v14H4z M9 5v14",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 0 0 0-6z M12 3v3 M12 18v3 M3 12h3 M18 12h3 M5.6 5.6l2.1 2.1 M16.3 16.3l2.1 2.1 M5.6 18.4l2.1-2.1 M16.3 7.7l2.1-2.1",
  panels: "M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z",
  gauge: "M4 18a8 8 0 1 1 16 0 M12 18l4-6",
  folder: "M3 6h6l2 2h10v11H3z",
  circle: "M12 20a8 8 0 1 0 0-16a8 8 0 0 0 0 16z",
  progress: "M12 20a8 8 0 1 0 0-16a8 8 0 0 0 0 16z M12 4a8 8 0 0 1 0 16z",
  done: "M12 20a8 8 0 1 0 0-16a8 8 0 0 0 0 16z M8 12.5l2.5 2.5L16 9.5",
  skip: "M12 20a8 8 0 1 0 0-16a8 8 0 0 0 0 16z M9 9l3 3-3 3 M13 9l3 3-3 3",
  clock: "M12 20a8 8 0 1 0 0-16a8 8 0 0 0 0 16z M12 7.5V12l3 2",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor"
         stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">
      <path d={PATHS[name]} />
    </svg>
  );
}

// The same icon as a node of `document`, for views built outside the component tree (rendered Markdown).
export function iconElement(document: Document, name: IconName, size = 16): SVGSVGElement {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  for (const [key, value] of Object.entries({
    class: "icon", width: String(size), height: String(size), viewBox: "0 0 24 24", "aria-hidden": "true", fill: "none",
    stroke: "currentColor", "stroke-width": "1.8", "stroke-linecap": "round", "stroke-linejoin": "round",
  }))
    svg.setAttribute(key, value);
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", PATHS[name]);
  svg.append(path);
  return svg;
}
