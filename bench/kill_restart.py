#!/usr/bin/env python3
"""Kills `morvane --headless` at random moments and starts it again on the same data (run on demand, never in CI).

  bench/kill_restart.py [--binary build/src/app/morvane] [--kills 300] [--seed N]

Each round starts the program on one data folder, recovers the answers an earlier round left "processing", checks
what the last kill left, then sets work going and kills the program with SIGKILL after a random pause (0 to 1.5 s):
agent runs against a loopback chat-completions stand-in (a tool call that writes a file, then a slowly streamed
answer) beside whole-chat saves of a few hundred messages. After every kill, before the next start:
  - `PRAGMA integrity_check` answers ok;
after the next start:
  - every chat loads (`get_messages_for_chat`) and its message count is one the program was told to save;
  - every answer whose tool call had reported its result before the kill holds that call and its result;
  - every stored function result has its call.
Printed at the end: the rounds, the kills that hit a run after a tool result, and every failure (none is the goal).
"""
import argparse, http.server, json, os, random, shutil, signal, socketserver, subprocess, sys, tempfile, threading
import time

from startup import environment

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROVIDER = "fireworks"
WIRE_MODEL = "accounts/fireworks/models/deepseek-v4-flash"
MODEL = f"{PROVIDER}/{WIRE_MODEL}"


def chunk(delta, finish=None):
    body = {"id": "chatcmpl-kill", "object": "chat.completion.chunk", "created": 1, "model": WIRE_MODEL,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return b"data: " + json.dumps(body).encode() + b"\n\n"


class StandIn(http.server.BaseHTTPRequestHandler):
    """A chat-completions endpoint on loopback: a request whose last message is the user's asks for a file write;
    one that follows a tool result streams forty pieces of text, 25 ms apart."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = json.dumps({"object": "list", "data": [{"id": WIRE_MODEL, "object": "model", "created": 1,
                                                       "owned_by": "standin", "context_length": 131072}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        last = (request.get("messages") or [{}])[-1]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            if last.get("role") == "tool":
                pieces = [chunk({"role": "assistant", "content": ""})]
                pieces += [chunk({"content": f"piece {i} "}) for i in range(40)]
                pieces += [chunk({}, "stop"), b"data: [DONE]\n\n"]
                pause = 0.025
            else:
                name = f"out-{random.randrange(1 << 30)}.txt"
                arguments = json.dumps({"path": name, "content": "written\n"})
                pieces = [chunk({"role": "assistant", "content": "Writing it. "}),
                          chunk({"tool_calls": [{"index": 0, "id": f"call_{name}", "type": "function",
                                                 "function": {"name": "write_file", "arguments": arguments}}]}),
                          chunk({}, "tool_calls"), b"data: [DONE]\n\n"]
                pause = 0
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(pause)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a killed program drops its connections in the middle of a request


class Program:
    """One `morvane --headless`: call lines in, answer and event lines out, read by a thread."""

    def __init__(self, binary, env):
        self.child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        self.lines, self.next_id, self.lock = [], 1, threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.child.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                self.lines.append(line)
                self.lock.notify_all()

    def send(self, command, args):
        with self.lock:
            call, self.next_id = self.next_id, self.next_id + 1
        self.child.stdin.write((json.dumps({"id": call, "cmd": command, "args": args}) + "\n").encode())
        self.child.stdin.flush()
        return call

    def wait(self, match, limit=30.0):
        deadline = time.monotonic() + limit
        with self.lock:
            while True:
                for line in self.lines:
                    if match(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def call(self, command, args, limit=30.0):
        call = self.send(command, args)
        answer = self.wait(lambda line: line.get("id") == call, limit)
        if answer is None or "err" in answer:
            raise RuntimeError(f"{command}: {answer}")
        return answer.get("ok")

    def tool_results(self):
        with self.lock:
            return {line["payload"]["payload"].get("message_id") for line in self.lines
                    if line.get("event") == "agent-event" and line["payload"].get("type") == "toolResult"}

    def kill(self):
        self.child.send_signal(signal.SIGKILL)
        self.child.wait()


def integrity(database):
    if not os.path.exists(database):
        return "ok"
    result = subprocess.run(["sqlite3", database, "PRAGMA integrity_check;"], capture_output=True, text=True)
    return result.stdout.strip() or result.stderr.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "app", "morvane"))
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    server = Server(("127.0.0.1", 0), StandIn)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="morvane-kill-")
    env = environment(home)
    env["MORVANE_BASE_URL_FIREWORKS"] = f"http://127.0.0.1:{server.server_address[1]}/v1"
    workspace = os.path.join(home, "workspace")
    os.makedirs(workspace)
    database = os.path.join(home, "data", "com.calderwyn.morvane", "app.db")

    failures, stepped, saved_sizes = [], 0, {}  # saved_sizes: chat id -> message counts it was ever saved with
    waiting = []  # answers whose tool result was reported before the kill: (chat id, message id)
    try:
        for round_number in range(options.kills + 1):
            program = Program(options.binary, env)
            try:
                program.call("recover_stuck_messages", {}, limit=60)
                if round_number == 0:
                    program.call("set_provider_api_key", {"providerId": PROVIDER, "key": "sk-kill"})
                for chat_id, message_id in waiting:
                    data = program.call("get_message_data", {"chatId": chat_id, "messageId": message_id})
                    parts = (data or {}).get("parts") or []
                    if not any("functionResponse" in part for part in parts):
                        failures.append(f"round {round_number}: {message_id} lost its completed tool step")
                waiting = []
                for chat_id in program.call("get_chat_summaries", {}):
                    chat_id = chat_id["id"]
                    messages = program.call("get_messages_for_chat", {"chatId": chat_id})["messages"]
                    if chat_id in saved_sizes and len(messages) not in saved_sizes[chat_id]:
                        failures.append(f"round {round_number}: {chat_id} loaded {len(messages)} messages")
                    for message in messages:
                        parts = message.get("parts") or []
                        calls = {part.get("id") for part in parts if "functionCall" in part}
                        for part in parts:
                            if "functionResponse" in part and part.get("id") not in calls:
                                failures.append(f"round {round_number}: a result without its call in {message['id']}")
            except RuntimeError as error:
                failures.append(f"round {round_number}: {error}")
            if round_number == options.kills:
                program.kill()
                break

            # Work in flight: two runs in chats of their own and a whole-chat save.
            runs = []
            for _ in range(2):
                chat_id = f"run-{round_number}-{len(runs)}"
                program.call("put_chat", {"chat": {"id": chat_id, "title": chat_id, "updatedAt": 1}})
                sent = program.call("send_message", {"params": {"chatId": chat_id, "text": "Write it",
                                                                "model": MODEL}})
                runs.append((chat_id, sent["aiMsgId"]))
                program.send("run_agent_workflow", {"params": {
                    "chat_id": chat_id, "message_id": sent["aiMsgId"], "user_message_id": sent["userMsgId"],
                    "initial_input": "Write it", "model": MODEL, "provider": PROVIDER, "mode": "single",
                    "workspace_path": workspace, "stream": True, "tools_schema": []}})
            size = rng.choice([100, 300, 600])
            saved = f"saved-{round_number % 5}"
            # Saved whole or not at all: a load later finds one of the sizes the chat was ever saved with.
            saved_sizes.setdefault(saved, set()).add(size)
            program.send("put_chat", {"chat": {"id": saved, "title": saved, "updatedAt": 1, "messages": [
                {"id": f"{saved}-m{i}", "role": "user" if i % 2 == 0 else "model",
                 "parentId": f"{saved}-m{i - 1}" if i else None, "timestamp": 1700000000000 + i,
                 "text": f"{i} " + "words " * 100} for i in range(size)]}})
            time.sleep(rng.uniform(0, 1.5))
            reported = program.tool_results()
            program.kill()
            waiting = [run for run in runs if run[1] in reported]
            stepped += len(waiting)
            checked = integrity(database)
            if checked != "ok":
                failures.append(f"round {round_number}: integrity_check: {checked}")
            print(f"\rround {round_number + 1}/{options.kills}, {len(failures)} failures", end="", flush=True)
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    print(f"\nseed {seed}: {options.kills} kills, {stepped} of them after a run's tool result")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
