#!/usr/bin/env python3
"""Reads what `dbus-monitor` wrote while watching the notification service and
prints one JSON object a line for each Notify call, in order: app_name,
replaces_id, summary, hints (name to value), expire_timeout, and id, the number
the service answered (null without an answer)."""
import json
import re
import sys

VALUE = re.compile(r'^\s*(?:variant\s+)?(string|uint32|int32|byte|boolean|int64|uint64|double)\s+(.*)$')


def value(line):
    kind, text = VALUE.match(line).groups()
    if kind == "string":
        return text[1:-1]
    if kind == "boolean":
        return text == "true"
    return float(text) if kind == "double" else int(text)


lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
calls, pending = [], {}
i = 0
while i < len(lines):
    head = lines[i]
    i += 1
    body = []
    while i < len(lines) and lines[i].startswith("   "):
        body.append(lines[i])
        i += 1
    if head.startswith("method call") and "member=Notify" in head:
        sender = re.search(r"sender=(\S+)", head).group(1)
        serial = re.search(r" serial=(\d+)", head).group(1)
        # The call's own arguments sit at the first indent; the hints are the
        # second array, a string and a variant line per entry.
        top = [n for n, l in enumerate(body) if not l.startswith("    ") and l.strip() != "]"]
        hints, key = {}, None
        for l in body[top[6]:top[7]]:
            s = l.strip()
            if s.startswith("string"):
                key = value(l)
            elif s.startswith("variant") and key is not None:
                hints[key] = value(l)
                key = None
        call = {"app_name": value(body[top[0]]), "replaces_id": value(body[top[1]]),
                "summary": value(body[top[3]]), "hints": hints, "expire_timeout": value(body[top[-1]]),
                "id": None}
        pending[(sender, serial)] = call
        calls.append(call)
    elif head.startswith("method return"):
        dest = re.search(r"destination=(\S+)", head)
        reply = re.search(r"reply_serial=(\d+)", head)
        key = (dest.group(1), reply.group(1)) if dest and reply else None
        if key in pending and body:
            pending.pop(key)["id"] = value(body[0])
for call in calls:
    print(json.dumps(call))
