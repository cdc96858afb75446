// ws_peer.js -- the fan-out job on Node's `ws` package: every event is parsed once,
// stringified once on first need, and sent as text to each subscriber whose filter passes.
// usage: node ws_peer.js --socket PATH --port N
'use strict';
const { WebSocketServer } = require('ws');
const { connectTranslator, makeFilter, parseArgs } = require('./common');

// A subscriber this far behind is skipped instead of buffering without bound.
const MAX_BUFFERED = 16 * 1024 * 1024;

const args = parseArgs(process.argv);
const clients = new Set();
const wss = new WebSocketServer({ host: '127.0.0.1', port: args.port, path: '/subscribe', perMessageDeflate: false });
wss.on('connection', (ws, req) => {
  const q = req.url.indexOf('?');
  ws.filter = makeFilter(q < 0 ? '' : req.url.slice(q + 1));
  clients.add(ws);
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => {});
});
wss.on('listening', () => process.stderr.write(`ws peer on ${args.port}\n`));

connectTranslator(args.socket, (ev) => {
  let text = null;
  for (const ws of clients) {
    if (!ws.filter.pass(ev) || ws.bufferedAmount > MAX_BUFFERED) continue;
    if (text === null) text = JSON.stringify(ev);
    ws.send(text);
  }
});
