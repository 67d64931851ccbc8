#!/usr/bin/env python3
"""An MCP client of the browser server that shares no code with it.

Reads a provider's registration file (mcpServers.<name>.url and headers, with
${VAR} references expanded from the environment, as provider programs do),
or takes the URL and the token's variable as Codex's arguments name them,
then talks MCP over HTTP with http.client and prints one JSON object with
what it saw. Usage:
  mcp_client.py <registration file> <server name> <url to open>
  mcp_client.py --url <endpoint url> <token variable> <url to open>
"""
import http.client
import json
import os
import re
import sys
import urllib.parse


def expand(text):
    return re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: os.environ.get(m.group(1), ""), text)


def main():
    if sys.argv[1] == "--url":
        endpoint, variable, open_url = sys.argv[2], sys.argv[3], sys.argv[4]
        server = {"type": "http", "url": endpoint, "headers": {"Authorization": "Bearer ${" + variable + "}"}}
    else:
        path, name, open_url = sys.argv[1], sys.argv[2], sys.argv[3]
        with open(path, encoding="utf-8") as f:
            server = json.load(f)["mcpServers"][name]
    url = urllib.parse.urlsplit(server["url"])
    headers = {k: expand(v) for k, v in server.get("headers", {}).items()}
    seen = {"type": server["type"], "authorizationTemplate": server["headers"]["Authorization"]}

    def post(message, extra=None, auth=None):
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        h.update(headers)
        if auth is not None:
            h["Authorization"] = auth
        h.update(extra or {})
        conn.request("POST", url.path, body=json.dumps(message).encode(), headers=h)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp.status, (json.loads(body) if body else None)

    status, init = post({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "probe", "version": "1"}}})
    seen["initialize"] = [status, init["result"]["protocolVersion"], init["result"]["serverInfo"]["name"]]
    version = {"MCP-Protocol-Version": init["result"]["protocolVersion"]}
    status, body = post({"jsonrpc": "2.0", "method": "notifications/initialized"}, version)
    seen["initialized"] = [status, body]
    status, listed = post({"jsonrpc": "2.0", "id": 2, "method": "tools/list"}, version)
    seen["tools"] = [t["name"] for t in listed["result"]["tools"]]
    status, called = post({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                           "params": {"name": "browser_navigate", "arguments": {"url": open_url}}}, version)
    seen["navigate"] = [status, called["result"]["isError"], called["result"]["content"][0]["text"]]
    status, body = post({"jsonrpc": "2.0", "id": 4, "method": "ping"}, version, auth="Bearer wrong")
    seen["wrongToken"] = [status, body]
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
