#!/usr/bin/env python3
"""An RFC 3161 time-stamp authority over HTTP on 127.0.0.1, for the signing
test: each request is answered by `openssl ts -reply` with the configuration
given, so the stamps are real ones, made with a throwaway certificate.

    timestamp_authority.py CONFIG PORT_FILE [--answers N]

It listens on a free port and writes the port's number into PORT_FILE once it
listens. --answers N: after N stamps it answers every request with HTTP 503,
as an authority that goes down during a release would.
"""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("config")
    parser.add_argument("port_file")
    parser.add_argument("--answers", type=int, default=None)
    args = parser.parse_args()
    left = [args.answers]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if left[0] is not None:
                if left[0] <= 0:
                    self.answer(503, b"", "text/plain")
                    return
                left[0] -= 1
            with tempfile.TemporaryDirectory() as work:
                query_file = os.path.join(work, "query.tsq")
                reply_file = os.path.join(work, "reply.tsr")
                with open(query_file, "wb") as f:
                    f.write(query)
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", args.config,
                     "-queryfile", query_file, "-out", reply_file],
                    capture_output=True, text=True, check=False)
                if made.returncode != 0:
                    sys.stderr.write(made.stderr)
                    self.answer(500, b"", "text/plain")
                    return
                with open(reply_file, "rb") as f:
                    reply = f.read()
            self.answer(200, reply, "application/timestamp-reply")

        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    # Whole or not at all: the test reads the file as soon as it exists.
    with open(args.port_file + ".part", "w", encoding="ascii") as f:
        f.write(f"{server.server_port}\n")
    os.replace(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
