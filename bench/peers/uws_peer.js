// uws_peer.js -- the fan-out job on uWebSockets.js: subscribers without a filter share one
// topic and get each event through a single publish; filtered subscribers get a send each.
// usage: node uws_peer.js --socket PATH --port N
'use strict';
const uWS = require('@trufflesuite/uws-js-unofficial');
const { connectTranslator, makeFilter, parseArgs } = require('./common');

const args = parseArgs(process.argv);
const filtered = new Set();
const app = uWS.App();
app.ws('/subscribe', {
  compression: uWS.DISABLED,
  maxPayloadLength: 16 * 1024,
  maxBackpressure: 16 * 1024 * 1024,
  idleTimeout: 0,
  sendPingsAutomatically: false,
  upgrade: (res, req, context) => {
    res.upgrade({ filter: makeFilter(req.getQuery()) }, req.getHeader('sec-websocket-key'),
      req.getHeader('sec-websocket-protocol'), req.getHeader('sec-websocket-extensions'), context);
  },
  open: (ws) => {
    if (ws.getUserData().filter.restricts) filtered.add(ws);
    else ws.subscribe('all');
  },
  close: (ws) => { filtered.delete(ws); },
});
app.listen('127.0.0.1', args.port, (token) => {
  if (!token) { process.stderr.write(`uws peer cannot listen on ${args.port}\n`); process.exit(1); }
  process.stderr.write(`uws peer on ${args.port}\n`);
});

connectTranslator(args.socket, (ev) => {
  let text = null;
  if (app.numSubscribers('all') > 0) {
    text = JSON.stringify(ev);
    app.publish('all', text, false);
  }
  for (const ws of filtered) {
    if (!ws.getUserData().filter.pass(ev)) continue;
    if (text === null) text = JSON.stringify(ev);
    ws.send(text, false);
  }
});
