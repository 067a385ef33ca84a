#!/usr/bin/env python3
# A stand-in for molvek-ocr-worker that speaks its line protocol. The request's path picks what
# it does, so one script covers the client's cases:
#   (null)          a check: the engine facts
#   noise           unrelated lines, broken and foreign replies, then the reply after a prefix
#   error           an error reply          error-null   error null beside a result
#   missing         a reply without result  exit         ends without a reply
#   exit-said       says why on standard error, then ends without a reply
#   big             a reply of about 1 MiB  huge         one line of more than 64 MiB
#   .../hang*       writes "ready" to the fifo beside the file the link it was given names
#                   (<file>.fifo), then never answers
# Any other path is read, and its first bytes come back as "content": from the descriptor handed
# over on descriptor 3 when the request says "descriptor", else opened by its name.
# Every result names the worker's pid and the id it answered.
import json
import os
import socket
import sys
import time

MARK = "__MOLVEK_OCR_JSON__"

if sys.argv[1:] != ["ocr-worker"]:
    print("unexpected arguments: %r" % sys.argv[1:], file=sys.stderr)
    sys.exit(2)


def send(obj, prefix="", suffix=""):
    sys.stdout.write(prefix + MARK + json.dumps(obj, separators=(",", ":"), sort_keys=True) + suffix + "\n")
    sys.stdout.flush()


pages = None


def page(rid):
    """The descriptor handed over for request rid; those of earlier requests are closed."""
    global pages
    if pages is None:
        pages = socket.socket(fileno=3)
    while True:
        msg, fds, _, _ = socket.recv_fds(pages, 8, 1, socket.MSG_DONTWAIT)
        if int.from_bytes(msg, sys.byteorder) == rid and fds:
            return fds[0]
        for fd in fds:
            os.close(fd)


for line in sys.stdin:
    req = json.loads(line)
    rid = req["id"]
    path = req.get("path")
    result = {"id": rid, "pid": os.getpid(), "action": req["action"], "path": path,
              "includeBoxes": req["includeBoxes"], "maxTextChars": req["maxTextChars"], "table": req["table"]}
    if path is None:
        result.update({"ok": True, "mnnVersion": "4.6.0", "modelType": "mobile",
                       "modelsPath": "embedded://fake", "modelBytes": 16000000, "status": "loaded"})
        send({"id": rid, "result": result})
    elif path == "noise":
        print("loading models ...", flush=True)
        print(MARK + "{not json", flush=True)
        print(MARK + "[1,2,3]", flush=True)
        send({"id": rid + 1000, "result": {"wrong": True}})
        print(MARK + '{"id":%d.0,"result":{"wrong":true}}' % rid, flush=True)
        send({"id": str(rid), "result": {"wrong": True}})
        send({"id": rid, "result": result}, prefix="[info] ", suffix=' trailing {"x":1}\r')
    elif path == "error":
        send({"id": rid, "error": "boom from the worker"})
    elif path == "error-null":
        send({"id": rid, "error": None, "result": result})
    elif path == "missing":
        send({"id": rid})
    elif path == "exit":
        sys.exit(3)
    elif path == "exit-said":
        sys.stderr.write("molvek-ocr-worker: error while loading shared libraries: libwebp.so.7: "
                         "cannot open shared object file: No such file or directory\n")
        sys.stderr.flush()
        sys.exit(127)
    elif path == "big":
        result["text"] = "x" * (1 << 20)
        send({"id": rid, "result": result})
    elif path == "huge":
        sys.stdout.write(MARK + '{"id":%d,"result":"' % rid)
        chunk = "y" * (1 << 20)
        for _ in range(65):
            sys.stdout.write(chunk)
        sys.stdout.write('"}\n')
        sys.stdout.flush()
    elif os.path.basename(os.path.realpath(path)).startswith("hang"):
        with open(os.path.realpath(path) + ".fifo", "w") as fifo:
            fifo.write("ready\n")
        time.sleep(3600)
    else:
        try:
            with (os.fdopen(page(rid), "rb") if req.get("descriptor") else open(path, "rb")) as f:
                result["content"] = f.read(64).decode("utf-8", "replace")
        except OSError as e:
            result["content"] = "unreadable: %s" % e.strerror
        send({"id": rid, "result": result})
