#!/usr/bin/env python3
"""The tests' loopback web server: HTTPS on 127.0.0.1 with the test's own CA,
and the same answers over plain HTTP on a second port. It answers from a
route table the test writes (root/routes.json, read again on every request),
from files under root (as /file/<path>), and with the misbehaving answers a download must
survive. Every request is logged: root/requests.log ("<path> <Accept>") and
root/requests.jsonl (method, path, headers, body). Writes its two ports to
--port-file ("<https> <http>") once it listens."""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

LOG_LOCK = threading.Lock()
# path -> how many times a route list of that path was answered
SERVED = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_head(self, status, length=None, chunked=False, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()

    def log_request_line(self, body):
        root = self.server.root
        record = {
            "method": self.command,
            "path": self.path,
            "scheme": self.server.scheme,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with LOG_LOCK:
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + " " + self.headers.get("Accept", "") + "\n")
            with open(os.path.join(root, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")

    def route(self):
        """The answer the route table gives this path (query left out), or None."""
        try:
            with open(os.path.join(self.server.root, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            return None
        path = self.path.split("?", 1)[0]
        answer = routes.get(path)
        if isinstance(answer, list):
            # a list is answered in turn; its last answer stays
            with LOG_LOCK:
                n = SERVED.get(path, 0)
                SERVED[path] = n + 1
            answer = answer[min(n, len(answer) - 1)] if answer else None
        return answer

    def answer_route(self, answer):
        time.sleep(answer.get("delayMs", 0) / 1000.0)
        body = answer.get("body", "").encode("utf-8")
        extra = [tuple(h) for h in answer.get("headers", [])]
        self.send_head(answer.get("status", 200), len(body), extra=extra)
        self.wfile.write(body)

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.log_request_line(body)
        answer = self.route()
        if answer is not None:
            self.answer_route(answer)
            return
        parts = self.path.split("?", 1)[0].lstrip("/").split("/")
        kind = parts[0]
        if kind == "file":
            path = os.path.join(self.server.root, *parts[1:])
            if not os.path.isfile(path):
                self.send_head(404, 0)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_head(200, len(body))
            self.wfile.write(body)
        elif kind == "slow":
            # a file in 64 KiB pieces, a pause of parts[1] milliseconds after each
            pause = int(parts[1]) / 1000.0
            with open(os.path.join(self.server.root, *parts[2:]), "rb") as f:
                body = f.read()
            self.send_head(200, len(body))
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                self.wfile.flush()
                time.sleep(pause)
        elif kind == "held":
            # a file's first 64 KiB, then the rest once root/parts[1] exists
            # (a test releases it; after 120 s it goes anyway)
            with open(os.path.join(self.server.root, *parts[2:]), "rb") as f:
                body = f.read()
            self.send_head(200, len(body))
            self.wfile.write(body[:65536])
            self.wfile.flush()
            release = os.path.join(self.server.root, parts[1])
            until = time.monotonic() + 120
            while not os.path.exists(release) and time.monotonic() < until:
                time.sleep(0.02)
            self.wfile.write(body[65536:])
        elif kind == "attachment":
            # as "held", sent as a file to save: a browser downloads it
            with open(os.path.join(self.server.root, *parts[2:]), "rb") as f:
                body = f.read()
            self.send_head(200, len(body), extra=(
                ("Content-Type", "application/octet-stream"),
                ("Content-Disposition", 'attachment; filename="%s"' % parts[-1])))
            self.wfile.write(body[:65536])
            self.wfile.flush()
            release = os.path.join(self.server.root, parts[1])
            until = time.monotonic() + 120
            while not os.path.exists(release) and time.monotonic() < until:
                time.sleep(0.02)
            self.wfile.write(body[65536:])
        elif kind == "unending":
            # a page whose load never ends: the file up to its first form
            # feed, then, once root/parts[1] exists, the rest, and then
            # nothing (no length: the body ends with the connection, which
            # stays open for 120 s)
            with open(os.path.join(self.server.root, *parts[2:]), "rb") as f:
                first, _, rest = f.read().partition(b"\f")
            self.send_head(200, extra=(("Content-Type", "text/html; charset=utf-8"),))
            self.wfile.write(first)
            self.wfile.flush()
            release = os.path.join(self.server.root, parts[1])
            until = time.monotonic() + 120
            while not os.path.exists(release) and time.monotonic() < until:
                time.sleep(0.02)
            self.wfile.write(rest)
            self.wfile.flush()
            while time.monotonic() < until:
                time.sleep(0.2)
        elif kind == "announce":
            # a length and then nothing: the body must never be waited for
            self.send_head(200, int(parts[1]))
            self.wfile.flush()
            time.sleep(5)
        elif kind == "chunk":
            size = int(parts[1])
            self.send_head(200, chunked=True)
            self.wfile.write(b"%x\r\n" % size + b"x" * size + b"\r\n0\r\n\r\n")
        elif kind == "stall":
            seconds = float(parts[1])
            self.send_head(200, 10)
            self.wfile.write(b"12345")
            self.wfile.flush()
            time.sleep(seconds)
            self.wfile.write(b"67890")
        elif kind == "redirect":
            hops = int(parts[1])
            rest = "/".join(parts[2:])
            where = "/redirect/%d/%s" % (hops - 1, rest) if hops > 1 else "/" + rest
            self.send_head(302, 0, extra=[("Location", where)])
        elif kind == "to-http":
            # the same path without this prefix on the plain-HTTP port
            where = "http://127.0.0.1:%d/%s" % (self.server.http_port, "/".join(parts[1:]))
            self.send_head(302, 0, extra=[("Location", where)])
        elif kind == "status":
            self.send_head(int(parts[1]), 0)
        else:
            self.send_head(404, 0)


def serve(server):
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    servers = []
    for scheme in ("https", "http"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.root = args.root
        server.scheme = scheme
        servers.append(server)
    tls, plain = servers
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    for server in servers:
        server.http_port = plain.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d" % (tls.server_address[1], plain.server_address[1]))
    os.rename(tmp, args.port_file)
    threading.Thread(target=serve, args=(plain,), daemon=True).start()
    serve(tls)


main()
