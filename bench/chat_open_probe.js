// The body of an async function run in the interface's page, in the desktop window and in Chromium alike: opens the
// chat titled TITLE from the chat list, as a click does, and times its painting from the click. `first` is the frame
// that drew the first paragraph of an answer, `all` the one that drew the last of the MARKERS sixth-level headings
// that close each answer (the whole chat); each is taken in a task after the frame's callbacks, once the frame is on
// screen. Where the time went: `calls`, the bridge's calls meanwhile in the desktop window (command, ms from the click
// to the call, ms it took, characters of its answer), and `frames`, the gaps between frames (a long one is a frame
// held up by script, style or layout). The chat the window remembers opening is forgotten again, so that the next
// start opens none.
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
const titled = () => [...document.querySelectorAll(".chat-list .chat-title")].find((node) => node.textContent === TITLE);
await painted(() => titled());
const calls = [];
const fetched = window.fetch;
window.fetch = async function (address, ...rest) {
  const command = /\/__morvane__\/invoke\/([^?]+)/.exec(String(address))?.[1];
  if (!command) return fetched.call(this, address, ...rest);
  const began = performance.now();
  const response = await fetched.call(this, address, ...rest);
  const text = await response.clone().text();
  calls.push([decodeURIComponent(command), Math.round(began - start), Math.round(performance.now() - began), text.length]);
  return response;
};
// The gaps between frames while the chat opens: a long one is a frame held up by script, style or layout.
const frames = [];
let last = 0;
const frame = (now) => {
  if (last) frames.push(Math.round(now - last));
  last = now;
  if (!done) requestAnimationFrame(frame);
};
let done = false;
const start = performance.now();
requestAnimationFrame(frame);
titled().click();
const first = painted(() => document.querySelector(".messages .message .markdown p"));
const all = painted(() => document.querySelectorAll(".messages .markdown h6").length >= MARKERS);
const result = { first: (await first) - start, all: (await all) - start, calls, frames };
done = true;
window.fetch = fetched;
localStorage.removeItem("morvane.chat");
return result;
