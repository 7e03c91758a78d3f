// Accumulates a recorded stream with the npm openai package's own stream helpers (ChatCompletionStream for chat
// completions, ResponseStream for the Responses API) and prints what they assembled as JSON. The client's fetch
// answers with the fixture's bytes, so nothing leaves the process.
//
//   node openai_reference.cjs chat|responses <fixture.sse> <node_modules folder>

'use strict';

const fs = require('fs');
const path = require('path');

async function main() {
  const [mode, fixture, modules] = process.argv.slice(2);
  const OpenAI = require(path.resolve(modules, 'openai'));
  const bytes = fs.readFileSync(fixture);
  const client = new OpenAI({
    apiKey: 'not-a-key',
    baseURL: 'http://127.0.0.1:9/v1',
    maxRetries: 0,
    fetch: async () => new Response(bytes, { status: 200, headers: { 'content-type': 'text/event-stream' } }),
  });

  if (mode === 'chat') {
    const stream = client.beta.chat.completions.stream({ model: 'm', messages: [{ role: 'user', content: 'x' }] });
    const completion = await stream.finalChatCompletion();
    const message = completion.choices[0].message;
    const toolCalls = (message.tool_calls || []).map((call, index) => ({
      index, id: call.id, name: call.function.name, arguments: call.function.arguments,
    }));
    return { text: message.content || '', tool_calls: toolCalls };
  }

  if (mode === 'responses') {
    const stream = client.responses.stream({ model: 'm', input: 'x' });
    // What the deltas alone assembled, before the completed event replaces the snapshot with the final response.
    const textSnapshots = new Map();
    const argumentSnapshots = new Map();
    stream.on('response.output_text.delta', (event) => {
      textSnapshots.set(`${String(event.output_index).padStart(6, '0')}:${event.content_index}`, event.snapshot);
    });
    stream.on('response.function_call_arguments.delta', (event) => {
      argumentSnapshots.set(event.output_index, event.snapshot);
    });
    const response = await stream.finalResponse();
    const deltaText = [...textSnapshots.keys()].sort().map((key) => textSnapshots.get(key)).join('');
    const toolCalls = [];
    let text = '';
    response.output.forEach((item, index) => {
      if (item.type === 'function_call') {
        toolCalls.push({ index, id: item.call_id, name: item.name, arguments: item.arguments });
      } else if (item.type === 'message') {
        for (const part of item.content) {
          if (part.type === 'output_text') text += part.text;
        }
      }
    });
    return {
      text,
      delta_text: deltaText,
      tool_calls: toolCalls,
      delta_arguments: Object.fromEntries([...argumentSnapshots.entries()].map(([k, v]) => [String(k), v])),
    };
  }
  throw new Error(`unknown mode ${mode}`);
}

main().then(
  (result) => process.stdout.write(JSON.stringify(result)),
  (error) => {
    process.stderr.write(`${error.stack || error}\n`);
    process.exit(1);
  },
);
