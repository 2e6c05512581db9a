"""A local RFC 3161 time-stamping server for the tests: HTTP on the loopback address, each query
answered by `openssl ts -reply` with the test's own time-stamping certificate."""

import http.server
import subprocess
import tempfile
import threading
from pathlib import Path


class TimestampServer:
    def __init__(self, config):
        self.config = config
        self.queries = 0
        # While answers_left is a number, the server answers that many more queries, then holds
        # each later one unanswered until it is closed: a server that hangs.
        self.answers_left = None
        self.holding = threading.Event()
        self.closing = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.queries += 1
                if server.answers_left is not None:
                    if server.answers_left == 0:
                        server.holding.set()
                        server.closing.wait()
                        return
                    server.answers_left -= 1
                reply = server.answer(query)
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *_):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/"
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)

    def answer(self, query):
        with tempfile.TemporaryDirectory(prefix="tw-tsa-") as scratch:
            query_file, reply_file = Path(scratch) / "query.tsq", Path(scratch) / "reply.tsr"
            query_file.write_bytes(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.config), "-queryfile",
                                   str(query_file), "-out", str(reply_file)], capture_output=True, check=False)
            return reply_file.read_bytes() if made.returncode == 0 else b""

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.closing.set()
        self.http.shutdown()
        self.http.server_close()
