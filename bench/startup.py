#!/usr/bin/env python3
"""Start-up time and memory of the program, measured on whole commands (never in a test).

  bench/startup.py [--runs N] [--binary build/src/app/morvane] [--window [--window-runs N]]

Prints, side by side in one run:
  - what the launcher `morvane` adds to the start of the program it becomes, against starting that program itself;
  - headless start to the first answer of `get_chat_summaries` (its own line, not an event line written before it)
    and to the exit, against `sqlite3 app.db .tables` on the same database (the floor) to its first line of output
    and to its exit: N pairs that alternate the two,
    median wall time, median CPU time and peak RSS of each, and the median of the pair ratios of first output;
  - the same start with years of chats stored (--stored messages in --chats chats), against the start with an empty
    database and against the floor on that file;
  - headless idle memory: VmRSS 2 s after start, with an empty database (and the shared libraries then mapped), and
    12 s after opening a 10,000-message chat (its tree snapshot and its messages);
  - with --window (needs Xvfb), N starts of the window on a private X server: the time from the start of `morvane`
    to the interface's first paint (the page reports it once the frame after its first render is drawn, and the
    window logs that), and 10 s after that paint the memory of the main process and of its child processes (WebKit's
    web and network processes): VmRSS of each, their sum, and what they hold together with the pages they share
    (the WebKit, GTK and GL libraries all of them load) counted once; and the main process's largest holders.
Goals: first answer under 150 ms median and under 2x the floor, and with years of chats stored within 1.2x of the
start with none; idle under 40 MB; window painted under 1 s and under 300 MB in all. Every figure is printed with the load average it was taken under.
Each case runs with a private HOME and XDG folders under a temporary folder.
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Seconds of quiet before settled memory is read. The program hands freed memory back once its command pool has
# been idle five seconds, which a loaded machine delays by a second or two: read at 7 s, the figure was sometimes
# taken before the hand-back and sometimes after it.
SETTLE = 12


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MORVANE_"))}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
        env[name] = os.path.join(home, sub)
    env["MORVANE_CONNECTIVITY_TARGETS"] = "127.0.0.1:9"  # no probe leaves the machine
    return env


def timed(argv, env, stdin_text):
    """Wall seconds to the first answer and to the exit, CPU seconds, peak RSS in MB. The first answer is the first
    output line, or with a command call on the input, the line that answers it: the program may write an event line
    (the MCP servers' health) before it."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdin.write(stdin_text.encode())
    child.stdin.close()
    answer = b'{"id":%d,' % json.loads(stdin_text)["id"] if stdin_text else b""
    for line in iter(child.stdout.readline, b""):
        if line.startswith(answer):
            break
    first = time.monotonic() - start
    child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    end = time.monotonic() - start
    return first, end, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def paired(runs, first, second, column):
    """`runs` pairs that alternate the two commands (argv, env, stdin text each): the medians of each one's columns,
    and the median of the pair ratios (first / second) of `column`."""
    rows = [(timed(*first), timed(*second)) for _ in range(runs)]
    medians = [[statistics.median(column) for column in zip(*side)] for side in zip(*rows)]
    return medians[0], medians[1], statistics.median(a[column] / b[column] for a, b in rows)


def idle_rss(binary, env, seconds=2.0, lines=()):
    """VmRSS in MB and the number of shared libraries mapped, `seconds` after the start, or after the answers to
    `lines` (command calls) when there are some."""
    child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    for number, line in enumerate(lines, 1):
        child.stdin.write((json.dumps(dict(line, id=number)) + "\n").encode())
        child.stdin.flush()
        while not child.stdout.readline().startswith(b'{"id":%d,' % number):
            pass
    time.sleep(seconds)
    rss = vm_rss(child.pid)
    libraries = sum(1 for name in mappings(child.pid) if ".so" in name)
    child.stdin.close()
    child.wait()
    return rss, libraries


def vm_rss(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descendants(pid):
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as children:
                kids = [int(x) for x in children.read().split()]
        except OSError:
            kids = []
        found += kids
        queue += kids
    return found


def call(binary, env, lines):
    text = "".join(json.dumps(line) + "\n" for line in lines)
    subprocess.run([binary, "--headless"], env=env, input=text.encode(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def load():
    return "load {:.1f}/{:.1f}/{:.1f}".format(*os.getloadavg())


def mappings(pid):
    """Resident kB of a process by what it maps: {name: [rss, private, shared]}."""
    sizes, name = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                fields = line.split()
                if not fields[0].endswith(":"):
                    name = fields[5] if len(fields) > 5 else "[anonymous]"
                    name = os.path.basename(name) if name.startswith("/") else name
                    if name.startswith("[stack"):
                        name = "[stacks]"
                    sizes.setdefault(name, [0, 0, 0])
                elif fields[0] == "Rss:":
                    sizes[name][0] += int(fields[1])
                elif fields[0] in ("Private_Clean:", "Private_Dirty:"):
                    sizes[name][1] += int(fields[1])
                elif fields[0] in ("Shared_Clean:", "Shared_Dirty:"):
                    sizes[name][2] += int(fields[1])
    except OSError:
        pass
    return sizes


def together(pids):
    """MB the processes hold together: their private pages, and the shared pages of each mapped file (the
    libraries the main and the web processes all load) counted once."""
    private, shared = 0, {}
    for pid in pids:
        for name, (_, own, common) in mappings(pid).items():
            private += own
            shared[name] = max(shared.get(name, 0), common)
    return (private + sum(shared.values())) / 1024


def start_xvfb():
    """A private X server; its display number is read back from it, so parallel runs never collide."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        display = numbers.readline().strip()
    return server, ":" + display


def painted(log_file, since):
    """The page's own time of its first paint, from the line the window logs once the page says it has drawn."""
    try:
        with open(log_file, errors="replace") as log:
            log.seek(since)
            for line in log:
                if "[window] main: interface painted" in line:
                    return line
    except OSError:
        pass
    return None


def one_window(binary, env, log_file, idle_after):
    since = os.path.getsize(log_file) if os.path.exists(log_file) else 0
    start = time.monotonic()
    child = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    paint, line = None, None
    while time.monotonic() - start < 60 and child.poll() is None:
        line = painted(log_file, since)
        if line:
            paint = time.monotonic() - start
            break
        time.sleep(0.005)
    # Idle is measured from the first paint: on a loaded machine the page may take longer than that to appear.
    time.sleep(max(0.0, idle_after - (time.monotonic() - start - (paint or 0.0))))
    web = []
    for pid in descendants(child.pid):
        try:
            with open(f"/proc/{pid}/comm") as comm:
                web.append((pid, comm.read().strip()))
        except OSError:
            pass
    main = mappings(child.pid)
    figures = {"paint": paint, "page": line.rsplit("painted, ", 1)[-1].split(" ms")[0] if line else "?",
               "main": vm_rss(child.pid), "web": [(name, vm_rss(pid)) for pid, name in web],
               "together": together([child.pid] + [pid for pid, _ in web]),
               "holders": sorted(((name, sizes[0]) for name, sizes in main.items()), key=lambda item: -item[1])[:8]}
    os.killpg(child.pid, 15)
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        child.wait()
    return figures


def launcher_figures(binary, env, runs, first_call):
    """What `morvane` adds before the program it becomes: each road through it and straight to that program, side
    by side. The window's road is timed to the exit of a start without a display, which loads all the window
    program's libraries and stops before GTK starts."""
    no_display = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
    roads = (("window, no display, to the exit", [], "morvane-window", no_display, "", 1),
             ("headless, to the first answer", ["--headless"], "morvane-core", env, first_call, 0))
    for label, arguments, program, road_env, stdin_text, column in roads:
        direct_binary = os.path.join(os.path.dirname(binary), program)
        if not os.path.exists(direct_binary):
            print(f"launcher, {label}: no {program} beside `morvane`")
            continue
        through, direct, _ = paired(runs, ([binary] + arguments, road_env, stdin_text),
                                    ([direct_binary] + arguments, road_env, stdin_text), column)
        print(f"launcher, {label}, medians of {runs} alternating pairs: `morvane` {through[column] * 1000:.1f} ms, "
              f"{program} itself {direct[column] * 1000:.1f} ms, difference "
              f"{(through[column] - direct[column]) * 1000:+.1f} ms ({load()})")


def window_figures(binary, home, runs, idle_after=10.0):
    if not shutil.which("Xvfb"):
        print("window: skipped, Xvfb is not installed")
        return
    env = environment(home)
    env.update({"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"})
    server, env["DISPLAY"] = start_xvfb()
    log_file = os.path.join(env["XDG_STATE_HOME"], "com.calderwyn.morvane", "logs", "morvane.log")
    try:
        print(f"window under Xvfb, {runs} starts ({load()}):")
        rows = [one_window(binary, env, log_file, idle_after) for _ in range(runs)]
    finally:
        server.terminate()
        server.wait()
    paints = [row["paint"] for row in rows if row["paint"] is not None]
    if paints:
        print(f"  first paint of the interface, median: {statistics.median(paints) * 1000:.0f} ms from the start of "
              f"`morvane` (each: {', '.join(f'{p * 1000:.0f}' for p in paints)}; the page's own: "
              f"{', '.join(row['page'] for row in rows)} ms) (goal < 1 s)")
    else:
        print("  first paint of the interface: never signalled within 60 s")
    main_rss = statistics.median(row["main"] for row in rows)
    web_rss = statistics.median(sum(rss for _, rss in row["web"]) for row in rows)
    shared_once = statistics.median(row["together"] for row in rows)
    names = ", ".join(f"{name} {rss:.0f}" for name, rss in rows[-1]["web"])
    print(f"  idle {idle_after:.0f} s after the first paint, medians, VmRSS in MB ({load()}):")
    print(f"    main process {main_rss:.0f}, web processes {web_rss:.0f} (last start: {names}), "
          f"in all {main_rss + web_rss:.0f}; in all with shared pages counted once {shared_once:.0f} (goal < 300 MB)")
    print("  the main process's largest holders (last start, RSS MB): " +
          ", ".join(f"{name} {kb / 1024:.1f}" for name, kb in rows[-1]["holders"]))


def stored_figures(binary, home, empty_env, first_call, runs, stored, chats):
    """The headless start to the first answer with `stored` messages kept in `chats` chats (years of use), against
    the same start with an empty database and against the floor on the full file."""
    env = environment(home)
    per_chat = stored // chats
    for number in range(chats):
        messages = [{"id": f"c{number}m{i}", "role": "user" if i % 2 == 0 else "assistant", "timestamp": i,
                     "parentId": f"c{number}m{i - 1}" if i else None,
                     "text": f"message {i} " + "lorem ipsum " * 20} for i in range(per_chat)]
        call(binary, env, [{"id": 1, "cmd": "put_chat",
                            "args": {"chat": {"id": f"c{number}", "title": f"chat {number}", "updatedAt": number,
                                              "messages": messages}}}])
    database = os.path.join(env["XDG_DATA_HOME"], "com.calderwyn.morvane", "app.db")
    size = os.path.getsize(database) / 1e6
    full, empty, ratio = paired(runs, ([binary, "--headless"], env, first_call),
                                ([binary, "--headless"], empty_env, first_call), 0)
    print(f"headless start with {per_chat * chats:,} messages in {chats} chats ({size:.0f} MB file), medians of {runs} "
          f"alternating pairs with the empty database ({load()}): first answer {full[0] * 1000:.1f} ms against "
          f"{empty[0] * 1000:.1f} ms, CPU {full[2] * 1000:.1f} against {empty[2] * 1000:.1f} ms, peak RSS "
          f"{full[3]:.1f} against {empty[3]:.1f} MB; median of the pair ratios x{ratio:.2f} (goal: < 1.2x)")
    full, floor, ratio = paired(runs, ([binary, "--headless"], env, first_call),
                                (["sqlite3", database, ".tables"], env, ""), 0)
    print(f"the same beside the floor on that file ({load()}): first answer {full[0] * 1000:.1f} ms, floor "
          f"{floor[0] * 1000:.1f} ms; median of the pair ratios x{ratio:.2f} (goal: < 2x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/morvane"))
    parser.add_argument("--window", action="store_true")
    parser.add_argument("--window-runs", type=int, default=3)
    parser.add_argument("--stored", type=int, default=100000, help="messages kept for the start with years of chats")
    parser.add_argument("--chats", type=int, default=100, help="the chats they are kept in")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="morvane-startup-")
    try:
        env = environment(os.path.join(folder, "empty"))
        first_call = json.dumps({"id": 1, "cmd": "get_chat_summaries"}) + "\n"
        call(binary, env, [])  # makes the database
        database = os.path.join(env["XDG_DATA_HOME"], "com.calderwyn.morvane", "app.db")
        program, floor, ratio = paired(args.runs, ([binary, "--headless"], env, first_call),
                                       (["sqlite3", database, ".tables"], env, ""), 0)
        first, end, cpu, peak = program
        print(f"headless start, medians of {args.runs} alternating pairs ({load()}): first answer {first * 1000:.0f} ms, "
              f"exit {end * 1000:.0f} ms, CPU {cpu * 1000:.0f} ms, peak RSS {peak:.1f} MB")
        print(f"floor, sqlite3 app.db .tables: first output {floor[0] * 1000:.0f} ms, exit {floor[1] * 1000:.0f} ms; "
              f"first answer / first output, median of the pair ratios: x{ratio:.2f} (goal: first answer < 150 ms "
              f"and < 2x the floor)")
        launcher_figures(binary, env, max(args.runs, 15), first_call)
        rss, libraries = idle_rss(binary, env)
        print(f"headless idle, empty database: VmRSS {rss:.1f} MB (goal < 40 MB), {libraries} shared libraries mapped "
              f"({load()})")

        stored_figures(binary, os.path.join(folder, "stored"), env, first_call, args.runs, args.stored, args.chats)

        big = environment(os.path.join(folder, "big"))
        messages = [{"id": f"m{i}", "role": "user" if i % 2 == 0 else "assistant", "timestamp": i,
                     "text": f"message {i} " + "lorem ipsum " * 20} for i in range(10000)]
        call(binary, big, [{"id": 1, "cmd": "put_chat",
                            "args": {"chat": {"id": "c1", "title": "big", "updatedAt": 1, "messages": messages}}}])
        # Read once the program has given back what the opening freed (after five idle seconds).
        opened = idle_rss(binary, big, seconds=SETTLE,
                          lines=({"cmd": "get_tree_snapshot", "args": {"chatId": "c1"}},
                                 {"cmd": "get_messages_for_chat", "args": {"chatId": "c1"}}))[0]
        print(f"headless idle, a 10,000-message chat opened: VmRSS {opened:.1f} MB (goal < 40 MB) ({load()})")

        if args.window:
            window_figures(binary, os.path.join(folder, "window"), args.window_runs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
