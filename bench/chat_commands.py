#!/usr/bin/env python3
"""Chat storage through the commands, beside the SQLite shell doing the same work (never in a test).

  bench/chat_commands.py [--binary build/src/app/morvane] [--sizes 1000,10000,100000] [--pairs 5]

Both sides are one running process fed on a pipe, so neither pays a start per call: `morvane --headless` takes
command lines, `sqlite3 -json` takes SQL on a copy of the program's database, with the program's connection settings
(WAL, synchronous=NORMAL, foreign keys, temp_store, mmap_size). For each chat size, in pairs that
alternate (program, then shell):
  - `put_chat` of the whole chat as its first save (its rows deleted, untimed, before each) against the shell
    inserting the same rows (the program's own, messages, parts and tool logs, read back with `.mode insert`) in one
    transaction into the copy the chat's rows were deleted from, untimed;
  - `get_tree_snapshot` and `get_messages_for_chat` against the shell dumping the rows each one reads as JSON (the
    message list's with the parts and tool logs of its answers).
Each answer is checked to hold as many messages as the shell's dump holds rows. Printed per size: the medians of
each side and the median of the pair ratios (program / shell; under 1 the program is faster), and how each side
grows from one size to the next. Then memory, each in a fresh program: the peak and what is kept after a
`put_chat` of the largest size against the call line's length, and what browsing (a snapshot and the messages)
a 10,000-message chat 20 times leaves resident. Every figure is printed with the load average it was taken under.
Goals: each ratio under 1.2 at every size, growth from 10,000 to 100,000 no steeper than the shell's, the largest
`put_chat` peaking under 3x its call line and keeping under 2x, browsing settling under 60 MB.
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time

from startup import SETTLE, environment, load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHAT = "bench-chat"
END = "@@end@@"

# The rows a snapshot reads (live and deleted, all the columns it takes) and the live rows the message list reads.
SNAPSHOT_SQL = ("SELECT id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, "
                "content, cost, loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, "
                "previous_interaction_id, service_tier, elapsed_time FROM messages WHERE chat_id = '{0}' "
                "ORDER BY timestamp ASC;")
# The message list also reads the answers' parts and tool logs from their tables.
SUB_TABLE_SQL = ("SELECT t.* FROM {1} AS t JOIN messages AS m ON m.id = t.message_id WHERE m.chat_id = '{0}' "
                 "AND m.is_deleted = 0 ORDER BY t.message_id, t.order_index;")
MESSAGES_SQL = (SNAPSHOT_SQL.replace("ORDER BY", "AND is_deleted = 0 ORDER BY") +
                SUB_TABLE_SQL.replace("{1}", "message_parts") + SUB_TABLE_SQL.replace("{1}", "message_logs"))
# The settings the program's connections run with, so the shell works on the same terms.
PROGRAM_SETTINGS = (b"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                    b"PRAGMA temp_store=MEMORY; PRAGMA mmap_size=268435456;")


def chat_document(count):
    """A conversation as the interface saves it: user turns of half a kilobyte, and answers with their parts (the
    text, and every other answer a tool call and its result), the tool's log, thoughts, usage and timings, two to
    three kilobytes each in all."""
    paragraph = "The quick brown fox jumps over the lazy dog; " * 12
    messages = []
    for i in range(count):
        message = {"id": f"m{i}", "role": "user" if i % 2 == 0 else "model",
                   "parentId": f"m{i - 1}" if i else None, "timestamp": 1700000000000 + i,
                   "text": f"{i} {paragraph}"}
        if i % 2:
            parts = [{"type": "text", "text": f"{i} {paragraph}"}]
            logs = []
            if i % 4 == 1:
                call = {"name": "read_file", "args": {"path": f"src/module{i % 50}.cpp", "startLine": 1}}
                parts[:0] = [{"type": "functionCall", "functionCall": call},
                             {"type": "functionResponse",
                              "functionResponse": {"name": "read_file", "response": {"content": paragraph}}}]
                logs = [{"type": "tool", "callId": f"call-{i}", "text": f"read_file src/module{i % 50}.cpp",
                         "full": paragraph, "timestamp": 1700000000000 + i, "turn": 1}]
            message.update({"status": "complete", "model": "model-a", "cost": 0.0123, "loopCount": 2,
                            "usage": {"input": 1200, "output": 340, "cached": 800},
                            "thoughtText": paragraph[:300], "parts": parts, "logs": logs,
                            "timings": {"firstTokenMs": 412, "totalMs": 3810}})
        messages.append(message)
    return {"id": CHAT, "title": "bench", "updatedAt": 1, "messages": messages}


class Pipe:
    """Lines from a child's output, read into one buffer kept for the whole run.

    Both sides' output goes through it, so reading costs the same per byte whether it comes as one answer line of
    90 MB or as 100,000 rows: a buffered reader's `readline` builds a long line in fresh memory, and on this kind of
    machine faulting in 90 MB of new pages took it 1.3 to 1.7 s of CPU (4 to 5 s of wall time) against 0.05 s for
    the same bytes in short lines, a cost that fell on the program's side alone. `line` gives the bounds of the next
    line in `buffer`, valid until the next call."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = bytearray(1 << 20)
        self.begin = self.end = self.scanned = 0  # unread bytes are buffer[begin:end], no line feed before scanned

    def line(self):
        while True:
            stop = self.buffer.find(b"\n", self.scanned, self.end)
            if stop >= 0:
                begin, self.begin, self.scanned = self.begin, stop + 1, stop + 1
                return begin, stop + 1
            if self.begin:
                # The unread bytes move to the front: the buffer is reused, never made anew.
                unread = self.end - self.begin
                self.buffer[:unread] = self.buffer[self.begin:self.end]
                self.begin, self.end, self.scanned = 0, unread, unread
            else:
                self.scanned = self.end
            if self.end == len(self.buffer):
                self.buffer.extend(bytes(len(self.buffer)))
            with memoryview(self.buffer) as free:
                got = os.readv(self.fd, [free[self.end:]])
            if not got:
                return None
            self.end += got


class Program:
    """A running `morvane --headless`; `call` times one command to its answer line."""

    def __init__(self, binary, env):
        self.child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, bufsize=0)
        self.out = Pipe(self.child.stdout)
        self.next_id = 0
        self.call("get_chat_summaries", {})  # the start is not part of any figure

    def send(self, line):
        self.next_id += 1
        prefix = b'{"id":%d,' % self.next_id
        start = time.monotonic()
        self.child.stdin.write(b'{"id":%d,' % self.next_id + line + b"\n")
        while True:
            bounds = self.out.line()
            if not bounds:
                sys.exit("bench_chat_commands: the program ended")
            if self.out.buffer.startswith(prefix, bounds[0]):
                elapsed = time.monotonic() - start
                return elapsed, bytes(self.out.buffer[bounds[0]:bounds[1]])

    def call(self, command, args):
        elapsed, answer = self.send(b'"cmd":"%s","args":%s}' % (command.encode(), json.dumps(args).encode()))
        if not answer.startswith(b'{"id":%d,"ok":' % self.next_id):
            sys.exit(f"bench_chat_commands: {command} failed: {answer[:300]!r}")
        return elapsed, answer

    def status(self, field):
        with open(f"/proc/{self.child.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        self.child.stdin.close()
        self.child.wait()


class Shell:
    """A running `sqlite3 -json`; `run` times one piece of SQL to the end of its output."""

    def __init__(self, database):
        self.child = subprocess.Popen(["sqlite3", "-json", database], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, bufsize=0)
        self.out = Pipe(self.child.stdout)

    def run(self, sql):
        start = time.monotonic()
        self.child.stdin.write(sql + b"\n.print " + END.encode() + b"\n")
        rows = 0
        while True:
            bounds = self.out.line()
            if not bounds:
                sys.exit("bench_chat_commands: sqlite3 ended: " + self.child.stderr.read().decode(errors="replace"))
            if self.out.buffer.startswith(END.encode(), bounds[0]):
                return time.monotonic() - start, rows
            rows += self.out.buffer.startswith((b'[{"id":', b'{"id":'), bounds[0])

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def pairs(count, program_side, shell_side):
    """`count` alternating pairs; the medians of each side and of the pair ratios."""
    program, shell, ratios = [], [], []
    for _ in range(count):
        p = program_side()
        s = shell_side()
        program.append(p)
        shell.append(s)
        ratios.append(p / s)
    return statistics.median(program), statistics.median(shell), statistics.median(ratios)


def speed(binary, folder, size, count):
    env = environment(os.path.join(folder, f"speed-{size}"))
    program = Program(binary, env)
    chat = chat_document(size)
    line = b'"cmd":"put_chat","args":{"chat":' + json.dumps(chat, separators=(",", ":")).encode() + b"}}"
    del chat
    program.send(line)  # the rows the shell will insert are the program's own
    database = os.path.join(env["XDG_DATA_HOME"], "com.calderwyn.morvane", "app.db")
    inserts = b""
    for table, select in (("messages", f"SELECT * FROM messages WHERE chat_id = '{CHAT}' ORDER BY timestamp;"),
                          ("message_parts", SUB_TABLE_SQL.format(CHAT, "message_parts").replace("AND m.is_deleted = 0 ", "")),
                          ("message_logs", SUB_TABLE_SQL.format(CHAT, "message_logs").replace("AND m.is_deleted = 0 ", ""))):
        inserts += subprocess.run(["sqlite3", database, f".mode insert {table}", select], check=True,
                                  capture_output=True).stdout
    floor_db = os.path.join(folder, f"floor-{size}.db")
    subprocess.run(["sqlite3", database, f".backup '{floor_db}'"], check=True)
    shell = Shell(floor_db)
    shell.run(PROGRAM_SETTINGS)
    # Both sides time a first save: the chat's rows are deleted, untimed, before each.
    put_sql = b"BEGIN;\n" + inserts + b"COMMIT;"
    clear_sql = f"DELETE FROM messages WHERE chat_id = '{CHAT}';".encode()

    def program_put():
        program.call("delete_chat", {"id": CHAT})
        return program.send(line)[0]

    def shell_put():
        shell.run(clear_sql)
        return shell.run(put_sql)[0]

    def checked(value, expected, what):
        if value != expected:
            sys.exit(f"bench_chat_commands: {what} holds {value} messages, the shell's dump {expected}")

    def program_snapshot():
        elapsed, answer = program.call("get_tree_snapshot", {"chatId": CHAT})
        checked(len(json.loads(answer)["ok"]["messages"]), size, "get_tree_snapshot")
        return elapsed

    def program_messages():
        elapsed, answer = program.call("get_messages_for_chat", {"chatId": CHAT})
        checked(len(json.loads(answer)["ok"]["messages"]), size, "get_messages_for_chat")
        return elapsed

    def shell_dump(sql):
        def run():
            elapsed, rows = shell.run(sql.format(CHAT).encode())
            checked(rows, size, "the shell's dump")
            return elapsed
        return run

    # Once each before the pairs: the readers' buffers grow to the largest answer here, not in a timed call.
    program_snapshot(), program_messages(), shell_dump(SNAPSHOT_SQL)(), shell_dump(MESSAGES_SQL)()
    rows = {
        "put_chat": pairs(count, program_put, shell_put),
        "get_tree_snapshot": pairs(count, program_snapshot, shell_dump(SNAPSHOT_SQL)),
        "get_messages_for_chat": pairs(count, program_messages, shell_dump(MESSAGES_SQL)),
    }
    program.close()
    shell.close()
    return rows, len(line)


def memory(binary, folder, size):
    env = environment(os.path.join(folder, f"memory-{size}"))
    program = Program(binary, env)
    line = b'"cmd":"put_chat","args":{"chat":' + json.dumps(chat_document(size), separators=(",", ":")).encode() + b"}}"
    program.send(line)
    time.sleep(SETTLE)
    peak, kept = program.status("VmHWM"), program.status("VmRSS")
    program.close()
    return peak, kept, len(line) / (1 << 20)


def browsing(binary, folder, size=10000, times=20):
    env = environment(os.path.join(folder, "browse"))
    program = Program(binary, env)
    program.send(b'"cmd":"put_chat","args":{"chat":' + json.dumps(chat_document(size)).encode() + b"}}")
    program.close()
    program = Program(binary, env)
    once = None
    for i in range(times):
        program.call("get_tree_snapshot", {"chatId": CHAT})
        program.call("get_messages_for_chat", {"chatId": CHAT})
        if i == 0:
            once = program.status("VmRSS")
    time.sleep(SETTLE)
    settled = program.status("VmRSS")
    program.close()
    return once, settled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/morvane"))
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--pairs", type=int, default=5)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(size) for size in args.sizes.split(",")]
    folder = tempfile.mkdtemp(prefix="morvane-chat-commands-")
    try:
        figures = {}
        for size in sizes:
            rows, line_bytes = speed(binary, folder, size, args.pairs)
            figures[size] = rows
            print(f"{size} messages, call line {line_bytes / (1 << 20):.1f} MB, {args.pairs} pairs ({load()}):")
            for name, (program, shell, ratio) in rows.items():
                print(f"  {name:22} program {program * 1000:8.1f} ms  shell {shell * 1000:8.1f} ms  "
                      f"ratio x{ratio:.2f} (goal < 1.2)")
        for low, high in zip(sizes, sizes[1:]):
            print(f"growth {low} -> {high} messages (x{high / low:g} rows):")
            for name in figures[low]:
                print(f"  {name:22} program x{figures[high][name][0] / figures[low][name][0]:.1f}  "
                      f"shell x{figures[high][name][1] / figures[low][name][1]:.1f}")
        largest = max(sizes)
        peak, kept, line_mb = memory(binary, folder, largest)
        print(f"put_chat of {largest} messages in a fresh program ({load()}): call line {line_mb:.1f} MB, peak "
              f"{peak:.0f} MB (x{peak / line_mb:.2f}, goal < 3), kept {SETTLE} s after {kept:.0f} MB (x{kept / line_mb:.2f}, "
              f"goal < 2)")
        once, settled = browsing(binary, folder)
        print(f"browsing a 10000-message chat 20 times (snapshot and messages) ({load()}): VmRSS after the first "
              f"{once:.0f} MB, {SETTLE} s after the last {settled:.0f} MB (goal < 60 MB)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
