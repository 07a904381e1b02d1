#!/usr/bin/env python3
"""Seeded generator of the benchmark's data.

Writes, for each size N asked for, into the data directory:
  things_N.json    a things page of N things (UUID id and key, a name, small nested metadata)
  messages_N.json  a page of N SenML messages as the message reader returns them
  names_N.csv      N thing names, one CSV record per line
  bulk_N.json      the bulk creation request for names_N.csv, as the client sends it

The same seed and size always give the same bytes. Files that exist already are kept.

Usage: gen.py DIR [--seed S] [--things N,N,..] [--messages N,..] [--names N,..]
"""

import argparse
import json
import os
import random
import sys

ADJECTIVES = [
    "amber", "brave", "calm", "dusty", "eager", "frosty", "gentle", "hidden", "icy", "jolly", "keen",
    "lively", "misty", "noble", "odd", "proud", "quiet", "rapid", "silent", "tidy", "urban", "vivid",
    "wild", "young", "zesty",
]
NOUNS = [
    "otter", "falcon", "maple", "river", "comet", "badger", "cedar", "harbor", "lynx", "meadow", "nebula",
    "orchid", "pebble", "quartz", "raven", "summit", "tundra", "valley", "willow", "yak", "zephyr",
]
MODELS = ["tm-100", "tm-200", "hx-7", "env-mini", "gw-2000"]
SITES = ["plant-1", "plant-2", "plant-3", "depot-north", "depot-south", "lab"]
TAGS = ["sensor", "indoor", "outdoor", "battery", "mains", "gateway", "beta"]
MEASUREMENTS = [("temperature", "Cel"), ("humidity", "%RH"), ("pressure", "Pa"), ("voltage", "V"),
                ("current", "A"), ("co2", "ppm")]


def uuid4(rng):
    b = bytearray(rng.getrandbits(128).to_bytes(16, "big"))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def name(rng, i):
    return f"{rng.choice(ADJECTIVES)}-{rng.choice(NOUNS)}-{i:07d}"


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def things_page(rng, n):
    items = []
    for i in range(n):
        meta = {
            "model": rng.choice(MODELS),
            "firmware": f"{rng.randint(1, 4)}.{rng.randint(0, 20)}.{rng.randint(0, 9)}",
            "location": {
                "site": rng.choice(SITES),
                "floor": rng.randint(0, 12),
                "lat": round(rng.uniform(-60, 60), 6),
                "lon": round(rng.uniform(-180, 180), 6),
            },
            "tags": rng.sample(TAGS, rng.randint(1, 3)),
        }
        items.append({"id": uuid4(rng), "name": name(rng, i), "key": uuid4(rng), "metadata": meta})
    return dumps({"total": n, "offset": 0, "limit": n, "things": items})


def messages_page(rng, n):
    channel = uuid4(rng)
    publishers = [uuid4(rng) for _ in range(16)]
    t = 1712000000.0
    items = []
    for _ in range(n):
        t += rng.randint(1, 2000) / 1000.0
        mname, unit = rng.choice(MEASUREMENTS)
        m = {"channel": channel, "publisher": rng.choice(publishers), "protocol": "http", "name": mname,
             "unit": unit, "time": round(t, 3)}
        if rng.random() < 0.1:
            m["subtopic"] = "room" + str(rng.randint(1, 40))
        m["value"] = round(rng.uniform(-20, 400), 2)
        items.append(m)
    return dumps({"offset": 0, "limit": n, "total": n, "messages": items})


def names_csv(rng, n):
    return "".join(name(rng, i) + "\n" for i in range(n))


def bulk_request(csv_text):
    return dumps([{"name": line} for line in csv_text.splitlines() if line])


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def ensure(directory, seed, things=(), messages=(), names=()):
    """Writes the missing files; returns nothing. Each file has its own stream of the seed."""
    os.makedirs(directory, exist_ok=True)
    for n in things:
        p = os.path.join(directory, f"things_{n}.json")
        if not os.path.exists(p):
            write(p, things_page(random.Random(f"{seed}/things/{n}"), n))
    for n in messages:
        p = os.path.join(directory, f"messages_{n}.json")
        if not os.path.exists(p):
            write(p, messages_page(random.Random(f"{seed}/messages/{n}"), n))
    for n in names:
        p = os.path.join(directory, f"names_{n}.csv")
        b = os.path.join(directory, f"bulk_{n}.json")
        if not os.path.exists(p) or not os.path.exists(b):
            text = names_csv(random.Random(f"{seed}/names/{n}"), n)
            write(p, text)
            write(b, bulk_request(text))


# Short names: "n" and eight hex digits, one per line.
SHORT_NAME_LINE = 10


def ensure_short_names(path, size):
    """A CSV of about `size` bytes of short names (whole lines), written once."""
    if os.path.exists(path):
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        block = 100_000
        for start in range(0, size // SHORT_NAME_LINE, block):
            end = min(start + block, size // SHORT_NAME_LINE)
            f.write("".join(f"n{i:08x}\n" for i in range(start, end)))
    os.replace(tmp, path)


def sizes(s):
    return [int(x) for x in s.split(",") if x]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir")
    ap.add_argument("--seed", default="11")
    ap.add_argument("--things", type=sizes, default=[])
    ap.add_argument("--messages", type=sizes, default=[])
    ap.add_argument("--names", type=sizes, default=[])
    a = ap.parse_args()
    ensure(a.dir, a.seed, a.things, a.messages, a.names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
