#!/usr/bin/env python3
"""The self-update tests' release feed: HTTPS on 127.0.0.1 with the test's own
CA, files from a folder, and the misbehaving answers the download must
survive. Writes its port to --port-file once it listens."""
import argparse
import http.server
import os
import ssl
import time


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

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        with open(os.path.join(self.server.root, "requests.log"), "a") as log:
            log.write(self.path + " " + self.headers.get("Accept", "") + "\n")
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
        elif kind == "status":
            self.send_head(int(parts[1]), 0)
        else:
            self.send_head(404, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


main()
