#!/usr/bin/env python3
"""The publish rows of the benchmark: `simulate` and `messages publish` against the development
platform's HTTP adapter, side by side in one run, on one devserver (in memory, free ports).

  throughput   C kept-alive connections for S seconds each: wrk (a POST script with a SenML pack),
               qv-load's publish clients, and simulate with a rate far above what the platform takes;
               the ratios of simulate to each
  rate         simulate --rate 1000 --for 10s: the messages stored, counted per second of their time
  memory       simulate of 1,000,000 and of 10,000 messages: peak resident memory of each
  one line     messages publish of a 1,000,000-line file against simulate, both on one connection

Environment: QV_BUILD (default build), QV_PUBLISH_SECONDS (default 5), QV_PUBLISH_CONNECTIONS
(default 8), QV_PUBLISH_BIG (default 1000000 messages for the memory and one-line rows).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("QV_BUILD", "build"))
CLI = os.path.join(BUILD, "quorvane-cli")
SERVER = os.path.join(BUILD, "quorvane-devserver")
LOAD = os.path.join(BUILD, "bench", "qv-load")
SECONDS = float(os.environ.get("QV_PUBLISH_SECONDS", "5"))
CONNECTIONS = int(os.environ.get("QV_PUBLISH_CONNECTIONS", "8"))
BIG = int(os.environ.get("QV_PUBLISH_BIG", "1000000"))
PACK = '[{"bn":"sim-1:","n":"temperature","u":"Cel","v":21.37,"t":1799115054.429}]'
RESULTS = []


def check(text, ok):
    RESULTS.append((text, ok))
    print(f"  {'ok     ' if ok else 'MISSED '} {text}")


def cli(env, *args, stdin=None, rss=False):
    argv = [CLI, *args]
    if rss:
        argv = ["/usr/bin/time", "-f", "%M", "-o", os.path.join(env["TMP"], "rss")] + argv
    p = subprocess.run(argv, env=env, stdin=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"bench: {' '.join(args[:3])}: exit {p.returncode}\n{p.stderr[-2000:]}")
    peak = None
    if rss:
        with open(os.path.join(env["TMP"], "rss")) as f:
            peak = int(f.read().split()[-1]) * 1024
    return p.stdout, peak


def created(out):
    return re.search(r"created: *(\S+)", out).group(1)


class Platform:
    """A devserver in memory on free ports, with a user, a thing and its key, and a keys file of
    CONNECTIONS copies of the key (as many devices)."""

    def __init__(self, tmp):
        self.envfile = os.path.join(tmp, "env")
        if os.path.exists(self.envfile):
            os.remove(self.envfile)
        self.server = subprocess.Popen([SERVER, "--quiet", "--listen", "127.0.0.1:0", "--reader-listen",
                                        "127.0.0.1:0", "--bootstrap-listen", "127.0.0.1:0", "--certs-listen", "off"],
                                       stdout=open(self.envfile, "w"), stderr=subprocess.DEVNULL)
        text = ""
        for _ in range(100):
            with open(self.envfile) as f:
                text = f.read()
            if "QUORVANE_READER_URL" in text:
                break
            time.sleep(0.1)
        self.env = env = dict(os.environ, TMP=tmp)
        env.pop("NO_COLOR", None)
        for k, v in re.findall(r"export (\w+)=(\S+)", text):
            env[k] = v
        self.port = int(env["QUORVANE_URL"].rsplit(":", 1)[1])
        cli(env, "users", "create", "bench@example.com", "bench-password")
        self.token = created(cli(env, "users", "token", "bench@example.com", "bench-password")[0])
        self.thing = created(cli(env, "things", "create", '{"name":"bench"}', self.token)[0])
        self.key = json.loads(cli(env, "things", "get", self.thing, self.token)[0])["key"]
        self.keys = os.path.join(tmp, "keys")
        with open(self.keys, "w") as f:
            f.write((self.key + "\n") * CONNECTIONS)

    def channel(self):
        ch = created(cli(self.env, "channels", "create", '{"name":"bench"}', self.token)[0])
        cli(self.env, "things", "connect", self.thing, ch, self.token)
        return ch

    def stop(self):
        self.server.terminate()
        self.server.wait()


def summary(out):
    return json.loads(out)


def throughput(tmp, tool):
    """One tool's publishes a second on a fresh platform, so that none meets a fuller database."""
    pf = Platform(tmp)
    try:
        ch = pf.channel()
        if tool == "wrk":
            url = f"{pf.env['QUORVANE_URL']}/http/channels/{ch}/messages"
            lua = os.path.join(tmp, "post.lua")
            with open(lua, "w") as f:
                f.write('wrk.method = "POST"\n'
                        f"wrk.body = {json.dumps(PACK)}\n"
                        f'wrk.headers["Authorization"] = "{pf.key}"\n'
                        'wrk.headers["Content-Type"] = "application/senml+json"\n')
            w = subprocess.run(["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{SECONDS:g}s", "-s", lua, url],
                               capture_output=True, text=True)
            m = re.search(r"Requests/sec:\s+([\d.]+)", w.stdout)
            if re.search(r"Non-2xx or 3xx responses", w.stdout):
                sys.exit("bench: wrk got answers other than 202:\n" + w.stdout)
            return float(m.group(1)) if m else 0.0, ""
        if tool == "qv-load":
            q = subprocess.run([LOAD, "--publish-to", str(pf.port), "--key", pf.key, "--channel", ch, "--clients",
                                str(CONNECTIONS), "--seconds", f"{SECONDS:g}"], capture_output=True, text=True)
            return float(q.stdout.strip() or 0), ""
        out, _ = cli(pf.env, "simulate", ch, "@" + pf.keys, "--rate", "1000000", "--for", f"{SECONDS:g}s", "-F",
                     "ndjson")
        s = summary(out)
        return s["accepted"] / s["seconds"], (f"p50 {s['latency_ms']['p50']} ms, p99 {s['latency_ms']['p99']} ms "
                                              f"from the schedule; failed {s['failed']}")
    finally:
        pf.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="qv-publish-")
    tools = ["wrk", "qv-load", "simulate"]
    print(f"\n== publish: {CONNECTIONS} kept-alive connections, {SECONDS:g} s each, a fresh devserver in memory "
          "for each; two rounds, the order turned")
    rates = {t: [] for t in tools}
    notes = {}
    for r in range(2):
        for t in (tools if r == 0 else tools[::-1]):
            rate, note = throughput(tmp, t)
            rates[t].append(rate)
            notes[t] = note or notes.get(t, "")
    for t in tools:
        print(f"  {t:<12} {min(rates[t]):>9.0f} .. {max(rates[t]):<9.0f} req/s  {notes[t]}")
    best = {t: max(v) for t, v in rates.items()}
    sim_rate, wrk_rate, load_rate = best["simulate"], best["wrk"], best["qv-load"]
    check(f"simulate / wrk >= 0.8 (best of each): {sim_rate / wrk_rate:.2f}",
          wrk_rate > 0 and sim_rate >= 0.8 * wrk_rate)
    check(f"simulate / qv-load >= 0.8 (best of each): {sim_rate / load_rate:.2f}",
          load_rate > 0 and sim_rate >= 0.8 * load_rate)

    pf = Platform(tmp)
    env, key, keys = pf.env, pf.key, pf.keys
    channel = pf.channel
    try:
        print("\n== rate: simulate --rate 1000 --for 10s")
        ch = channel()
        out, _ = cli(env, "simulate", ch, "@" + keys, "--rate", "1000", "--for", "10s", "-F", "ndjson")
        s = summary(out)
        page, _ = cli(env, "messages", "read", ch, key, "--all", "-l", "1000", "-F", "ndjson")
        times = [json.loads(line)["time"] for line in page.splitlines() if line]
        first = min(times)
        per = {}
        for t in times:
            per[int(t - first)] = per.get(int(t - first), 0) + 1
        counts = [per.get(i, 0) for i in range(10)]
        print(f"  sent {s['sent']}, accepted {s['accepted']}, stored {len(times)}; per second {counts}"
              f" (min {min(counts)}, max {max(counts)}); p99 {s['latency_ms']['p99']} ms")
        check(f"10,000 +- 1%: {len(times)}", 9900 <= len(times) <= 10100)
        check(f"every second within 950 .. 1,050: {min(counts)} .. {max(counts)}",
              min(counts) >= 950 and max(counts) <= 1050 and len(per) <= 11)

        print(f"\n== memory: simulate of {BIG:,} and of 10,000 messages, peak resident memory")
        ch = channel()
        peaks = {}
        for n in (10_000, BIG):
            out, peak = cli(env, "simulate", ch, "@" + keys, "--rate", "1000000", "--count", str(n), "-F", "ndjson",
                            rss=True)
            s = summary(out)
            peaks[n] = peak
            print(f"  {n:>9,} messages  {peak / 1048576:8.2f} MiB  ({s['accepted'] / s['seconds']:.0f}/s)")
        check(f"{BIG:,} within 1 MiB of 10,000: {(peaks[BIG] - peaks[10_000]) / 1048576:+.2f} MiB",
              peaks[BIG] - peaks[10_000] <= 1048576)

        print(f"\n== one connection: messages publish of a {BIG:,}-line file against simulate")
        lines = os.path.join(tmp, "lines.txt")
        with open(lines, "w") as f:
            for i in range(BIG):
                f.write('[{"bn":"sim-1:","n":"temperature","u":"Cel","v":%d.5,"t":1799115054.429}]\n' % (i % 40))
        ch = channel()
        t0 = time.perf_counter()
        out, peak = cli(env, "messages", "publish", ch, key, "--file", lines, "-F", "ndjson", rss=True)
        wall = time.perf_counter() - t0
        p = summary(out)
        pub_rate = p["accepted"] / p["seconds"]
        out, _ = cli(env, "simulate", ch, key, "--rate", "1000000", "--connections", "1", "--for", f"{SECONDS:g}s",
                     "-F", "ndjson")
        s = summary(out)
        sim1 = s["accepted"] / s["seconds"]
        print(f"  {'messages publish':<28} {pub_rate:>10.0f} accepted/s  ({p['accepted']:,} in {wall:.1f} s, "
              f"peak {peak / 1048576:.1f} MiB)")
        print(f"  {'simulate, 1 connection':<28} {sim1:>10.0f} accepted/s")
        check(f"publish / simulate on one connection >= 0.8: {pub_rate / sim1:.2f}", pub_rate >= 0.8 * sim1)
    finally:
        pf.stop()
        subprocess.run(["rm", "-rf", tmp])
    missed = [t for t, ok in RESULTS if not ok]
    print(f"\n== publish targets: {len(RESULTS) - len(missed)} of {len(RESULTS)} met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
