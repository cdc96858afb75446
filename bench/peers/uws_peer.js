// uws_peer.js -- the fan-out job on uWebSockets.js, filters served the way its users serve
// them: with pub/sub topics. Every subscriber subscribes to topics, and each event is
// published once to each of its topics; uWS delivers a publish to the topic's subscribers.
//
// Topic scheme (each subscriber uses one kind, so no event reaches it twice):
// - no filter: "all";
// - wanted collections only: "c/<collection>" per collection;
// - wanted DIDs only: "d/<did>" per DID;
// - both: "cd/<collection> <did>" per pair, since an event must match both sets.
// An event goes to "all", to "d/<its did>", and, when it is a commit with a commit
// payload, to "c/<collection>" and "cd/<collection> <did>". The JSON text is made once,
// only when one of these topics has a subscriber.
// usage: node uws_peer.js --socket PATH --port N
'use strict';
const uWS = require('@trufflesuite/uws-js-unofficial');
const { connectTranslator, makeFilter, parseArgs } = require('./common');

function topicsOf(filter) {
  const { collections, dids } = filter;
  if (collections.size === 0 && dids.size === 0) return ['all'];
  if (dids.size === 0) return [...collections].map((c) => `c/${c}`);
  if (collections.size === 0) return [...dids].map((d) => `d/${d}`);
  const pairs = [];
  for (const c of collections) for (const d of dids) pairs.push(`cd/${c} ${d}`);
  return pairs;
}

const args = parseArgs(process.argv);
const app = uWS.App();
app.ws('/subscribe', {
  compression: uWS.DISABLED,
  maxPayloadLength: 16 * 1024,
  maxBackpressure: 16 * 1024 * 1024,
  idleTimeout: 0,
  sendPingsAutomatically: false,
  upgrade: (res, req, context) => {
    res.upgrade({ topics: topicsOf(makeFilter(req.getQuery())) }, req.getHeader('sec-websocket-key'),
      req.getHeader('sec-websocket-protocol'), req.getHeader('sec-websocket-extensions'), context);
  },
  open: (ws) => {
    for (const t of ws.getUserData().topics) ws.subscribe(t);
  },
});
app.listen('127.0.0.1', args.port, (token) => {
  if (!token) { process.stderr.write(`uws peer cannot listen on ${args.port}\n`); process.exit(1); }
  process.stderr.write(`uws peer on ${args.port}\n`);
});

connectTranslator(args.socket, (ev) => {
  const topics = ['all', `d/${ev.did}`];
  if (ev.kind === 'commit' && ev.commit != null) {
    topics.push(`c/${ev.commit.collection}`, `cd/${ev.commit.collection} ${ev.did}`);
  }
  let text = null;
  for (const t of topics) {
    if (app.numSubscribers(t) === 0) continue;
    if (text === null) text = JSON.stringify(ev);
    app.publish(t, text, false);
  }
});
