#!/usr/bin/env python3
"""The benchmark runner: times whole processes of quorvane-cli against curl and jq.

At the end, qv-bench-scan measures the scanner and the printer on their own: the largest things
page, already in memory, checked by each width of the scanner, received in pieces and printed
(bytes per second; best, median and slowest of its rounds), beside simdjson's DOM parse of the same
page where simdjson is installed (each row's median as a multiple of its median).

For every workload it runs each command once untimed (to check it works and to measure its output),
then several timed rounds in which the commands take turns (interleaved, the order rotated each
round), and prints one table: the median wall time with the quickest and the slowest run (the machine's
noise), the ratio to the transfer floor
(`curl -s -o /dev/null` of the same URL, in the same rounds), the peak resident memory (from the
kernel's accounting of the finished process and its waited-for children: wait4) and the output size.
Below each table the targets of that workload are checked.

Environment:
  QV_BENCH_RUNS   timed rounds per workload (default 5; commands slower than 3 s get 3, commands
                  quicker than 0.1 s four times as many, the two sides of a terminal comparison
                  four more)
  QV_BENCH_ONLY   regular expression: run only the workloads whose title matches
  QV_BENCH_SEED   seed of the generated data (default 11)
  QV_BENCH_SIZES  "small": N = 100, 1,000 and 10,000 only (a quick check of the machinery)
  QV_BUILD        the build directory (default build)
"""

import os
import pty
import re
import shlex
import statistics
import subprocess
import sys
import hashlib
import json
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("QV_BUILD", "build"))
CLI = os.path.join(BUILD, "quorvane-cli")
SERVER = os.path.join(BUILD, "bench", "qv-bench-server")
SIMDJSON = os.path.join(BUILD, "bench", "qv-bench-simdjson")
SCAN = os.path.join(BUILD, "bench", "qv-bench-scan")
SEED = os.environ.get("QV_BENCH_SEED", "11")
DATA = os.path.join(BUILD, "bench", f"data-seed{SEED}")
RUNS = int(os.environ.get("QV_BENCH_RUNS", "5"))
ONLY = re.compile(os.environ.get("QV_BENCH_ONLY", ""))
TOKEN = "bench-token"
KEY = "bench-thing-key"
MiB = 1024 * 1024

if os.environ.get("QV_BENCH_SIZES") == "small":
    PAGE_SIZES, CSV_SIZES = [100, 10_000], [1_000, 10_000]
else:
    PAGE_SIZES, CSV_SIZES = [100, 10_000, 100_000], [1_000, 100_000, 1_000_000]

# Peak memory comes from GNU time (%M), which forks the command from its own small process: the
# kernel's high-water mark of a process survives exec, so a command forked straight from this
# Python process would report Python's own size.
GNU_TIME = "/usr/bin/time"
HAVE_TIME = os.access(GNU_TIME, os.X_OK)
HAVE_JQ = subprocess.run(["sh", "-c", "command -v jq"], stdout=subprocess.DEVNULL).returncode == 0


class Cmd:
    """One command of a table. `argv` is a list, or a text run by bash with pipefail."""

    def __init__(self, label, argv, role, out="null", rc=0, env=None):
        self.label, self.argv, self.role, self.out, self.rc = label, argv, role, out, rc
        self.env = env or {}
        self.times, self.rss, self.out_bytes, self.digest = [], [], None, None

    def spawn_args(self):
        if isinstance(self.argv, str):
            return ["bash", "-o", "pipefail", "-c", self.argv]
        return self.argv


def env_for(out, extra=None):
    env = dict(os.environ)
    env.update(extra or {})
    env.pop("NO_COLOR", None)
    if out == "pty":
        env["TERM"] = "xterm-256color"
    return env


def run_once(cmd, mode):
    """Runs cmd; mode "null", "pty" (stdout is a pseudo-terminal drained by cat) or "count" (stdout is a
    pipe read here, untimed). Returns (seconds, peak RSS in bytes, output bytes or None); in mode "count"
    the SHA-256 of the output is kept in cmd.digest."""
    errf = open(os.path.join(BUILD, "bench", "stderr.txt"), "w+b")
    drain = None
    counted = None
    try:
        if mode == "pty":
            master, slave = pty.openpty()
            drain = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(master)
            stdout = slave
        elif mode == "count":
            stdout = subprocess.PIPE
        else:
            stdout = subprocess.DEVNULL
        args = cmd.spawn_args()
        rss_file = os.path.join(BUILD, "bench", "rss.txt")
        if HAVE_TIME:
            args = [GNU_TIME, "-q", "-f", "%M", "-o", rss_file] + args
        t0 = time.perf_counter()
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=errf,
                             env=env_for(mode, cmd.env))
        if mode == "pty":
            os.close(slave)
        if mode == "count":
            counted = 0
            digest = hashlib.sha256()
            while True:
                b = p.stdout.read(1 << 20)
                if not b:
                    break
                counted += len(b)
                digest.update(b)
            cmd.digest = digest.hexdigest()
        _, status, ru = os.wait4(p.pid, 0)
        t1 = time.perf_counter()
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.stdout:
            p.stdout.close()
        if drain:
            drain.wait()
        if p.returncode != cmd.rc:
            errf.seek(0)
            err = errf.read().decode(errors="replace")[-2000:]
            sys.exit(f"bench: {cmd.label}: exit status {p.returncode}, expected {cmd.rc}\n"
                     f"  command: {shlex.join(cmd.spawn_args())}\n{err}")
        rss = ru.ru_maxrss * 1024
        if HAVE_TIME:
            with open(rss_file) as f:
                rss = int(f.read().split()[-1]) * 1024
        return t1 - t0, rss, counted
    finally:
        errf.close()


def measure(cmds):
    for c in cmds:  # untimed: checks the command and measures its output
        t, _, n = run_once(c, "count" if c.out == "null" else c.out)
        c.out_bytes = n
        # Slow commands get fewer rounds, quick ones more (their medians are noisier). The two sides
        # of the terminal comparison get more too: a pseudo-terminal's speed varies by half from run
        # to run.
        c.want = 3 if t > 3.0 else RUNS * 4 if t < 0.1 else RUNS
        if c.role in ("cli-pty", "tty-floor"):
            c.want = max(c.want, RUNS + 4)
    for r in range(max(c.want for c in cmds)):
        order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
        for c in order:
            if len(c.times) >= c.want:
                continue
            t, rss, _ = run_once(c, c.out)
            c.times.append(t)
            c.rss.append(rss)
    for c in cmds:
        c.median = statistics.median(c.times)
        c.peak = max(c.rss)


def capture_tty(argv, name):
    """Runs argv once with a pseudo-terminal as standard output and keeps what it wrote (newlines as
    the program wrote them) in a file: replayed by cat, it is the floor of writing that output into a
    terminal, whose line discipline handles every line break."""
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL,
                         env=env_for("pty"))
    os.close(slave)
    chunks = []
    while True:
        try:
            b = os.read(master, 1 << 20)
        except OSError:
            break
        if not b:
            break
        chunks.append(b)
    os.close(master)
    p.wait()
    path = os.path.join(BUILD, "bench", name)
    with open(path, "wb") as f:
        f.write(b"".join(chunks).replace(b"\r\n", b"\n"))
    return path


def terminal_rows(cli, name):
    """The coloured command into a terminal, and cat of the same bytes into a terminal."""
    out = capture_tty(cli, name)
    return [Cmd("quorvane-cli > terminal (coloured)", cli, "cli-pty", out="pty"),
            Cmd(f"cat of the same {os.path.getsize(out) / MiB:.1f} MiB > terminal", ["cat", out], "tty-floor",
                out="pty")]


def tty_checks(title, cmds, at_most=1.3):
    t, f = role(cmds, "cli-pty"), role(cmds, "tty-floor")
    check(title, f"coloured into a terminal at most {at_most}x cat of the same bytes into a terminal: "
          f"{t.median / f.median:.2f}x (min {min(t.times) / min(f.times):.2f}x)", t.median <= at_most * f.median)


def ref_rows(curl, member=None):
    """The simdjson reference: the same body fetched by curl, parsed and printed sorted and indented."""
    if not os.access(SIMDJSON, os.X_OK):
        return []
    arg = f" {member}" if member else ""
    return [Cmd("curl -s | simdjson reference > /dev/null", f"{curl} | '{SIMDJSON}'{arg}", "ref")]


def ref_checks(title, cmds, at_most=None):
    """The reference prints what the client prints, and the client is no slower (with `at_most`, it
    takes at most that share of the reference's time)."""
    c, r = role(cmds, "cli"), role(cmds, "ref")
    if r is None:
        return
    check(title, "the simdjson reference prints the same bytes", c.digest == r.digest)
    check(title, f"no slower than the simdjson reference: {c.median / r.median:.2f}x", c.median <= r.median)
    if at_most is not None:
        check(title, f"at most {at_most}x the simdjson reference: {c.median / r.median:.2f}x "
              f"(min {min(c.times) / min(r.times):.2f}x)", c.median <= at_most * r.median)


def format_checks(title, cmds):
    """The formats for scripts are no slower than the default JSON and need no more memory (5% for
    the machine's noise)."""
    c = role(cmds, "cli")
    for r in ("cli-ndjson", "cli-tsv"):
        f = role(cmds, r)
        check(title, f"{f.label.split(' >')[0]} no slower than the default JSON: {f.median / c.median:.2f}x "
              f"(min {min(f.times) / min(c.times):.2f}x)", f.median <= 1.05 * c.median)
        check(title, f"{f.label.split(' >')[0]} peak memory at most the default's: {fmt_mib(f.peak)} against "
              f"{fmt_mib(c.peak)}", f.peak <= 1.05 * c.peak)


def fmt_time(s):
    return f"{s * 1000:8.1f} ms" if s < 1 else f"{s:8.3f} s "


def fmt_mib(b):
    return "-" if b is None else f"{b / MiB:.1f} MiB"


RESULTS = []  # (title, target text, ok) for the summary


def check(title, text, ok):
    RESULTS.append((title, text, ok))
    print(f"  {'meets' if ok else 'MISSES'}: {text}")


def table(title, cmds, note=""):
    floor = next(c for c in cmds if c.role == "floor")
    print(f"\n== {title}{note}")
    print(f"  {'command':<58} {'median':>11} {'min':>11} {'max':>11} {'x floor':>8} {'peak RSS':>11} "
          f"{'output':>11}  runs")
    for c in cmds:
        ratio = c.median / floor.median
        print(f"  {c.label:<58} {fmt_time(c.median):>11} {fmt_time(min(c.times)):>11} {fmt_time(max(c.times)):>11} "
              f"{ratio:7.1f}x {fmt_mib(c.peak):>11} {fmt_mib(c.out_bytes):>11}  {len(c.times)}")


def role(cmds, r):
    return next((c for c in cmds if c.role == r), None)


def http_size(url, body=None):
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as resp:
        return len(resp.read())


def wanted(title):
    return ONLY.search(title) is not None


def page_workloads(base, kind):
    for n in PAGE_SIZES:
        largest = n == PAGE_SIZES[-1]
        if kind == "things":
            title = f"things get all, N = {n:,}"
            cli = [CLI, "things", "get", "all", TOKEN, "-m", f"{base}/n{n}", "-l", str(n)]
            url = f"{base}/n{n}/things?offset=0&limit={n}&name="
            curl = f"curl -s -H 'Authorization: {TOKEN}' '{url}'"
        else:
            title = f"messages read, N = {n:,}"
            cli = [CLI, "messages", "read", f"n{n}", KEY]
            url = f"{base}/channels/n{n}/messages"  # the reader: QUORVANE_READER_URL, set in main
            curl = f"curl -s -H 'Authorization: {KEY}' -H 'Content-Type: application/senml+json' '{url}'"
        if not wanted(title):
            continue
        body = http_size(url)
        cmds = [Cmd("quorvane-cli > /dev/null", cli, "cli")] + ref_rows(curl)
        if HAVE_JQ:
            cmds.append(Cmd("curl -s | jq -S . > /dev/null", f"{curl} | jq -S .", "jq"))
        cmds.append(Cmd("curl -s -o /dev/null (floor)", f"{curl} -o /dev/null", "floor"))
        if largest:
            cmds[1:1] = terminal_rows(cli, f"tty_{kind}_{n}.out")
            # The output formats for scripts, beside the default JSON.
            cmds[1:1] = [Cmd("quorvane-cli -F ndjson > /dev/null", cli + ["-F", "ndjson"], "cli-ndjson"),
                         Cmd("quorvane-cli -F tsv > /dev/null", cli + ["-F", "tsv"], "cli-tsv")]
            if HAVE_JQ:
                cmds.append(Cmd("curl -s | jq -S -C . > terminal", f"{curl} | jq -S -C .", "jq-pty", out="pty"))
        measure(cmds)
        table(title, cmds, f" (response body {fmt_mib(body)})")
        c, f, j = role(cmds, "cli"), role(cmds, "floor"), role(cmds, "jq")
        if largest:
            check(title, f"at most 6x the floor: {c.median / f.median:.1f}x", c.median <= 6 * f.median)
            ref_checks(title, cmds, 0.5 if kind == "things" else 0.45)
            if j:
                check(title, f"at least 15x faster than curl | jq -S .: {j.median / c.median:.1f}x",
                      j.median >= 15 * c.median)
            check(title, f"peak memory at most 2x the body ({fmt_mib(2 * body)}): {fmt_mib(c.peak)} "
                  f"= {c.peak / body:.1f}x", c.peak <= 2 * body)
            tty_checks(title, cmds, 1.05)
            format_checks(title, cmds)
        elif n == PAGE_SIZES[0]:
            check(title, f"under 10x the floor, start-up included: {c.median / f.median:.1f}x",
                  c.median < 10 * f.median)


def provision_workloads(base):
    for n in CSV_SIZES:
        largest = n == CSV_SIZES[-1]
        title = f"provision things, {n:,} CSV records"
        if not wanted(title):
            continue
        csv = os.path.join(DATA, f"names_{n}.csv")
        bulk = os.path.join(DATA, f"bulk_{n}.json")
        url = f"{base}/things/bulk"
        with open(bulk, "rb") as f:
            req_body = f.read()
        resp_body = http_size(url, req_body)
        cli = [CLI, "provision", "things", csv, TOKEN, "-m", base]
        post = f"curl -s --data-binary @- -H 'Content-Type: application/json' -H 'Authorization: {TOKEN}' '{url}'"
        jq_in = f"jq -R -s -c 'split(\"\\n\") | map(select(length > 0) | {{name: .}})' '{csv}'"
        cmds = [Cmd("quorvane-cli > /dev/null", cli, "cli")]
        cmds += ref_rows(f"curl -s --data-binary @'{bulk}' -H 'Content-Type: application/json' "
                         f"-H 'Authorization: {TOKEN}' '{url}'", "things")
        if HAVE_JQ:
            cmds.append(Cmd("jq -R -s | curl --data-binary @- | jq -S .things", f"{jq_in} | {post} | jq -S .things",
                            "jq"))
        cmds.append(Cmd("curl -s --data-binary @bulk.json -o /dev/null (floor)",
                        f"curl -s --data-binary @'{bulk}' -H 'Content-Type: application/json' "
                        f"-H 'Authorization: {TOKEN}' -o /dev/null '{url}'", "floor"))
        if largest:
            cmds[1:1] = terminal_rows(cli, f"tty_provision_{n}.out")
        measure(cmds)
        table(title, cmds, f" (request {fmt_mib(len(req_body))}, response {fmt_mib(resp_body)})")
        c, j, f = role(cmds, "cli"), role(cmds, "jq"), role(cmds, "floor")
        if largest:
            check(title, f"at most 6x the floor: {c.median / f.median:.1f}x", c.median <= 6 * f.median)
            ref_checks(title, cmds, 0.6)
            if j:
                check(title, f"at least 10x faster than jq | curl | jq: {j.median / c.median:.1f}x",
                      j.median >= 10 * c.median)
            both = len(req_body) + resp_body
            check(title, f"peak memory at most 2x request + response ({fmt_mib(2 * both)}): {fmt_mib(c.peak)} "
                  f"= {c.peak / both:.1f}x", c.peak <= 2 * both)
            tty_checks(title, cmds)


def big_csv_workload(base):
    """A 374 MB CSV of short names, sent to a server that reads the request and answers an empty list:
    the client's peak memory is the one it had while reading the file and sending the request."""
    title = "provision things, 374 MB CSV of short names, QUORVANE_MAX_BODY=0"
    if not wanted(title) or os.environ.get("QV_BENCH_SIZES") == "small":
        return
    csv = os.path.join(DATA, "short_names.csv")
    gen.ensure_short_names(csv, 374_000_000)
    lines = os.path.getsize(csv) // gen.SHORT_NAME_LINE
    # {"name":"<name>"} per line, commas between them and the brackets.
    request = os.path.getsize(csv) + lines * 11 + 1
    cli = [CLI, "provision", "things", csv, TOKEN, "-m", f"{base}/sink"]
    cmds = [Cmd("quorvane-cli", cli, "cli", env={"QUORVANE_MAX_BODY": "0"}),
            Cmd("cat of the file > /dev/null (floor)", ["cat", csv], "floor")]
    global RUNS
    runs, RUNS = RUNS, 1
    try:
        measure(cmds)
    finally:
        RUNS = runs
    table(title, cmds, f" (file {fmt_mib(os.path.getsize(csv))}, request {fmt_mib(request)})")
    c = role(cmds, "cli")
    both = os.path.getsize(csv) + request
    check(title, f"peak memory before the response at most 1.2x file + request ({fmt_mib(1.2 * both)}): "
          f"{fmt_mib(c.peak)} = {c.peak / both:.2f}x", c.peak <= 1.2 * both)


def expect_workload(base, noexpect_base):
    # The smallest CSV size above libcurl's 1 MiB threshold for "Expect: 100-continue".
    n = next((n for n in CSV_SIZES if os.path.getsize(os.path.join(DATA, f"bulk_{n}.json")) > MiB), None)
    if n is None:
        return
    title = f"provision things, {n:,} records, server that never answers Expect: 100-continue"
    if not wanted(title):
        return
    csv = os.path.join(DATA, f"names_{n}.csv")
    bulk = os.path.join(DATA, f"bulk_{n}.json")
    curl = f"curl -s --data-binary @'{bulk}' -H 'Content-Type: application/json' -o /dev/null"
    cmds = [
        Cmd("quorvane-cli, server answers 100-continue", [CLI, "provision", "things", csv, TOKEN, "-m", base],
            "cli"),
        Cmd("quorvane-cli, server never answers", [CLI, "provision", "things", csv, TOKEN, "-m", noexpect_base],
            "cli-noexpect"),
        Cmd("curl -s --data-binary @bulk.json -o /dev/null, never answers", f"{curl} '{noexpect_base}/things/bulk'",
            "curl-noexpect"),
        Cmd("curl -s --data-binary @bulk.json -o /dev/null (floor)", f"{curl} '{base}/things/bulk'", "floor"),
    ]
    measure(cmds)
    table(title, cmds)
    c, s = role(cmds, "cli"), role(cmds, "cli-noexpect")
    check(title, f"no stall: {fmt_time(s.median).strip()} against {fmt_time(c.median).strip()}",
          s.median <= c.median * 1.2 + 0.05)


def all_workload(base):
    """--all over a listing of 100,000 things, a page of 1,000 at a time: its memory is that of a
    page, not of the listing."""
    n, page = 100_000, 1_000
    title = f"things get all --all, N = {n:,}, -l {page:,}"
    if not wanted(title):
        return
    url = f"{base}/paged{n}/things?offset=0&limit={page}&name="
    one = [CLI, "things", "get", "all", TOKEN, "-m", f"{base}/paged{n}", "-l", str(page)]
    curl = f"curl -s -H 'Authorization: {TOKEN}' '{url}'"
    # The other formats too: ndjson, tsv and csv written page by page, the table and yaml spooled.
    formats = ["ndjson", "tsv", "csv", "table", "yaml"]
    cmds = [Cmd("quorvane-cli --all > /dev/null", one + ["--all"], "cli")]
    cmds += [Cmd(f"quorvane-cli --all -F {f} > /dev/null", one + ["--all", "-F", f], f"cli-{f}")
             for f in formats]
    cmds += [Cmd("quorvane-cli, one page > /dev/null", one, "page"),
             Cmd("curl -s -o /dev/null, one page (floor)", f"{curl} -o /dev/null", "floor")]
    measure(cmds)
    table(title, cmds, f" (a page's body {fmt_mib(http_size(url))})")
    p = role(cmds, "page")
    for r in ["cli"] + [f"cli-{f}" for f in formats]:
        c = role(cmds, r)
        check(title, f"{c.label.split(' >')[0]}: peak memory at most 2x that of one page ({fmt_mib(2 * p.peak)}): "
              f"{fmt_mib(c.peak)} = {c.peak / p.peak:.2f}x", c.peak <= 2 * p.peak)


def startup_workloads(base):
    title = "start-up: a usage line"
    if wanted(title):
        cmds = [Cmd("quorvane-cli users (usage line)", [CLI, "users"], "cli", rc=1),
                Cmd("curl --version (floor)", ["curl", "--version"], "floor")]
        measure(cmds)
        table(title, cmds)
        c, f = cmds
        check(title, f"no more than curl --version: {c.median / f.median:.2f}x", c.median <= f.median * 1.05)
    title = "start-up: a version round trip"
    if wanted(title):
        cmds = [Cmd("quorvane-cli version", [CLI, "version", "-m", base], "cli"),
                Cmd("curl -s URL/version (floor)", ["curl", "-s", f"{base}/version"], "floor")]
        measure(cmds)
        table(title, cmds)
        c, f = cmds
        check(title, f"at most 1.2x curl -s URL: {c.median / f.median:.2f}x", c.median <= 1.2 * f.median)


def saved_login_workload(base):
    """The small page with and without a file of saved logins: reading the file (twenty profiles)
    at start costs no more than the machine's noise."""
    title = "start-up: things get all, N = 100, with a file of saved logins"
    if not wanted(title):
        return
    folder = os.path.join(BUILD, "bench", "saved-logins")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    file = os.path.join(folder, "config.json")
    url = f"{base}/n100"
    profiles = [{"name": f"p{i}", "url": f"http://127.0.0.1:{10000 + i}", "token": f"token-{i}",
                 "user": f"user{i}@example.com"} for i in range(19)]
    profiles.append({"name": "bench", "url": url, "reader_url": base, "token": TOKEN,
                     "user": "bench@example.com"})
    fd = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"current": "bench", "profiles": profiles}, f, indent=2, sort_keys=True)
    os.chmod(file, 0o600)
    page = [CLI, "things", "get", "all", TOKEN, "-m", url, "-l", "100"]
    cmds = [Cmd("no file", page, "cli"),
            Cmd("a file of 20 profiles", page, "cli", env={"QUORVANE_CONFIG": file}),
            Cmd("the file, the token left out", [CLI, "things", "get", "all", "-l", "100"], "cli",
                env={"QUORVANE_CONFIG": file, "QUORVANE_URL": ""}),
            Cmd("curl -s -o /dev/null (floor)",
                f"curl -s -H 'Authorization: {TOKEN}' '{url}/things?offset=0&limit=100&name=' -o /dev/null",
                "floor")]
    measure(cmds)
    table(title, cmds)
    none, with_file, left_out = cmds[0], cmds[1], cmds[2]
    noise = max(none.times) - min(none.times)
    for c in (with_file, left_out):
        check(title, f"{c.label}: {c.median * 1000:.1f} ms against {none.median * 1000:.1f} ms without, "
              f"within the noise of the run without ({noise * 1000:.1f} ms)",
              c.median - none.median <= noise)


def scan_workload():
    """The scanner's and the printer's own throughput on the largest things page, in memory (no
    process start, no transfer): qv-bench-scan prints its own table."""
    title = "scanner: a things page in memory"
    if not wanted(title) or not os.access(SCAN, os.X_OK):
        return
    page = os.path.join(DATA, f"things_{PAGE_SIZES[-1]}.json")
    out = subprocess.run([SCAN, page], check=True, stdout=subprocess.PIPE, text=True).stdout
    print(out, end="")
    # The widest scanner's median against simdjson's DOM parse (its "x simdjson" column), and the
    # printer's median in GB/s.
    widest = re.search(r"scanner, widest .*?GB/s\s+([0-9.]+) GB/s.*?([0-9.]+)x", out)
    if widest:
        ratio = float(widest.group(2))
        check(title, f"the widest scanner at least 1.5x simdjson's DOM parse: {ratio:.2f}x", ratio >= 1.5)
    printed = re.search(r"printed by shape .*?GB/s\s+([0-9.]+) GB/s", out)
    if printed:
        gbs = float(printed.group(1))
        check(title, f"printed by shape at least 2 GB/s: {gbs:.2f} GB/s", gbs >= 2.0)


def main():
    for exe in (CLI, SERVER):
        if not os.access(exe, os.X_OK):
            sys.exit(f"bench: {exe} is missing: run make bench")
    print(f"bench: generating data into {DATA} (seed {SEED}) where missing ...", flush=True)
    gen.ensure(DATA, SEED, things=PAGE_SIZES, messages=PAGE_SIZES, names=CSV_SIZES)
    # Free ports only: the server's one port serves the things pages and, through the client's
    # QUORVANE_READER_URL (inherited by every command run below), the messages pages.
    server = subprocess.Popen([SERVER, DATA, "0", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().split()
        if not line or line[0] != "ready":
            sys.exit("bench: the server did not start")
        base = f"http://127.0.0.1:{line[1]}"
        os.environ["QUORVANE_READER_URL"] = base
        # The benchmarked commands never read the saved logins of whoever runs them (a row that
        # measures them names its own file).
        os.environ["QUORVANE_CONFIG"] = "/dev/null/quorvane-bench/config.json"
        os.environ.pop("QUORVANE_TOKEN", None)
        os.environ.pop("QUORVANE_PROFILE", None)
        noexpect_base = f"http://127.0.0.1:{line[2]}"
        print(f"bench: server on {base}, never answering 100-continue on {noexpect_base}; "
              f"{RUNS} interleaved rounds; jq {'found' if HAVE_JQ else 'not installed: its rows are left out'}")
        if not HAVE_TIME:
            print("bench: /usr/bin/time is missing (QV_BENCH_DEPS=1 scripts/install-deps installs it): "
                  "peak memory includes this runner's own size")
        startup_workloads(base)
        saved_login_workload(base)
        page_workloads(base, "things")
        all_workload(base)
        page_workloads(base, "messages")
        provision_workloads(base)
        big_csv_workload(base)
        scan_workload()
        expect_workload(base, noexpect_base)
    finally:
        server.terminate()
        server.wait()
    missed = [r for r in RESULTS if not r[2]]
    print(f"\n== targets: {len(RESULTS) - len(missed)} of {len(RESULTS)} met")
    for title, text, _ in missed:
        print(f"  MISSES  {title}: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
