#!/usr/bin/env python3
"""Start-up time and memory of the program, measured on whole commands (never in a test).

  bench/startup.py [--runs N] [--binary build/src/app/morvane] [--window]

Prints, side by side in one run:
  - headless start to the first answer of `get_chat_summaries` and to the exit, against `sqlite3 app.db .tables`
    on the same database (the floor): median wall time, median CPU time and peak RSS of N runs;
  - headless idle memory: VmRSS 2 s after start, with an empty database and with a 10,000-message chat;
  - with --window (needs xvfb-run): the windowed program's memory 10 s after start, its main process and its
    web processes together.
Goals: first answer under 150 ms median and under 3x the floor; idle under 40 MB; window under 300 MB in all.
Each case runs with a private HOME and XDG folders under a temporary folder.
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MORVANE_"))}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
        env[name] = os.path.join(home, sub)
    env["MORVANE_CONNECTIVITY_TARGETS"] = "127.0.0.1:9"  # no probe leaves the machine
    return env


def timed(argv, env, stdin_text):
    """Wall seconds to the first output line and to the exit, CPU seconds, peak RSS in MB."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdin.write(stdin_text.encode())
    child.stdin.close()
    child.stdout.readline()
    first = time.monotonic() - start
    child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    end = time.monotonic() - start
    return first, end, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def median_of(runs, argv, env, stdin_text):
    rows = [timed(argv, env, stdin_text) for _ in range(runs)]
    return [statistics.median(column) for column in zip(*rows)]


def idle_rss(binary, env, seconds=2.0):
    child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    rss = vm_rss(child.pid)
    child.stdin.close()
    child.wait()
    return rss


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/morvane"))
    parser.add_argument("--window", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="morvane-startup-")
    try:
        env = environment(os.path.join(folder, "empty"))
        first_call = json.dumps({"id": 1, "cmd": "get_chat_summaries"}) + "\n"
        call(binary, env, [])  # makes the database
        database = os.path.join(env["XDG_DATA_HOME"], "com.calderwyn.morvane", "app.db")
        floor = median_of(args.runs, ["sqlite3", database, ".tables"], env, "")
        first, end, cpu, peak = median_of(args.runs, [binary, "--headless"], env, first_call)
        print(f"headless start, median of {args.runs}: first answer {first * 1000:.0f} ms, exit {end * 1000:.0f} ms, "
              f"CPU {cpu * 1000:.0f} ms, peak RSS {peak:.1f} MB (goal: first answer < 150 ms and < 3x the floor)")
        print(f"floor, sqlite3 app.db .tables: {floor[1] * 1000:.0f} ms, x{first / floor[1]:.1f}")
        print(f"headless idle, empty database: VmRSS {idle_rss(binary, env):.1f} MB (goal < 40 MB)")

        big = environment(os.path.join(folder, "big"))
        messages = [{"id": f"m{i}", "role": "user" if i % 2 == 0 else "assistant", "timestamp": i,
                     "text": f"message {i} " + "lorem ipsum " * 20} for i in range(10000)]
        call(binary, big, [{"id": 1, "cmd": "put_chat",
                            "args": {"chat": {"id": "c1", "title": "big", "updatedAt": 1, "messages": messages}}}])
        print(f"headless idle, a 10,000-message chat: VmRSS {idle_rss(binary, big):.1f} MB (goal < 40 MB)")

        if args.window:
            if not shutil.which("xvfb-run"):
                print("window: skipped, xvfb-run is not installed")
                return
            wenv = environment(os.path.join(folder, "window"))
            wenv.update({"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"})
            xvfb = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", binary], env=wenv,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(10)
            pids = descendants(xvfb.pid)
            names = {}
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/comm") as comm:
                        names[pid] = comm.read().strip()
                except OSError:
                    pass
            main_pid = next((p for p, n in names.items() if n.startswith("morvane")), None)
            web = [p for p, n in names.items() if n.startswith("WebKit")]
            main_rss = vm_rss(main_pid) if main_pid else 0.0
            web_rss = sum(vm_rss(p) for p in web)
            print(f"window idle 10 s after start: main process {main_rss:.0f} MB, {len(web)} web processes "
                  f"{web_rss:.0f} MB, in all {main_rss + web_rss:.0f} MB (goal < 300 MB)")
            os.killpg(xvfb.pid, 15)
            xvfb.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
