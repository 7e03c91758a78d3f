#!/usr/bin/env python3
"""search_files and find_files as a user waits for them, beside their peers, whole processes (never in a test).

  bench/file_commands.py [--binary build/src/app/morvane] [--pairs N] [--search-root /usr/include]
                         [--find-files 9400]

Prints, with the load average beside every figure:
  - search_files for a text no file holds over --search-root, called through a running `morvane --headless`, beside a
    whole `rg -F --hidden` process over the same folder: N alternating pairs (the order flips each pair), wall time
    from the call line written to its answer read, and from the start of `rg` to its exit; the median of each and
    of the pair ratios (program / rg). Both must find nothing.
  - find_files of "*.c" over a generated tree of --find-files files (a project's shape: nested folders of sources,
    headers and text), a whole `morvane --headless` started, asked and ended, beside a whole
    `find -type f -name '*.c'`: N alternating pairs, wall time from each start to its exit, the medians and the
    median of the pair ratios. Both must list the same files.
Goals: search_files within 1.2x rg on 2, 4 and 8 cores; find_files within 1.3x find. Run it under `taskset -c …`
to choose the cores; both sides run on the cores the script may use.
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time

from startup import environment, load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEEDLE = "absent needle text"


class Program:
    """A running `morvane --headless`; `call` times one command to its answer line."""

    def __init__(self, binary, env):
        self.child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, bufsize=0)
        self.next_id = 0
        self.call("get_chat_summaries", {})  # the start is not part of the search's figure

    def call(self, command, args):
        self.next_id += 1
        prefix = b'{"id":%d,' % self.next_id
        line = json.dumps({"id": self.next_id, "cmd": command, "args": args}).encode() + b"\n"
        start = time.monotonic()
        self.child.stdin.write(line)
        while True:
            answer = self.child.stdout.readline()
            if not answer:
                sys.exit("bench/file_commands.py: the program ended")
            if answer.startswith(prefix):
                elapsed = time.monotonic() - start
                reply = json.loads(answer)
                if "ok" not in reply:
                    sys.exit(f"bench/file_commands.py: {command} failed: {answer[:300]!r}")
                return elapsed, reply["ok"]

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def whole(argv, env=None, stdin_text=b""):
    """Wall seconds from the start of `argv` to its exit, and its standard output."""
    start = time.monotonic()
    done = subprocess.run(argv, env=env, input=stdin_text, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, done


def pairs(count, ours, theirs):
    """`count` pairs of the two timings, the order flipping each pair."""
    rows = []
    for number in range(count):
        if number % 2:
            theirs_s = theirs()
            ours_s = ours()
        else:
            ours_s = ours()
            theirs_s = theirs()
        rows.append((ours_s, theirs_s))
    return rows


def summary(label, rows, peer, goal):
    ours = statistics.median(a for a, _ in rows) * 1000
    theirs = statistics.median(b for _, b in rows) * 1000
    ratio = statistics.median(a / b for a, b in rows)
    spread = ", ".join(f"{a / b:.2f}" for a, b in rows)
    print(f"{label}: {ours:.1f} ms against {peer} {theirs:.1f} ms, median of {len(rows)} pair ratios x{ratio:.2f} "
          f"(pairs {spread}; goal < {goal}x) ({load()})")


def search_figures(binary, env, root, count):
    program = Program(binary, env)
    try:
        def ours():
            elapsed, data = program.call("search_files", {"workspacePath": root,
                                                          "args": {"query": NEEDLE, "searchPath": "."}})
            if not str(data).startswith("No matches found"):
                sys.exit(f"bench/file_commands.py: search_files found the absent text: {str(data)[:300]}")
            return elapsed

        def theirs():
            elapsed, done = whole(["rg", "-F", "--hidden", NEEDLE, root])
            if done.returncode != 1:
                sys.exit("bench/file_commands.py: rg found the absent text or failed")
            return elapsed

        ours()  # the program's first search faults in its pages and the folder's entries
        theirs()
        rows = pairs(count, ours, theirs)
    finally:
        program.close()
    summary(f"search_files over {root} through a running program, {len(os.sched_getaffinity(0))} cores", rows,
            "rg -F --hidden", 1.2)


def make_tree(root, files):
    """A project's shape: folders of folders, each holding sources, headers and a few texts."""
    made = 0
    for top in range(100):
        for sub in range(10):
            folder = os.path.join(root, f"module{top:02d}", f"part{sub}")
            os.makedirs(folder, exist_ok=True)
            for number in range(10):
                if made == files:
                    return
                suffix = (".c", ".h", ".txt", ".c", ".md")[number % 5]
                with open(os.path.join(folder, f"file{number}{suffix}"), "w") as out:
                    out.write(f"/* {top} {sub} {number} */\n")
                made += 1
    while made < files:  # more than the folders above hold: the rest at the top
        with open(os.path.join(root, f"extra{made}.c"), "w") as out:
            out.write("\n")
        made += 1


def find_figures(binary, env, root, files, count):
    line = json.dumps({"id": 1, "cmd": "find_files",
                       "args": {"workspacePath": root, "args": {"patterns": ["*.c"], "searchPath": "."}}}).encode()
    expected = sorted(path[len(root) + 1:] for path in
                      subprocess.run(["find", root, "-type", "f", "-name", "*.c"], capture_output=True,
                                     text=True).stdout.split())

    def ours():
        elapsed, done = whole([binary, "--headless"], env, line + b"\n")
        for answer in done.stdout.splitlines():
            if answer.startswith(b'{"id":1,'):
                listed = sorted(json.loads(answer).get("ok", "").split("\n"))
                if listed != expected:
                    sys.exit("bench/file_commands.py: find_files listed other files than find")
                return elapsed
        sys.exit("bench/file_commands.py: find_files gave no answer")

    def theirs():
        elapsed, done = whole(["find", root, "-type", "f", "-name", "*.c"])
        if len(done.stdout.splitlines()) != len(expected):
            sys.exit("bench/file_commands.py: find listed another number of files")
        return elapsed

    ours()
    theirs()
    rows = pairs(count, ours, theirs)
    summary(f"find_files of *.c over {files} files ({len(expected)} matches), whole "
            f"processes, {len(os.sched_getaffinity(0))} cores", rows, "find -type f -name", 1.3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/src/app/morvane"))
    parser.add_argument("--pairs", type=int, default=9)
    parser.add_argument("--search-root", default="/usr/include")
    parser.add_argument("--find-files", type=int, default=9400)
    parser.add_argument("--only", choices=("search", "find"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="morvane-file-commands-")
    try:
        env = environment(os.path.join(folder, "home"))
        if args.only != "find":
            search_figures(binary, env, os.path.abspath(args.search_root), args.pairs)
        if args.only != "search":
            tree = os.path.join(folder, "tree")
            make_tree(tree, args.find_files)
            find_figures(binary, env, tree, args.find_files, args.pairs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
