#!/usr/bin/python3
"""Load test of the web app on the loopback interface.

Clients listing, searching and streaming audio (byte ranges, as a browser's
audio element asks) all at once, with wrk, while malformed requests (huge
headers, bad ranges, path tricks, invalid numbers, oversized bodies, garbage)
are sent in a loop; the server's memory is sampled throughout.

Holds when: no request failed (no socket error, no timeout, no answer other
than 2xx), the song list was answered within 100 ms at the 99th percentile,
every malformed request was refused and the server went on serving, and the
server's memory stayed within the bound.

    load_test.py --zum2midi EXE --archive DIR [--seconds 60] [--clients 50]
    load_test.py --zum2midi EXE --midi2zum EXE --work DIR MIDI...   (builds the archive)
Prints the figures; exit status 0 when everything holds, 1 otherwise, 77
when wrk is not installed.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

LIST_LUA = """
math.randomseed(1)
request = function()
  return wrk.format("GET", "/api/songs?offset=" .. math.random(0, %(songs)d - 1) .. "&limit=100")
end
"""
SEARCH_LUA = """
math.randomseed(2)
local queries = {"x", "xu", "xuan", "xuan%%20v", "xuan%%20ve", "d", "dem%%20tr", "hoa",
                 "mua%%20xuan", "XU%%C3%%82N", "song%%20que", "1", "nothing%%20here"}
request = function()
  return wrk.format("GET", "/api/songs?q=" .. queries[math.random(#queries)] .. "&limit=50")
end
"""
AUDIO_LUA = """
math.randomseed(3)
local songs = {%(songs)s}
local sizes = {%(sizes)s}
request = function()
  local i = math.random(#songs)
  local first = math.random(0, sizes[i] - 1)
  local headers = {}
  headers["Range"] = "bytes=" .. first .. "-" .. (first + 262143)
  return wrk.format("GET", "/api/songs/" .. songs[i] .. "/audio", headers)
end
"""

# (name, raw request, what answers it: a set of statuses, or None for "any
# 4xx, or the connection closed without an answer").
def malformed_requests(good_song):
    big = "a" * 100000
    many = "".join("X-H%d: v\r\n" % i for i in range(5000))
    audio = "/api/songs/%d/audio" % good_song
    cases = [
        ("huge header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: %s\r\n\r\n" % big, None),
        ("many headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % many, {431, None}),
        ("huge path", "GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % ("a" * 20000), None),
        ("huge query", "GET /api/songs?q=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % ("a" * 9000), None),
        ("garbage", "\x00\xff\xfe GET\r\n\r\n", None),
        ("no version", "GET /\r\n\r\n", None),
        ("huge body", "POST /api/queue HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 10000000\r\n\r\n{", {413, None}),
        ("other host", "GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", {400}),
        ("wrong origin", "POST /api/queue HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil\r\n"
                         "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"song\":1}",
         {403}),
    ]
    for name, value in [("letters", "bytes=abc"), ("past the end", "bytes=99999999999-"),
                        ("reversed", "bytes=9-1"), ("huge number", "bytes=99999999999999999999-"),
                        ("empty suffix", "bytes=-0"), ("no dash", "bytes=5")]:
        cases.append(("range " + name, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: %s\r\n\r\n"
                      % (audio, value), {416}))
    for path in ["/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/download/..%2f..%2fQENMUS00.KBX",
                 "//etc/passwd", "/api/songs/1/../../../QENMUS00.KBX", "/index.html%00.js",
                 "/QENMUS00.KBX", "/download/1.mid/../../QENMUS00.KBX", "/api/songs/0",
                 "/api/songs/65537", "/api/songs/00001", "/api/songs/1e3", "/api/songs/-1",
                 "/api/songs/4294967297", "/download/0.mid", "/download/99999.mid"]:
        cases.append(("path " + path, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path, {400, 404}))
    for query in ["limit=99999999999999", "offset=abc", "limit=-1", "offset=1&offset=2",
                  "q=" + "b" * 300, "x=1"]:
        cases.append(("query " + query[:20], "GET /api/songs?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % query,
                      {400}))
    return cases


def send_raw(port, raw, timeout=5.0):
    """The status of the answer, or None when the connection closed unanswered."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw.encode("latin-1"))
        except OSError:
            pass
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(match.group(1)) if match else None


def serving(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/songs?limit=1" % port, timeout=5) as r:
            return r.status == 200
    except Exception:
        return False


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def to_ms(text):
    value, unit = float(re.match(r"([\d.]+)", text).group(1)), re.sub(r"[\d.]", "", text)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(output):
    result = {"requests": 0, "non2xx": 0, "errors": 0, "p50": None, "p99": None}
    match = re.search(r"(\d+) requests in", output)
    if match:
        result["requests"] = int(match.group(1))
    match = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if match:
        result["non2xx"] = int(match.group(1))
    match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if match:
        result["errors"] = sum(int(g) for g in match.groups())
    for name, key in (("50%", "p50"), ("99%", "p99")):
        match = re.search(r"^\s+%s\s+(\S+)" % re.escape(name), output, re.M)
        if match:
            result[key] = to_ms(match.group(1))
    match = re.search(r"Requests/sec:\s+([\d.]+)", output)
    result["rate"] = float(match.group(1)) if match else 0.0
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zum2midi", required=True)
    parser.add_argument("--archive")
    parser.add_argument("--midi2zum")
    parser.add_argument("--work")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--memory-limit-mib", type=int, default=400)
    parser.add_argument("--audio-songs", type=int, default=0,
                        help="stream the audio of this many songs (default: every song)")
    parser.add_argument("--no-latency-goal", action="store_true",
                        help="report the song list's latency without holding it to 100 ms "
                             "(for short runs on slow or instrumented builds)")
    parser.add_argument("--wrk", default=shutil.which("wrk"))
    parser.add_argument("--server-cpus", help="run the server on these cores (taskset -c), "
                        "apart from the clients' --client-cpus")
    parser.add_argument("--client-cpus")
    parser.add_argument("midi", nargs="*")
    args = parser.parse_args()
    if not args.wrk:
        print("SKIP: wrk is not installed")
        return 77
    archive = args.archive
    if archive is None:
        archive = os.path.join(args.work, "archive")
        subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), args.midi2zum,
                        archive] + args.midi, check=True)
    with open(os.path.join(archive, "songs.json"), encoding="utf-8") as f:
        songs = json.load(f)
    good = [s["number"] for s in songs if not s["damaged"]]
    if args.audio_songs > 0:
        good = good[:args.audio_songs]

    def pinned(command, cpus):
        return (["taskset", "-c", cpus] if cpus else []) + command

    server = subprocess.Popen(pinned([args.zum2midi, "--serve", "--archive", archive, "--port", "0"],
                                     args.server_cpus),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    while port is None:
        line = server.stdout.readline()
        if not line:
            raise SystemExit("the server did not start")
        match = re.search(r"Open http://127\.0\.0\.1:(\d+)/", line)
        if match:
            port = int(match.group(1))
    threading.Thread(target=server.stdout.read, daemon=True).start()
    base = "http://127.0.0.1:%d" % port
    failures = []

    # Every song's audio once, so the figures are of serving, not of the
    # first renders (which the render bound would queue).
    sizes = []
    start = time.time()
    for number in good:
        with urllib.request.urlopen(base + "/api/songs/%d/audio" % number, timeout=120) as r:
            sizes.append(len(r.read()))
    print("rendered %d songs' audio in %.1f s (%.1f MiB); server memory %.1f MiB" %
          (len(good), time.time() - start, sum(sizes) / 2**20, rss_kib(server.pid) / 1024))
    settled = rss_kib(server.pid)

    with tempfile.TemporaryDirectory() as scripts:
        def script(name, text):
            path = os.path.join(scripts, name)
            with open(path, "w") as f:
                f.write(text)
            return path
        list_clients = args.clients * 2 // 5
        search_clients = (args.clients - list_clients) // 2
        audio_clients = args.clients - list_clients - search_clients
        runs = {
            "list": (script("list.lua", LIST_LUA % {"songs": len(songs)}), list_clients),
            "search": (script("search.lua", SEARCH_LUA), search_clients),
            "audio": (script("audio.lua", AUDIO_LUA % {
                "songs": ",".join(map(str, good)), "sizes": ",".join(map(str, sizes))}),
                audio_clients),
        }
        processes = {
            name: subprocess.Popen(pinned([args.wrk, "-t2", "-c%d" % clients, "-d%ds" % args.seconds,
                                           "--timeout", "10s", "--latency", "-s", path, base],
                                          args.client_cpus),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for name, (path, clients) in runs.items()}

        peak = settled
        refused = 0
        kept_serving = True
        cases = malformed_requests(good[0])
        deadline = time.time() + args.seconds
        rounds = 0
        while time.time() < deadline:
            for name, raw, expected in cases:
                status = send_raw(port, raw)
                ok = (status is None or 400 <= status < 500) if expected is None else status in expected
                if not ok:
                    failures.append("malformed request %r answered %s" % (name, status))
                refused += ok
                peak = max(peak, rss_kib(server.pid) or 0)
            if not serving(port):
                kept_serving = False
                failures.append("the server stopped serving after malformed requests")
                break
            rounds += 1
            time.sleep(0.2)
        results = {}
        for name, process in processes.items():
            output = process.communicate()[0]
            results[name] = parse_wrk(output)
            if process.returncode != 0:
                failures.append("wrk %s: %s" % (name, output))
        peak = max(peak, rss_kib(server.pid) or 0)

    print("%d clients for %d s (list %d, search %d, audio %d), server on 127.0.0.1:%d" %
          (args.clients, args.seconds, list_clients, search_clients, audio_clients, port))
    for name, r in results.items():
        print("  %-6s %8d requests %9.1f/s  p50 %7.2f ms  p99 %7.2f ms  failed %d" %
              (name, r["requests"], r["rate"], r["p50"] or -1, r["p99"] or -1,
               r["non2xx"] + r["errors"]))
        if r["non2xx"] or r["errors"]:
            failures.append("%s: %d answers not 2xx, %d socket errors" % (name, r["non2xx"], r["errors"]))
        if r["requests"] == 0:
            failures.append("%s: no requests made" % name)
    if results["list"]["p99"] is None or (results["list"]["p99"] >= 100 and not args.no_latency_goal):
        failures.append("the song list's 99th percentile is %s ms, not under 100" % results["list"]["p99"])
    print("  malformed: %d rounds of %d requests, %d refused as they should be; still serving: %s" %
          (rounds, len(cases), refused, "yes" if kept_serving else "NO"))
    print("  server memory: %.1f MiB after the renders, %.1f MiB at most under load" %
          (settled / 1024, peak / 1024))
    if peak / 1024 > args.memory_limit_mib:
        failures.append("server memory peaked at %.1f MiB, above %d" % (peak / 1024, args.memory_limit_mib))

    server.terminate()
    server.wait(20)
    if server.returncode != 143:
        failures.append("SIGTERM ended the server with %s, not 143" % server.returncode)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
