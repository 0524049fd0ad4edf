"""A benchmark's tables between their markers, with the line that says where
they were measured (the commit, the command, the cores, the date) and the
sources line that scripts/stale-benchmarks reads, kept from the block they
replace: which files a table's path runs through is known to the document,
not to the run."""
import datetime
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The lines of a block, as scripts/stale-benchmarks reads them.
BEGIN = re.compile(r"^<!-- (.+): begin -->$")
SOURCES = re.compile(r"^<!-- sources: (.+) -->$", re.MULTILINE)
MEASURED = re.compile(r"^Measured at (\S+) with `[^`]+`, .+, (\d{4}-\d\d-\d\d|unknown)\.$")


def markers(name):
    return f"<!-- {name}: begin -->\n", f"<!-- {name}: end -->"


def old_block(name, text):
    """The block `name` of a document's text, markers included; exits when there is none."""
    begin, end = markers(name)
    start, stop = text.find(begin), text.find(end)
    if start < 0 or stop < start:
        sys.exit(f"{name}: no {begin.strip()} ... {end} in the document to write its tables into")
    return text[start:stop + len(end)]


def commit(name, sources):
    """HEAD's short hash, or "unknown" where no git tells or the sources differ from HEAD."""
    def git(*args):
        done = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None
    head = git("rev-parse", "--short", "HEAD")
    changed = git("status", "--porcelain", "--", *(f":(glob){s}" for s in sources))
    if head and changed:
        print(f"{name}: its sources have changes not committed, so the commit it was measured at is unknown",
              file=sys.stderr)
    return head if head and changed == "" else "unknown"


def listed(numbers):
    """Ascending numbers as taskset takes them: "0,1", "4-7,9"."""
    runs = []
    for n in numbers:
        if runs and n == runs[-1][-1] + 1:
            runs[-1].append(n)
        else:
            runs.append([n])
    return ",".join(f"{r[0]}-{r[-1]}" if len(r) > 2 else ",".join(map(str, r)) for r in runs)


def cores():
    """The cores this process may run on, as a person would write them."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) == os.cpu_count():
        return f"all {len(mine)} cores"
    return f"cores {listed(mine)} (`taskset -c {listed(mine)}`)"


def block(name, tables, old):
    """The block `name` holding `tables`, its sources line taken from the document text `old`."""
    sources = SOURCES.search(old_block(name, old))
    if not sources:
        sys.exit(f"{name}: its markers hold no <!-- sources: FILE ... --> line to keep")
    command = shlex.join(["bench/" + os.path.basename(sys.argv[0])] + sys.argv[1:])
    date = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    measured = f"Measured at {commit(name, sources.group(1).split())} with `{command}`, {cores()}, {date}."
    begin, end = markers(name)
    return f"{begin}{sources.group(0)}\n{measured}\n\n{tables}\n{end}"


def write(path, name, tables):
    """Replaces the block `name` of the document at `path` with one holding `tables`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old_block(name, text), block(name, tables, text)))
