// The body of an async function run in the interface's page, in the desktop window and in Chromium alike: opens the
// chat titled TITLE from the chat list, as a click does, and times its painting from the click; then leaves it for
// the one-message chat titled SHORT, opens TITLE again and SHORT again, each a switch between chats opened once.
// `first` is the frame that drew the first paragraph of one of TITLE's answers, `all` the one that drew the last of
// the MARKERS sixth-level headings that close each answer (the whole chat); `leave` the frame that drew SHORT's
// answer after TITLE, `again` and `againAll` TITLE's figures at its second opening, `back` SHORT's at its second.
// Each is taken in a task after the frame's callbacks, once the frame is on screen, and the next switch waits for
// the whole chat to be drawn. Where the time of the first opening went: `calls`, the bridge's calls meanwhile in
// the desktop window (command, ms from the click to the call, ms it took, characters of its answer), and `frames`,
// the gaps between frames (a long one is a frame held up by script, style or layout), `againFrames` those of the
// second opening. The chat the window remembers
// opening is forgotten again, so that the next start opens none.
const painted = (test, limit = 120000) =>
  new Promise((resolve) => {
    const began = performance.now();
    const tick = () => {
      if (test()) setTimeout(() => resolve(performance.now()), 0);
      else if (performance.now() - began > limit) resolve(NaN);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
// The open chat's messages (the last chat left is kept beside them, hidden).
const SHOWN = ".conversation-kept:not([inert]) .messages";
const titled = (title) => [...document.querySelectorAll(".chat-list .chat-title")].find((node) => node.textContent === title);
await painted(() => titled(TITLE) && titled(SHORT));
const calls = [];
const fetched = window.fetch;
let start = 0;
window.fetch = async function (address, ...rest) {
  const command = /\/__morvane__\/invoke\/([^?]+)/.exec(String(address))?.[1];
  if (!command) return fetched.call(this, address, ...rest);
  const began = performance.now();
  const response = await fetched.call(this, address, ...rest);
  const text = await response.clone().text();
  calls.push([decodeURIComponent(command), Math.round(began - start), Math.round(performance.now() - began), text.length]);
  return response;
};
// What the page's own script took in each frame: every frame callback, timer and resize observer's callback is
// timed up to the end of the microtasks it queued (the interface's rendering runs in those), so that a long frame
// shows whether the script or the browser's style, layout and painting held it up. `parts` holds, per frame of the
// first opening, [ms from the click, gap, script ms in frame callbacks, in timers, in resize observers, messages
// drawn, Markdown blocks drawn].
// With LAYOUT set, the style and layout a frame callback or timer left to do is forced after it and timed apart.
const script = [0, 0, 0, 0];
const forced = typeof LAYOUT !== "undefined";
const timed = (callback, kind) => function (...args) {
  const began = performance.now();
  try {
    return callback.apply(this, args);
  } finally {
    queueMicrotask(() => {
      const ended = performance.now();
      script[kind] += ended - began;
      if (forced && kind < 2) {
        void document.body.offsetHeight;
        script[3] += performance.now() - ended;
      }
    });
  }
};
const frameRequest = window.requestAnimationFrame;
const timer = window.setTimeout;
const Observer = window.ResizeObserver;
window.requestAnimationFrame = (callback) => frameRequest.call(window, timed(callback, 0));
window.setTimeout = (callback, ...rest) => timer.call(window, typeof callback === "function" ? timed(callback, 1) : callback, ...rest);
window.ResizeObserver = class extends Observer { constructor(callback) { super(timed(callback, 2)); } };
// The gaps between frames while the long chat opens, the first time and again.
// Only the frames after the click count.
let clicked = 0;
const watch = () => {
  const seen = { frames: [], parts: [], done: false };
  let last = 0;
  clicked = 0;
  const frame = (now) => {
    if (last && clicked && last >= clicked) {
      seen.frames.push(Math.round(now - last));
      seen.parts.push([Math.round(now - start), Math.round(now - last), ...script.map(Math.round), document.querySelectorAll(`${SHOWN} .message`).length,
                       document.querySelectorAll(`${SHOWN} .markdown > div > div > div`).length,
                       ...(forced ? [document.querySelector(SHOWN)?.scrollHeight ?? 0] : [])]);
    }
    script.fill(0);
    last = now;
    if (!seen.done) frameRequest.call(window, frame);
  };
  frameRequest.call(window, frame);
  return seen;
};
// A paragraph of an answer whose id starts with `prefix`: the long chat's are a0, a1, …, the short one's short-a.
const answerParagraph = (prefix) => () => document.querySelector(`${SHOWN} .message[data-id^="${prefix}"] .markdown p`);
const whole = () => document.querySelectorAll(`${SHOWN} .markdown h6`).length >= MARKERS;
const open = async (title, prefix, all) => {
  // A quiet moment between two switches, as a person reading gives.
  await new Promise((resolve) => setTimeout(resolve, 300));
  start = clicked = performance.now();
  titled(title).click();
  const first = painted(answerParagraph(prefix));
  const drawn = all ? painted(all) : first;
  return [(await first) - start, (await drawn) - start];
};
const firstOpening = watch();
const [first, all] = await open(TITLE, "a", whole);
firstOpening.done = true;
const opening = calls.splice(0);
window.fetch = fetched;
const [leave] = await open(SHORT, "short-a");
const secondOpening = watch();
const [again, againAll] = await open(TITLE, "a", whole);
secondOpening.done = true;
const [back] = await open(SHORT, "short-a");
window.requestAnimationFrame = frameRequest;
window.setTimeout = timer;
window.ResizeObserver = Observer;
localStorage.removeItem("morvane.chat");
return { first, all, leave, again, againAll, back, calls: opening, frames: firstOpening.frames, parts: firstOpening.parts,
         againFrames: secondOpening.frames, againParts: secondOpening.parts };
