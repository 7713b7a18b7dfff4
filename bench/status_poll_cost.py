#!/usr/bin/env python3
"""Processor time of a real `vosketra-backend api` process per warm `/api/status` poll.

Usage: status_poll_cost.py BACKEND ROOT [POLLS] [TEMPLATE]
  BACKEND   the vosketra-backend program to measure
  ROOT      a workspace whose ROOT/data/config.json names its folders, such as the one
            `status_bench DIR 1 1 200` leaves in DIR/200
  POLLS     warm polls to measure (default 200), after five that warm the caches
  TEMPLATE  config.default.json for the backend (default: the one beside BACKEND)
Prints one JSON line: the answer's size and the mean and median processor milliseconds (user and
system, from /proc/<pid>/stat around each poll). Run two builds one after the other, several
times, and compare pairs: the machine's load moves both.
"""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request


def main():
    backend, root = os.path.abspath(sys.argv[1]), sys.argv[2]
    polls = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    template = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(backend), "config.default.json")
    data = os.path.join(root, "data")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VOSKETRA_")}
    env.update(VOSKETRA_DATA_ROOT=data, VOSKETRA_MEDIA_ROOT=os.path.join(root, "media"), VOSKETRA_API_PORT="0",
               VOSKET_SERVICE="1", XDG_CONFIG_HOME=os.path.join(root, "xdg"),
               VOSKETRA_CONFIG_TEMPLATE_PATH=template, ASAN_OPTIONS="detect_leaks=0")
    config = json.load(open(os.path.join(data, "config.json")))
    handshake = os.path.join(config["paths"].get("runtime", os.path.join(data, "runtime")), "api.json")
    if os.path.exists(handshake):
        os.remove(handshake)
    api = subprocess.Popen([backend, "api"], cwd=data, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        record = None
        for _ in range(1200):
            try:
                record = json.load(open(handshake))
                break
            except (OSError, ValueError):
                time.sleep(0.05)
        request = urllib.request.Request(f"http://127.0.0.1:{record['port']}/api/status",
                                         headers={"X-Vosket-Token": record["token"]})

        def poll():
            return urllib.request.urlopen(request, timeout=120).read()

        def cpu_seconds():
            fields = open(f"/proc/{api.pid}/stat").read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        size = len(poll())
        for _ in range(5):
            poll()
        costs = []
        for _ in range(polls):
            before = cpu_seconds()
            poll()
            costs.append(cpu_seconds() - before)
        costs.sort()
        print(json.dumps({"answer_bytes": size, "polls": polls,
                          "cpu_ms_per_poll_mean": round(1000 * sum(costs) / polls, 1),
                          "cpu_ms_median": round(1000 * costs[polls // 2], 1)}))
    finally:
        api.send_signal(signal.SIGTERM)
        api.wait(20)


if __name__ == "__main__":
    main()
