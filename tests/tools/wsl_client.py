#!/usr/bin/env python3
"""Plays the Windows side of the WSL relay: the handshake with Python's own
hmac, then the engine's WebSocket session and an MCP request through the
relayed stream. Prints one JSON object per step on standard output; exits 0
when every step went as expected, 1 otherwise (with the reason on stderr).

The relay protocol, written down independently of the engine's code:
  hello     37 bytes  b"VYRL" + bytes([2]) + client nonce (32)
  challenge 69 bytes  b"VYRL" + bytes([2]) + relay nonce (32) + relay proof (32)
  proof     32 bytes  client proof
  proof = HMAC-SHA256(secret, label + bytes([2]) + port (u16 big-endian)
                      + client nonce + relay nonce)
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

RELAY_TO_APP = b"vantory-wsl-relay/2 relay-to-app"
APP_TO_RELAY = b"vantory-wsl-relay/2 app-to-relay"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def fail(why):
    sys.stderr.write("wsl_client: " + why + "\n")
    sys.exit(1)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            fail("stream ended after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def proof(secret, label, port, client_nonce, relay_nonce):
    msg = label + bytes([2]) + struct.pack(">H", port) + client_nonce + relay_nonce
    return hmac.new(secret, msg, hashlib.sha256).digest()


def connect(port, secret):
    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    client_nonce = os.urandom(32)
    sock.sendall(b"VYRL" + bytes([2]) + client_nonce)
    challenge = read_exact(sock, 69)
    if challenge[:5] != b"VYRL" + bytes([2]):
        fail("bad challenge head")
    relay_nonce, relay_proof = challenge[5:37], challenge[37:]
    if not hmac.compare_digest(relay_proof, proof(secret, RELAY_TO_APP, port, client_nonce, relay_nonce)):
        fail("the relay's proof is wrong")
    sock.sendall(proof(secret, APP_TO_RELAY, port, client_nonce, relay_nonce))
    return sock


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            fail("no HTTP head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def send_frame(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


class FrameReader:
    def __init__(self, sock, rest):
        self.sock, self.buf = sock, rest

    def take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                fail("stream ended inside a frame")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def text(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.take(8))[0]
        if b1 & 0x80:
            fail("the server masked a frame")
        payload = self.take(n)
        if b0 & 0x0F != 1:
            fail("expected a text frame, got opcode %d" % (b0 & 0x0F))
        return payload.decode()


def websocket_session(port, secret, token):
    sock = connect(port, secret)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n" % (key, token)
    ).encode())
    status, headers, rest = read_head(sock)
    if status != 101:
        fail("upgrade answered %d" % status)
    want = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
    if headers.get("sec-websocket-accept") != want:
        fail("wrong Sec-WebSocket-Accept")
    frames = FrameReader(sock, rest)
    send_frame(sock, json.dumps({"v": 2, "msg": {"type": "hello", "protocolVersion": 2, "clientLabel": "wsl"}}))
    welcome = json.loads(frames.text())
    send_frame(sock, json.dumps({"v": 2, "msg": {"type": "ping"}}))
    pong = json.loads(frames.text())
    sock.close()
    print(json.dumps({"step": "websocket", "first": welcome["msg"]["type"], "second": pong["msg"]["type"]}))
    return welcome["msg"]["type"] == "welcome" and pong["msg"]["type"] == "pong"


def mcp_request(port, secret, token, agent):
    sock = connect(port, secret)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "wsl_client", "version": "1"}}}).encode()
    sock.sendall((
        "POST /mcp/%s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nAuthorization: Bearer %s\r\n"
        "Content-Length: %d\r\nConnection: close\r\n\r\n" % (agent, token, len(body))
    ).encode() + body)
    status, headers, rest = read_head(sock)
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    sock.close()
    print(json.dumps({"step": "mcp", "status": status, "body": rest[:length].decode()}))
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--agent", default="ghost")
    a = p.parse_args()
    secret = a.secret.encode()
    ok = websocket_session(a.port, secret, a.token)
    ok = mcp_request(a.port, secret, a.token, a.agent) and ok
    sys.stdout.flush()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
