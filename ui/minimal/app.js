// The minimal interface: the version, one call through the bridge, and the log lines as they arrive.
(() => {
  const bridge = window.__MORVANE__;
  const version = document.getElementById("version");
  const answer = document.getElementById("answer");
  const log = document.getElementById("log");
  if (!bridge) {
    answer.textContent = "no bridge: this page runs outside the app";
    return;
  }

  bridge.invoke("app_version").then(
    (value) => { version.textContent = typeof value === "string" ? value : "—"; },
    () => { version.textContent = "—"; });

  document.getElementById("call").addEventListener("click", async () => {
    try {
      answer.textContent = JSON.stringify(await bridge.invoke("app_version"));
    } catch (failure) {
      answer.textContent = "failed: " + failure;
    }
  });

  const keep = 500;
  bridge.listen("log://log", (event) => {
    const item = document.createElement("li");
    item.textContent = event.payload && event.payload.message !== undefined ? String(event.payload.message) : "";
    log.appendChild(item);
    while (log.childElementCount > keep) log.firstElementChild.remove();
  });
})();
