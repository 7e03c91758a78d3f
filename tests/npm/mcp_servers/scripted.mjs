// A small MCP server on the SDK for the client's tests, over standard input and output. Its first argument picks a
// behaviour; calls are appended to the file named by SCRIPTED_LOG (one tool name a line) when it is set.
//   paged   tools/list answers three pages, one tool each
//   silent  never answers the handshake
//   tools   the tools below
// Tools: echo {text}; get_count (read-only; answers how often it was called); get_failing (read-only, isError);
// slow_write and get_slow (never answer; get_slow declares itself read-only); crash_once, crash_read (declared
// read-only) and crash_idempotent (declared idempotent) each end this process on their first call ever, marked by
// the file SCRIPTED_MARK-<tool>, then answer; ping_back (pings the client, then asks it for its roots, then answers).
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const mode = process.argv[2] ?? "tools";
if (mode === "silent") {
  process.stdin.resume();
} else {
  const server = new Server({ name: "scripted", version: "1.0.0" }, { capabilities: { tools: {} } });
  const schema = { type: "object", properties: { text: { type: "string" } } };
  const names = ["echo", "get_count", "get_failing", "slow_write", "get_slow", "crash_once", "crash_read",
    "crash_idempotent", "ping_back"];
  const annotations = {
    get_count: { readOnlyHint: true },
    get_failing: { readOnlyHint: true },
    get_slow: { readOnlyHint: true },
    crash_read: { readOnlyHint: true },
    crash_idempotent: { readOnlyHint: false, idempotentHint: true },
  };
  let count = 0;
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (mode === "paged") {
      const page = Number(request.params?.cursor ?? 0);
      const tool = { name: `page_${page}`, description: `Tool of page ${page}`, inputSchema: schema };
      return page < 2 ? { tools: [tool], nextCursor: String(page + 1) } : { tools: [tool] };
    }
    return {
      tools: names.map((name) =>
        annotations[name] ? { name, inputSchema: schema, annotations: annotations[name] } : { name, inputSchema: schema },
      ),
    };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const name = request.params.name;
    if (process.env.SCRIPTED_LOG) appendFileSync(process.env.SCRIPTED_LOG, `${name}\n`);
    const text = (value) => ({ content: [{ type: "text", text: value }] });
    switch (name) {
      case "echo":
        return text(`Echo: ${request.params.arguments?.text ?? ""}`);
      case "get_count":
        count += 1;
        return text(String(count));
      case "get_failing":
        return { content: [{ type: "text", text: "it failed" }], isError: true };
      case "slow_write":
      case "get_slow":
        return new Promise(() => {});
      case "crash_once":
      case "crash_read":
      case "crash_idempotent": {
        const mark = `${process.env.SCRIPTED_MARK}-${name}`;
        if (!existsSync(mark)) {
          writeFileSync(mark, "crashed");
          process.exit(3);
        }
        return text("survived");
      }
      case "ping_back": {
        await server.ping();
        let roots;
        try {
          await server.listRoots();
          roots = "answered";
        } catch (error) {
          roots = String(error.message);
        }
        return text(`pinged; roots: ${roots}`);
      }
      default:
        throw new Error(`unknown tool ${name}`);
    }
  });
  await server.connect(new StdioServerTransport());
}
