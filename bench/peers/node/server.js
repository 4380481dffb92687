// Peer for the benchmarks, in the style of the terminal widget's documented
// demo: an HTTP server for the page, and one node-pty shell per WebSocket
// connection, relaying raw data both ways (no framing of its own).
//   node server.js PORT PAGE_FILE
'use strict';
const fs = require('fs');
const http = require('http');
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const page = fs.readFileSync(process.argv[3]);

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});

const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (ws) => {
  const term = pty.spawn('bash', ['-i'], {
    name: 'xterm-256color',
    cols: 120,
    rows: 40,
    cwd: process.cwd(),
    env: process.env,
  });
  term.onData((data) => ws.send(data));
  ws.on('message', (msg) => term.write(msg.toString()));
  ws.on('close', () => term.kill());
});

server.listen(port, '127.0.0.1');
