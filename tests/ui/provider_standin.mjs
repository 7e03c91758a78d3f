// A scripted provider on 127.0.0.1 speaking the chat-completions wire format: a model list, streamed answers
// (queued by the test, each a list of steps: text pieces, raw byte splits, pauses, a gate the test opens, or
// holding the stream open until the client goes away), and non-streamed answers for title requests. Requests are
// kept for checks.

import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function chunk(delta, finish = null, extra = {}) {
  return "data: " + JSON.stringify({
    id: "chatcmpl-standin",
    object: "chat.completion.chunk",
    created: 1735689600,
    model: "standin/model-a",
    choices: [{ index: 0, delta, finish_reason: finish }],
    ...extra,
  }) + "\n\n";
}

export const step = {
  // A piece of answer text in one event.
  text: (text) => ({ kind: "text", text }),
  // A piece of the model's reasoning ("reasoning_content"), shown as its thoughts.
  thought: (text) => ({ kind: "thought", text }),
  // A piece of text whose event is written in two writes, cut `cut` bytes into the piece's own UTF-8 bytes.
  splitText: (text, cut) => ({ kind: "split", text, cut }),
  pause: (ms) => ({ kind: "pause", ms }),
  // The whole answer is this HTTP status with this body instead of a stream.
  status: (status, body) => ({ kind: "status", status, body }),
  // The stream waits here until the test calls the step's `open()`.
  gate: () => {
    let open;
    const opened = new Promise((resolve) => (open = resolve));
    return { kind: "gate", opened, open };
  },
  // Sends `text` every `every` ms until the client closes the connection.
  hold: (text, every = 100) => ({ kind: "hold", text, every }),
  // The whole answer is a connection closed before any response: the request is sent and nothing comes back.
  drop: () => ({ kind: "drop" }),
  // The answer asks for one tool call (its arguments an object) and ends with finish reason "tool_calls".
  toolCall: (name, args, id = "call-standin-1") => ({ kind: "toolCall", name, args, id }),
};

// The C++ stand-in's embedding (tests/providers/standins.hpp): a hashed bag of the prompt's words over 768 values, each
// word adding +1 or -1 at its FNV-1a hash, scaled to unit length.
export function hashedEmbedding(text) {
  for (const prefix of ["search_query: ", "search_document: "]) if (text.startsWith(prefix)) text = text.slice(prefix.length);
  const vector = new Array(768).fill(0);
  const mask = (1n << 64n) - 1n;
  for (const word of text.toLowerCase().split(/[^a-z0-9]+/)) {
    if (!word) continue;
    let hash = 1469598103934665603n;
    for (const byte of Buffer.from(word, "latin1")) hash = ((hash ^ BigInt(byte)) * 1099511628211n) & mask;
    vector[Number(hash % 768n)] += (hash >> 32n) & 1n ? 1 : -1;
  }
  const norm = Math.sqrt(vector.reduce((sum, value) => sum + value * value, 0));
  if (norm === 0) {
    vector[0] = 1;
    return vector;
  }
  return vector.map((value) => value / norm);
}

export async function startStandIn({ title = "Greeting chat", models = [{ id: "standin/model-a", name: "Stand-in A" }] } = {}) {
  const answers = [];
  const requests = [];
  const closed = [];
  // The models the local Ollama server lists.
  let ollamaModels = ["nomic-embed-text:latest"];
  // When set, the status every embedding request is answered with instead of an embedding.
  let embeddingStatus = 0;
  const server = createServer(async (request, response) => {
    let body = "";
    for await (const data of request) body += data;
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    requests.push({ method: request.method, path, headers: request.headers, body });
    if (request.method === "GET" && path === "/openrouter/v1/models") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({
        data: models.map((m) => ({ id: m.id, name: m.name, context_length: 32000, pricing: { prompt: "0", completion: "0" } })),
      }));
      return;
    }
    // The local Ollama server's embedding model, under "/ollama" (MORVANE_BASE_URL_OLLAMA = ollamaOrigin).
    if (request.method === "GET" && path === "/ollama/api/tags") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ models: ollamaModels.map((name) => ({ name, model: name })) }));
      return;
    }
    if (request.method === "POST" && path === "/ollama/api/embeddings") {
      let prompt = "";
      try {
        prompt = String(JSON.parse(body).prompt ?? "");
      } catch {
        // an empty prompt
      }
      if (embeddingStatus) {
        response.writeHead(embeddingStatus, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ error: "the model failed" }));
        return;
      }
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ embedding: hashedEmbedding(prompt) }));
      return;
    }
    if (request.method !== "POST" || path !== "/openrouter/v1/chat/completions") {
      response.writeHead(404, { "Content-Type": "application/json" }).end('{"error":{"message":"not here"}}');
      return;
    }
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {
      // answered like any other request
    }
    if (parsed.stream !== true) {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ id: "t", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: title }, finish_reason: "stop" }] }));
      return;
    }
    const steps = answers.shift() ?? [step.text("(no answer scripted)")];
    if (steps.length === 1 && steps[0].kind === "drop") {
      request.socket.destroy();
      return;
    }
    if (steps.length === 1 && steps[0].kind === "status") {
      response.writeHead(steps[0].status, { "Content-Type": "application/json" }).end(steps[0].body);
      return;
    }
    let gone = false;
    response.on("close", () => {
      gone = true;
    });
    response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    response.write(chunk({ role: "assistant", content: "" }));
    for (const s of steps) {
      if (gone) break;
      if (s.kind === "text") response.write(chunk({ content: s.text }));
      else if (s.kind === "thought") response.write(chunk({ reasoning_content: s.text }));
      else if (s.kind === "toolCall") {
        const call = { index: 0, id: s.id, type: "function", function: { name: s.name, arguments: JSON.stringify(s.args) } };
        response.write(chunk({ tool_calls: [call] }));
      }
      else if (s.kind === "pause") await sleep(s.ms);
      else if (s.kind === "gate") await s.opened;
      else if (s.kind === "split") {
        const whole = Buffer.from(chunk({ content: s.text }), "utf8");
        const start = whole.indexOf(Buffer.from(s.text, "utf8"));
        response.write(whole.subarray(0, start + s.cut));
        await sleep(60);
        response.write(whole.subarray(start + s.cut));
      } else if (s.kind === "hold") {
        while (!gone) {
          response.write(chunk({ content: s.text }));
          await sleep(s.every);
        }
        closed.push(Date.now());
      }
    }
    if (gone) return;
    response.write(chunk({}, steps.some((s) => s.kind === "toolCall") ? "tool_calls" : "stop"));
    response.write("data: " + JSON.stringify({ id: "chatcmpl-standin", object: "chat.completion.chunk", created: 1735689600, model: "standin/model-a", choices: [], usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 } }) + "\n\n");
    response.end("data: [DONE]\n\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    // MORVANE_BASE_URL_<ID> for a provider id: every provider points here, only "openrouter" answers.
    baseUrl: (id) => `${origin}/${id}/v1`,
    ollamaOrigin: `${origin}/ollama`,
    embeddingRequests: () => requests.filter((r) => r.path === "/ollama/api/embeddings"),
    listOllamaModels: (names) => (ollamaModels = names),
    failEmbeddings: (status) => (embeddingStatus = status),
    script: (...steps) => answers.push(steps),
    requests: () => requests,
    chatRequests: () => requests.filter((r) => r.path.endsWith("/chat/completions")).map((r) => ({ ...r, json: JSON.parse(r.body) })),
    closedStreams: () => closed.length,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Points every provider of the catalog at the stand-in, through the program's environment `env`.
export function pointProvidersAt(standin, env, root) {
  const folder = join(root, "src/providers/catalog/providers");
  for (const file of readdirSync(folder)) {
    const id = /^id:\s*(\S+)/m.exec(readFileSync(join(folder, file), "utf8"))?.[1];
    if (id) env["MORVANE_BASE_URL_" + id.toUpperCase().replace(/[^A-Z0-9]/g, "_")] = standin.baseUrl(id);
  }
}

// What a new user does on the first-run card of an empty chat: the stand-in's provider, the key saved and tested at
// once, then the stand-in's model. `mode` picks a run mode afterwards (without one, a chat without a workspace
// runs as a plain chat).
export async function chooseStandIn(page, key, { mode = null } = {}) {
  const card = page.getByTestId("first-run");
  await card.getByLabel("Provider").selectOption("openrouter");
  await card.getByLabel("API key", { exact: true }).fill(key);
  await card.getByRole("button", { name: "Save and test" }).click();
  await card.getByTestId("key-verdict").filter({ hasNotText: "Testing" }).waitFor();
  await card.locator('select option[value="openrouter/standin/model-a"]').waitFor({ state: "attached" });
  await card.getByLabel("Model").selectOption("openrouter/standin/model-a");
  if (mode) await page.getByLabel("Run mode").selectOption(mode);
}
