import type { ComponentChildren } from "preact";
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Icon } from "../icons/icons";
import type { SiblingInfo, StoredMessage } from "./branches";
import { estimatedHeight, MessageView, type MessageActions } from "./message_view";
import type { RunState } from "./run";

// How far from the end the view still counts as at the end, in pixels.
const AT_END = 4;
// How long a deleted message can be brought back from the bar.
const UNDO_MS = 10000;
const SCROLL_KEYS_UP = new Set(["ArrowUp", "PageUp", "Home"]);

// A chat opens at its end with only the messages that fill about FIRST_VIEWS views drawn (at least the last two);
// those above follow after the first paint, STEP_VIEWS views' worth at a time, one step a frame. Drawing a long
// chat's every message and tool card at once held up its first paint by the whole chat's render and style; smaller
// steps cost the window more in all, each frame paying its own layout and painting.
const FIRST_VIEWS = 1;
const STEP_VIEWS = 20;

// How many of the first `messages` stay undrawn when the last ones filling `views` views of `height` pixels are
// drawn (by their estimated heights).
export function undrawnAbove(messages: StoredMessage[], height: number, views: number): number {
  let left = height * views;
  let index = messages.length;
  while (index > 0 && (left > 0 || messages.length - index < 2)) left -= estimatedHeight(messages[--index]);
  return index;
}

// A message is drawn again only when what it shows changes: the window renders on every change of its stores (a
// command in flight, a streamed batch), and a long chat's every message would be compared each time.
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
// first message starting in the view stays where it is: a message above it laid out for the first time as it comes
// into view (its height only estimated before) moves the view with it. The browser's own anchoring is off, since
// it fought the following.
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

  // The first message starting in the view (the last one, when it starts above it), and where it stands.
  private remember() {
    const messages = this.box.firstElementChild?.children;
    this.anchor = null;
    if (!messages?.length) return;
    const top = this.box.getBoundingClientRect().top;
    let low = 0;
    let high = messages.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (messages[middle].getBoundingClientRect().top >= top) high = middle;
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

export function MessageList({ chatId, leafId, messages, siblings, runs, busy, actions, onRestore, children, after }: {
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
}) {
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const follow = useRef<FollowScroll | null>(null);
  const [away, setAway] = useState(false);
  const [deleted, setDeleted] = useState<StoredMessage | null>(null);
  // The messages at the top not drawn yet, for the chat they were counted in; a chat opened (or its first messages
  // arriving) counts them again.
  const undrawn = useRef({ chatId: "", count: 0 });
  const [, drewMore] = useState(0);
  if (undrawn.current.chatId !== chatId || (messages.length && !undrawn.current.chatId)) {
    const height = box.current?.clientHeight || window.innerHeight;
    undrawn.current = { chatId: messages.length ? chatId : "", count: undrawnAbove(messages, height, FIRST_VIEWS) };
  }
  const hidden = Math.min(undrawn.current.count, messages.length);
  const shown = useRef(messages);
  shown.current = messages;
  useEffect(() => {
    if (hidden === 0) return;
    // After the frame that shows what was drawn: a timer set in a frame's callback runs once it is on screen.
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        const height = box.current?.clientHeight || window.innerHeight;
        undrawn.current = { ...undrawn.current, count: undrawnAbove(shown.current.slice(0, hidden), height, STEP_VIEWS) };
        drewMore((n) => n + 1);
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [hidden, chatId]);

  useLayoutEffect(() => {
    const scroller = new FollowScroll(box.current!, (following, far) => setAway(!following && far));
    follow.current = scroller;
    const observer = new ResizeObserver(() => scroller.resized());
    observer.observe(content.current!);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    follow.current?.toEnd();
  }, [chatId, leafId]);

  useEffect(() => {
    setDeleted(null);
  }, [chatId]);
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
          {messages.slice(hidden).map((message, index) => (
            <DrawnMessage
              key={message.id}
              message={message}
              siblings={siblings}
              run={runs[message.id] ?? null}
              busy={busy}
              actions={withUndo}
              latest={hidden + index === messages.length - 1}
            />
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
