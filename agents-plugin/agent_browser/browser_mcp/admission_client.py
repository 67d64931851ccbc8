#!/usr/bin/env python3
"""A client of the browser MCP server's request admission that shares no code
with it: http.client for whole requests, raw sockets for partial ones.

usage: admission_client.py PORT AGENT TOKEN
Prints one JSON object: case name -> [status, body, Allow header or null].
"""
import http.client
import json
import select
import socket
import sys
import threading
import time

port, agent, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
PING = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"})
GOOD = {"Authorization": "Bearer " + token, "Accept": "application/json, text/event-stream",
        "Content-Type": "application/json"}


def call(method, path, headers, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read().decode()
    allow = resp.getheader("Allow")
    # the server closes every connection after its answer
    closed = resp.getheader("Connection") == "close"
    conn.close()
    return [resp.status, data, allow, closed]


def with_(**changes):
    h = dict(GOOD)
    for k, v in changes.items():
        k = k.replace("_", "-")
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v
    return h


def raw(first, then_every=None):
    """Sends `first`, then (with `then_every`) one byte each `then_every`
    seconds until the answer comes; the status and body it got."""
    s = socket.create_connection(("127.0.0.1", port), timeout=40)
    s.sendall(first.encode())
    started = time.monotonic()
    while then_every and time.monotonic() - started < 40:
        readable, _, _ = select.select([s], [], [], then_every)
        if readable:
            break
        s.sendall(b"X")
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    s.close()
    head, _, body = out.decode().partition("\r\n\r\n")
    return [int(head.split(" ")[1]), body, None, True]


results = {}
path = "/mcp/" + agent
half = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path


def slow(name, *args):
    results[name] = raw(*args)


# the two partial requests run beside the others: each takes 10 to 15 s
threads = [threading.Thread(target=slow, args=("half then silence", half)),
           threading.Thread(target=slow, args=("half then a byte every 2 s", half, 2))]
for t in threads:
    t.start()

cases = {
    "GET": ("GET", path, GOOD, None),
    "empty agent": ("POST", "/mcp/", GOOD, PING),
    "a path below the agent": ("POST", path + "/x", GOOD, PING),
    "no token": ("POST", path, with_(Authorization=None), PING),
    "wrong token": ("POST", path, with_(Authorization="Bearer " + "x" * len(token)), PING),
    "BEARER": ("POST", path, with_(Authorization="BEARER " + token), PING),
    "a tokenless agent": ("POST", "/mcp/nobody", GOOD, PING),
    "https origin": ("POST", path, with_(Origin="https://127.0.0.1"), PING),
    "another host": ("POST", path, with_(Origin="http://evil.example"), PING),
    "port 8a": ("POST", path, with_(Origin="http://localhost:8a"), PING),
    "a bare colon": ("POST", path, with_(Origin="http://127.0.0.1:"), PING),
    "loopback origin": ("POST", path, with_(Origin="http://localhost:5173"), PING),
    "no application/json": ("POST", path, with_(Accept="text/event-stream"), PING),
    "another version": ("POST", path, with_(**{"Mcp_Protocol_Version": "2024-11-05"}), PING),
    "another version initializing": ("POST", path, with_(**{"Mcp_Protocol_Version": "2024-11-05"}),
                                     json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize"})),
    "1048577 bytes": ("POST", path, GOOD, " " * 1048577),
    "a notification": ("POST", path, GOOD, json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})),
    "tools/list": ("POST", path, GOOD, json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})),
}
for name, (method, p, headers, body) in cases.items():
    results[name] = call(method, p, headers, body)
for t in threads:
    t.join()
print(json.dumps(results))
