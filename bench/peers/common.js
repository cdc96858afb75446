// common.js -- what both peers share: the translator link (length-prefixed JSON frames
// over a Unix socket, reconnecting) and the per-subscriber filter from the query string.
'use strict';
const net = require('net');

// Connects to the translator at `path` and calls onEvent(parsedObject) for every frame,
// reconnecting every 100 ms while the translator is not there.
function connectTranslator(path, onEvent) {
  let pending = Buffer.alloc(0);
  const sock = net.createConnection(path);
  sock.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let off = 0;
    while (pending.length - off >= 4) {
      const len = pending.readUInt32LE(off);
      if (pending.length - off - 4 < len) break;
      const text = pending.toString('utf8', off + 4, off + 4 + len);
      off += 4 + len;
      let ev;
      try { ev = JSON.parse(text); } catch { continue; }
      onEvent(ev);
    }
    pending = pending.subarray(off);
  });
  sock.on('error', () => {});
  sock.on('close', () => setTimeout(() => connectTranslator(path, onEvent), 100));
}

// A wanted set as the daemon builds it: every value split at ",", pieces trimmed, empty
// pieces dropped.
function wantedSet(values) {
  const set = new Set();
  for (const v of values) for (const piece of v.split(',')) if (piece.trim()) set.add(piece.trim());
  return set;
}

// The subscriber's filter: wanted DIDs match the top-level did, wanted collections match
// only commit events that carry a commit; empty sets restrict nothing.
function makeFilter(query) {
  const params = new URLSearchParams(query || '');
  const collections = wantedSet(params.getAll('wantedCollections'));
  const dids = wantedSet(params.getAll('wantedDids'));
  const restricts = collections.size > 0 || dids.size > 0;
  const pass = (ev) => {
    if (dids.size > 0 && !dids.has(ev.did)) return false;
    if (collections.size === 0) return true;
    return ev.kind === 'commit' && ev.commit != null && collections.has(ev.commit.collection);
  };
  return { collections, dids, restricts, pass };
}

function parseArgs(argv) {
  const args = { socket: '/tmp/tarnwheel-demo/translator.sock', port: 9001 };
  for (let i = 2; i < argv.length; i += 2) {
    if (argv[i] === '--socket') args.socket = argv[i + 1];
    else if (argv[i] === '--port') args.port = Number(argv[i + 1]);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  return args;
}

module.exports = { connectTranslator, makeFilter, parseArgs };
