import type { ComponentChildren } from "preact";
import { Component, render } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Icon } from "../icons/icons";
import { renderingWaits } from "../render/streaming";
import type { SiblingInfo, StoredMessage } from "./branches";
import { DrawnOutOfSight } from "./markdown_view";
import { estimatedHeight, MessageView, type MessageActions } from "./message_view";
import type { RunState } from "./run";

// How far from the end the view still counts as at the end, in pixels.
const AT_END = 4;
// How long a deleted message can be brought back from the bar.
const UNDO_MS = 10000;
const SCROLL_KEYS_UP = new Set(["ArrowUp", "PageUp", "Home"]);

// A chat opens at its end with only the messages that fill about FIRST_VIEWS views drawn (at least the last two); those
// above follow after the first paint, one step a frame, each step as many messages as STEP_MS of drawing holds by what
// the step before cost a message (FIRST_STEP at first, then at most eight times the step before, and a rest under a
// quarter of a step drawn with it rather than in a frame of its own). Drawing a long chat's every message and tool card
// at once held up its first paint by the whole chat's render and style, and steps of a fixed count made frames of a
// quarter of a second in the window. Until they are drawn, the messages above keep their place: a block as tall as
// their estimated heights (the heights they take out of view once drawn), so that a step changes no height and the view
// does not move. Moved, the window paints the whole view again, twice a step. A step shares its frame with the
// rendering of the new messages' Markdown (the frames' budget in render/streaming.ts) while that waits; when none does
// (a chat opened again, its blocks kept), the step has the frame to itself, STEP_ALONE_MS: each frame costs the window
// 10 to 25 ms beside the script, and the steps of 25 ms drew a chat opened again in five or six frames where three do.
const FIRST_VIEWS = 1;
const FIRST_STEP = 8;
const STEP_MS = 25;
const STEP_ALONE_MS = 65;
// How long a frame may have been held by its own drawing for the next step to go into the frame after it at once.
const FRAME_HELD_MS = 50;
// The room between two messages: the content's `gap` in conversation.css.
const MESSAGE_GAP = 12;

// How many of the first `messages` stay undrawn when the last ones filling `views` views of `height` pixels are
// drawn (by their estimated heights).
export function undrawnAbove(messages: StoredMessage[], height: number, views: number): number {
  let left = height * views;
  let index = messages.length;
  while (index > 0 && (left > 0 || messages.length - index < 2)) left -= estimatedHeight(messages[--index]);
  return index;
}

// A message is drawn again only when what it shows changes: the window renders on every change of the stores it
// shows (commands starting or ending its busy state, a streamed batch), and a long chat's every message would be
// compared each time.
type MessageProps = Parameters<typeof MessageView>[0];
class DrawnMessage extends Component<MessageProps> {
  shouldComponentUpdate(next: MessageProps) {
    const now = this.props as MessageProps;
    return (Object.keys(next) as (keyof MessageProps)[]).some((key) => next[key] !== now[key]);
  }
  render(props: MessageProps) {
    return <MessageView {...props} />;
  }
}

// Whether the view follows the end of a growing conversation. Following ends only by the person's own doing: a wheel
// or touch scroll up, a key that scrolls up, or dragging the scroll bar up; a view brought back to the end follows
// again. Content that grows, shrinks or is drawn again (an answer's final rendering) never ends it: while following,
// every change of the content's size puts the view back at the end before the frame is painted. Otherwise the
// message at the top of the view stays where it is: a message above it laid out for the first time as it comes
// into view (its height only estimated before) moves the view with it. That is the message the view's top edge
// falls in, not the first one starting below it: a long answer can fill the view and more, and the messages
// between its top and the next one's, laid out meanwhile, moved what was read by their change of height, so that
// a view dragged into the middle of a long chat showed three places in three frames. The browser's own anchoring is
// off, since it fought the following.
export class FollowScroll {
  following = true;
  private pointerDown = false;
  private lastTop = 0;
  private anchor: { node: Element; top: number } | null = null;

  constructor(
    private readonly box: HTMLElement,
    private readonly onChange: (following: boolean, away: boolean) => void,
  ) {}

  distance(): number {
    return this.box.scrollHeight - this.box.scrollTop - this.box.clientHeight;
  }

  private set(following: boolean) {
    this.following = following;
    this.onChange(following, this.distance() > AT_END);
  }

  toEnd() {
    // A box out of the page (a chat's list before it is put there) has no size, and reading one would lay out the
    // page as it stands, for nothing: it follows the end, and is brought there once the page lays it out.
    if (!this.box.isConnected) {
      this.following = true;
      this.onChange(true, false);
      return;
    }
    this.box.scrollTop = this.box.scrollHeight;
    this.lastTop = this.box.scrollTop;
    this.set(true);
  }

  // The content changed size.
  resized() {
    if (this.following) return this.toEnd();
    // The anchor keeps the place it was given, not the place the last correction reached: the view scrolls by whole
    // pixels, and remembering each rounded place would let a chat laid out in many steps drift pixel by pixel.
    const anchor = this.anchor;
    if (anchor?.node.isConnected) {
      const moved = this.offset(anchor.node) - anchor.top;
      if (moved) {
        this.box.scrollTop += moved;
        this.lastTop = this.box.scrollTop;
      }
    } else {
      this.remember();
    }
    this.onChange(false, this.distance() > AT_END);
  }

  // Where a message stands from the top of the view.
  private offset(node: Element): number {
    return node.getBoundingClientRect().top - this.box.getBoundingClientRect().top;
  }

  // The message the view's top edge falls in (the first one below it, when it falls between two; the last one, when
  // every message ends above it), and where it stands.
  private remember() {
    const messages = this.box.firstElementChild?.children;
    this.anchor = null;
    if (!messages?.length) return;
    const top = this.box.getBoundingClientRect().top;
    let low = 0;
    let high = messages.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (messages[middle].getBoundingClientRect().bottom > top) high = middle;
      else low = middle + 1;
    }
    this.anchor = { node: messages[low], top: this.offset(messages[low]) };
  }

  wheel(deltaY: number) {
    if (deltaY < 0) this.set(false);
  }

  touch() {
    this.set(false);
  }

  key(key: string) {
    if (SCROLL_KEYS_UP.has(key)) this.set(false);
  }

  pointer(down: boolean) {
    this.pointerDown = down;
  }

  scrolled() {
    const top = this.box.scrollTop;
    const up = top < this.lastTop;
    // A scroll of our own making (a correction or the way to the end) leaves the anchor as it was given.
    const ours = top === this.lastTop;
    this.lastTop = top;
    if (!this.following && !ours) this.remember();
    if (this.distance() <= AT_END) {
      if (!this.following) this.set(true);
    } else if (up && this.pointerDown && this.following) {
      this.set(false);
    } else if (!this.following) {
      this.onChange(false, true);
    }
  }
}

type ListProps = {
  chatId: string;
  // The current leaf: a new question or branch brings the view to the end.
  leafId: string | null | undefined;
  messages: StoredMessage[];
  siblings: Record<string, SiblingInfo> | undefined;
  runs: Record<string, RunState>;
  busy: boolean;
  actions: MessageActions;
  // Brings a deleted message back (the undo of its deletion).
  onRestore(message: StoredMessage): Promise<unknown>;
  // Shown above the messages (the first-start welcome).
  children?: ComponentChildren;
  // Shown under them (the messages queued for the running answer).
  after?: ComponentChildren;
};

export function MessageList({ chatId, leafId, messages, siblings, runs, busy, actions, onRestore, children, after, shown = true, viewHeight }:
  ListProps & {
    // Whether the list is the open chat's: a list kept hidden (a chat left, see ChatMessages) draws no further, and
    // shown again it is brought to its end.
    shown?: boolean;
    // The height of the view the list will fill, while it has none of its own yet.
    viewHeight?: () => number;
  }) {
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const follow = useRef<FollowScroll | null>(null);
  const [away, setAway] = useState(false);
  const [deleted, setDeleted] = useState<StoredMessage | null>(null);
  // The messages at the top not drawn yet, for the chat they were counted in; a chat opened (or its first messages
  // arriving) counts them again. `step`: how many the next step draws; `began`: when the step being drawn began;
  // `above`: how many were left undrawn as the chat opened, which are drawn out of sight.
  const undrawn = useRef({ chatId: "", count: 0, step: FIRST_STEP, began: 0, above: 0 });
  const [, drewMore] = useState(0);
  if (undrawn.current.chatId !== chatId || (messages.length && !undrawn.current.chatId)) {
    const height = box.current?.clientHeight || viewHeight?.() || window.innerHeight;
    const count = undrawnAbove(messages, height, FIRST_VIEWS);
    undrawn.current = { chatId: messages.length ? chatId : "", count, step: FIRST_STEP, began: 0, above: count };
  }
  const hidden = Math.min(undrawn.current.count, messages.length);
  const reserved = useMemo(
    () => messages.slice(0, hidden).reduce((height, message) => height + estimatedHeight(message) + MESSAGE_GAP, -MESSAGE_GAP),
    [messages, hidden]);
  // What the step just drawn cost a message sizes the next one.
  const drawnBefore = useRef(messages.length - hidden);
  useLayoutEffect(() => {
    const state = undrawn.current;
    const drawn = messages.length - hidden - drawnBefore.current;
    drawnBefore.current = messages.length - hidden;
    if (!state.began || drawn <= 0) return;
    const each = (performance.now() - state.began) / drawn;
    const room = renderingWaits() ? STEP_MS : STEP_ALONE_MS;
    state.step = Math.max(2, Math.min(8 * state.step, Math.round(room / Math.max(each, 0.1))));
    state.began = 0;
  });
  // The next step goes into the frame after the one that shows what was drawn: it waits for that frame to begin (a
  // frame request made as the step is put in the page) and for the frame's painting (a task after it). The page's
  // effects, which ran the step before, run ahead of a frame that is late (a busy machine, the tree just parsed), and
  // a step drawn then shared its frame (110 to 130 ms in the window). When that frame has been held FRAME_HELD_MS by
  // then (the first of a chat, on a busy machine), the step waits for the frame after it: drawn at once it kept the
  // next frame from beginning for over 100 ms. (Waiting for one more frame every time left every other frame of the
  // drawing idle.)
  useLayoutEffect(() => {
    if (hidden === 0 || !shown) return;
    let timer = 0;
    const draw = () => {
      const state = undrawn.current;
      const rest = hidden - state.step;
      undrawn.current = { ...state, count: rest < state.step / 4 ? 0 : rest, began: performance.now() };
      drewMore((n) => n + 1);
    };
    // `began`: when the frame began, before its callbacks (the Markdown of the messages it shows) ran.
    let frame = requestAnimationFrame((began) => {
      timer = window.setTimeout(() => {
        if (performance.now() - began < FRAME_HELD_MS) return draw();
        frame = requestAnimationFrame(() => (timer = window.setTimeout(draw)));
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [hidden, chatId, shown]);

  useLayoutEffect(() => {
    const scroller = new FollowScroll(box.current!, (following, far) => setAway(!following && far));
    follow.current = scroller;
    const observer = new ResizeObserver(() => scroller.resized());
    observer.observe(content.current!);
    return () => observer.disconnect();
  }, []);

  // A list shown again is brought to its end (hidden, it kept no scroll position); a new one, put in the page after
  // this (see ChatMessages), as its size changes.
  useLayoutEffect(() => {
    if (shown) follow.current?.toEnd();
  }, [chatId, leafId, shown]);

  useEffect(() => {
    setDeleted(null);
  }, [chatId, shown]);
  useEffect(() => {
    if (!deleted) return;
    const timer = setTimeout(() => setDeleted(null), UNDO_MS);
    return () => clearTimeout(timer);
  }, [deleted]);

  const withUndo: MessageActions = useMemo(() => ({
    ...actions,
    onDelete: (message) => {
      actions.onDelete(message);
      setDeleted(message);
    },
  }), [actions]);

  return (
    <div class="conversation">
      <div
        class="messages"
        data-testid="messages"
        data-scroll-box
        ref={box}
        onScroll={() => follow.current?.scrolled()}
        onWheel={(e) => follow.current?.wheel(e.deltaY)}
        onTouchMove={() => follow.current?.touch()}
        onKeyDown={(e) => follow.current?.key(e.key)}
        onPointerDown={(e) => follow.current?.pointer(e.target === box.current)}
        onPointerUp={() => follow.current?.pointer(false)}
      >
        <div class="messages-content" ref={content}>
          {children}
          {hidden > 0 && <div class="messages-undrawn" aria-hidden="true" style={{ height: `${reserved}px` }} />}
          {messages.slice(hidden).map((message, index) => (
            <DrawnOutOfSight.Provider key={message.id} value={hidden + index < undrawn.current.above}>
              <DrawnMessage
                message={message}
                siblings={siblings}
                run={runs[message.id] ?? null}
                busy={busy}
                actions={withUndo}
                latest={hidden + index === messages.length - 1}
              />
            </DrawnOutOfSight.Provider>
          ))}
          {after}
        </div>
      </div>
      {away && (
        <button type="button" class="jump-latest" onClick={() => follow.current?.toEnd()}>
          <Icon name="arrowDown" size={14} />Latest
        </button>
      )}
      {deleted && (
        <div class="undo-bar" role="status" data-testid="undo-delete">
          <span>{deleted.role === "user" ? "Message deleted." : "Answer deleted."}</span>
          <button type="button" onClick={() => {
            const message = deleted;
            setDeleted(null);
            void onRestore(message);
          }}><Icon name="undo" size={14} />Undo</button>
          <button type="button" class="icon-button" aria-label="Dismiss" title="Dismiss" onClick={() => setDeleted(null)}><Icon name="x" size={14} /></button>
        </div>
      )}
    </div>
  );
}

// A chat's list and the element it is drawn in: shown while the chat is open, kept hidden in the page once left.
type Kept = { key: number; chatId: string; container: HTMLDivElement; props: ListProps };
let nextKey = 0;

// A list drawn in an element of its own, with the contexts of where it stands; drawn again only when what it is
// given changes (a list kept, left as it was, is not).
type KeptProps = { container: HTMLElement; list: ListProps; shown: boolean; viewHeight?: () => number };
class Contexts extends Component<{ context: object; children: ComponentChildren }> {
  getChildContext() {
    return this.props.context;
  }
  render() {
    return this.props.children;
  }
}
class KeptList extends Component<KeptProps> {
  shouldComponentUpdate(next: KeptProps) {
    return next.list !== this.props.list || next.shown !== this.props.shown;
  }
  render({ container, list, shown, viewHeight }: KeptProps) {
    // Hidden (and inert) before the list draws, so that a list shown again measures itself as shown.
    container.toggleAttribute("inert", !shown);
    render(<Contexts context={this.context as object}><MessageList {...list} shown={shown} viewHeight={viewHeight} /></Contexts>, container);
    return null;
  }
  componentWillUnmount() {
    render(null, this.props.container);
    this.props.container.remove();
  }
}

// The open chat's messages, and the last chat left's as they were drawn: opened again, that chat is shown as it was
// rather than drawn again in steps, which took a 60-answer chat five frames and more. The chat left stays in the page,
// hidden and skipped by the rendering (content-visibility), so that the engine keeps its styles and layout: the
// window's engine took 12 to 20 ms to insert and style a 60-answer chat put back, where showing it takes 2 to 6. It is
// inert as well: the window's engine still let a few of its skipped buttons take the focus, and inert content is
// neither focused, found by a page search nor read by a screen reader. A chat opened without a tree kept (`loading`:
// it was read again, having had an answer streaming) is drawn anew.
export function ChatMessages(props: ListProps & { loading: boolean }) {
  const { loading, ...list } = props;
  const place = useRef<HTMLDivElement>(null);
  const lists = useRef<Kept[]>([]);
  const [open, left] = lists.current;
  let current: Kept;
  if (open?.chatId === list.chatId) {
    current = open;
  } else if (left?.chatId === list.chatId && !loading) {
    current = left;
  } else {
    const container = document.createElement("div");
    container.className = "conversation-kept";
    current = { key: ++nextKey, chatId: list.chatId, container, props: list };
  }
  current.props = list;
  // The chat left last that has messages: a new chat left (its welcome) is not worth keeping, nor the list of the chat
  // drawn anew.
  const other = [open, left].find((kept) => kept && kept.chatId !== current.chatId && kept.props.messages.length);
  lists.current = other ? [current, other] : [current];
  // The lists are drawn (each in a render of its own) before the place is in the page: a new one is put in it after.
  useLayoutEffect(() => {
    for (const { container } of lists.current) if (container.parentNode !== place.current) place.current!.append(container);
  });
  // A new list counts what fills the view by the height of the list it replaces, still shown as it draws.
  const viewHeight = () =>
    place.current?.querySelector<HTMLElement>(":scope > :not([inert]) .messages")?.clientHeight ?? 0;
  return (
    <>
      <div class="conversation-place" ref={place} />
      {lists.current.map((kept) => (
        <KeptList key={kept.key} container={kept.container} list={kept.props} shown={kept === current}
                  viewHeight={kept === current ? viewHeight : undefined} />
      ))}
    </>
  );
}
