"""Peer for the benchmarks: Jupyter's terminal server (terminado on tornado),
a new terminal per WebSocket connection at /ws, and the page at /.

    python3 terminado_server.py PORT PAGE_FILE
"""
import sys

import tornado.ioloop
import tornado.web
from terminado import TermSocket, UniqueTermManager

port = int(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    page = f.read()


class PageHandler(tornado.web.RequestHandler):
    def get(self):
        self.set_header("Content-Type", "text/html; charset=utf-8")
        self.write(page)


def main():
    manager = UniqueTermManager(shell_command=["bash", "-i"])
    app = tornado.web.Application([
        (r"/ws", TermSocket, {"term_manager": manager}),
        (r"/", PageHandler),
    ])
    app.listen(port, address="127.0.0.1")
    tornado.ioloop.IOLoop.current().start()


if __name__ == "__main__":
    main()
