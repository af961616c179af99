#!/usr/bin/env python3
"""The archive rows' one runner and one timing function.

Reads rows from a file, one a line, fields separated by tabs:

    ROW  WORK  BYTES  OURS  [PEER-NAME=PEER-COMMAND]...

ROW names the row, WORK says what both sides do ("walk": nothing is written
as a file; "files": every member is written as a file; "scan + rebuild"; and
"rebuild": ours is OURS minus the command after "minus=" in the first peer
field, both measured here in turn, the median of the differences, against
the peers after it). BYTES is the data
the row produces, for MB/s. "note=TEXT" in a peer field's place says how
the row's sides differ in what they do: the row's name gets a mark, and
the notes follow the table. Commands are split as a shell splits words;
"<FILE" gives the command FILE as its input, "{o}" is an empty directory
made anew before each run (outside the timing), "{t}" the script's work
directory. "prep=COMMAND" in a peer field's place runs COMMAND before each
run of every side, outside the timing; "times=N" runs each command N times
per measurement, the times summed and divided by N. Whatever a row asks, a
measurement lasts at least SAMPLE_S seconds (default 0.5) of the fastest
side: a short row's commands run as many times as that takes (at most 250),
after one untimed run of each side.

Each measurement is one process's own CPU time, user + system, to the
microsecond from wait4, and its peak RSS: the command is started by
posix_spawn, so no forked interpreter's page faults count as its own. The
sides take turns (ours, peer 1, peer 2, ours, ...) REPS times, all on one
processor (CPU), and the medians are compared: the ratio is the best peer's
CPU time over ours (above 1.0x: ours is faster). A command that exits with
a status other than 0 fails the row (a peer reading only part of a format
is left out of the table beforehand by the script).

    benchrun.py ROWS-FILE   (REPS=5, CPU=the last processor, ROWS=REGEX picks rows)
"""
import math
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys

REPS = int(os.environ.get("REPS", "5"))
SAMPLE_S = float(os.environ.get("SAMPLE_S", "0.5"))


def spawn_cpu(argv, stdin_path, cwd):
    """CPU seconds (user + system) and exit code of one run of argv, and
    its peak RSS (KB) when argv runs under GNU time (the peak wait4 gives
    counts the pages of the interpreter that spawned it)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    if stdin_path:
        actions.append((os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0))
    if cwd:
        # posix_spawn has no chdir action before Python 3.13's; the runner
        # moves itself instead, and back.
        old = os.getcwd()
        os.chdir(cwd)
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    finally:
        if cwd:
            os.chdir(old)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
    signal.alarm(int(os.environ.get("RUN_TIMEOUT", "600")))
    _, status, ru = os.wait4(pid, 0)
    signal.alarm(0)
    code = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss, code


class Command:
    def __init__(self, text, work):
        self.text = text
        self.stdin = None
        self.cwd = None
        self.argv = []
        for word in shlex.split(text.replace("{t}", work)):
            if word.startswith("<"):
                self.stdin = word[1:]
            elif word.startswith("@cd:"):
                self.cwd = word[4:]
            else:
                self.argv.append(word)

    def run(self, out, rss_file=None):
        argv = [w.replace("{o}", out) for w in self.argv]
        if rss_file:
            argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file] + argv
        return spawn_cpu(argv, self.stdin and self.stdin.replace("{o}", out), self.cwd)


def fresh(out):
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)


def measure(row, work):
    name, kind, nbytes, ours = row[:4]
    peers, minus, prep, times = [], None, None, 1
    for field in row[4:]:
        key, _, value = field.partition("=")
        if key == "note":
            continue
        if key == "minus":
            minus = Command(value, work)
        elif key == "prep":
            prep = value.replace("{t}", work)
        elif key == "times":
            times = int(value)
        else:
            peers.append((key, Command(value, work)))
    sides = [("ours", Command(ours, work))] + ([("minus", minus)] if minus else []) + peers
    out = os.path.join(work, "o")
    samples = {label: [] for label, _ in sides}

    def once(command, rss_file=None):
        fresh(out)
        if prep:
            subprocess.run(prep.replace("{o}", out), shell=True, check=True)
        seconds, _, code = command.run(out, rss_file)
        if code != 0:
            raise SystemExit("benchrun: %s: exited with %d: %s" % (name, code, command.text))
        return seconds

    # One untimed run of each side first (the page cache and the loader warm
    # for every side alike). A sample shorter than SAMPLE_S varies by a tenth
    # from run to run, so a short row's sample is the mean of as many runs as
    # bring the fastest side to SAMPLE_S (at most 250: a row that is a 2 ms
    # start-up still gets a sample of 0.5 s).
    warm = min(once(command) for _, command in sides)
    if warm > 0:
        times = max(times, min(250, math.ceil(SAMPLE_S / warm)))
    # A "rebuild" row's time is the difference of two larger times, so their
    # spread adds up in it: it takes three times the samples, and its median
    # is taken of the differences within each turn, not of the two medians.
    for _ in range(REPS * (3 if minus else 1)):
        for label, command in sides:
            samples[label].append(sum(once(command) for _ in range(times)) / times)
    # Peak RSS: one more run of each side under GNU time, apart from the timed ones.
    rss = {}
    for label, command in sides:
        once(command, os.path.join(work, "rss"))
        rss[label] = int(open(os.path.join(work, "rss")).read().split()[-1])
    shutil.rmtree(out, ignore_errors=True)
    med = {label: (statistics.median(v), rss[label]) for label, v in samples.items()}
    spread = {label: (min(v), max(v)) for label, v in samples.items()}
    ours_cpu, ours_rss = med["ours"]
    if minus:
        ours_cpu = max(statistics.median(a - b for a, b in zip(samples["ours"], samples["minus"])), 1e-6)
    return name, kind, int(nbytes), ours_cpu, ours_rss, [(label, med[label], spread[label]) for label, _ in peers]


def cell_time(seconds, nbytes):
    if nbytes > 0:
        return "%.3f s (%.0f MB/s)" % (seconds, nbytes / 1e6 / seconds)
    return "%.1f ms" % (seconds * 1000)


def main():
    rows_file, work = sys.argv[1], sys.argv[2]
    pick = os.environ.get("ROWS", "")
    cpu = int(os.environ.get("CPU", str(os.cpu_count() - 1)))
    os.sched_setaffinity(0, {cpu})
    print("| row | work | ours: CPU (rate) | peers: CPU | ratio to the best peer | peak RSS ours / best peer |")
    print("|---|---|---|---|---|---|")
    sys.stdout.flush()
    notes = []
    for line in open(rows_file):
        row = line.rstrip("\n").split("\t")
        if len(row) < 4 or (pick and not re.search(pick, row[0])):
            continue
        name, kind, nbytes, ours_cpu, ours_rss, peers = measure(row, work)
        for field in row[4:]:
            if field.startswith("note="):
                if field[5:] not in notes:
                    notes.append(field[5:])
                name += " (%s)" % chr(ord("a") + notes.index(field[5:]))
        if not peers:
            print("| %s | %s | %s | no peer | - | %d KB |" % (name, kind, cell_time(ours_cpu, nbytes), ours_rss // 1))
            continue
        best = min(peers, key=lambda p: p[1][0])
        cells = ", ".join("%s %s" % (label, cell_time(m[0], 0 if nbytes == 0 else nbytes).split(" (")[0])
                          for label, m, _ in peers)
        print("| %s | %s | %s | %s | %.2fx %s | %d / %d KB |" % (
            name, kind, cell_time(ours_cpu, nbytes), cells, best[1][0] / ours_cpu, best[0], ours_rss, best[1][1]))
        sys.stdout.flush()
    if notes:
        print()
        for i, text in enumerate(notes):
            print("(%s) Not the same work on both sides: %s  " % (chr(ord("a") + i), text))


if __name__ == "__main__":
    main()
