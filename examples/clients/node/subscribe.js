#!/usr/bin/env node
// subscribe.js -- subscribe to tarnwheel-server with compression and print each event as
// one JSON line. Needs Node.js 20 and the packages of package.json (run ./install).
//
// usage: node subscribe.js [URL] [--dictionary PATH] [--count N]
//   URL defaults to ws://127.0.0.1:9001/subscribe?compress=true
//   PATH defaults to $TARNWHEEL_DICTIONARY, else server/data/tarnwheel.dict of the
//   repository this file is in, else the installed /usr/share/tarnwheel-server/tarnwheel.dict
'use strict';

const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');
const { Decoder } = require('@toondepauw/node-zstd');

const args = process.argv.slice(2);
let url = 'ws://127.0.0.1:9001/subscribe?compress=true';
const inRepository = path.join(__dirname, '..', '..', '..', 'server', 'data', 'tarnwheel.dict');
let dictionaryPath = process.env.TARNWHEEL_DICTIONARY ||
  (fs.existsSync(inRepository) ? inRepository : '/usr/share/tarnwheel-server/tarnwheel.dict');
let count = 0;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--dictionary') dictionaryPath = args[++i];
  else if (args[i] === '--count') count = Number(args[++i]);
  else url = args[i];
}

// One decoder with the daemon's dictionary; every message is an independent zstd frame.
let dictionary;
try {
  dictionary = fs.readFileSync(dictionaryPath);
} catch (err) {
  console.error(`cannot read the dictionary ${dictionaryPath}: ${err.message.split(',')[0]} ` +
                '(give --dictionary PATH or set TARNWHEEL_DICTIONARY)');
  process.exit(1);
}
const decoder = new Decoder(dictionary);
// The ws package sends no pings of its own, so nothing waits for the pongs the daemon
// never sends.
const ws = new WebSocket(url, { perMessageDeflate: false });
let received = 0;

ws.on('message', (data, isBinary) => {
  if (count > 0 && received >= count) return; // messages already read before terminate()
  const text = isBinary ? decoder.decodeSync(data).toString('utf8') : data.toString('utf8');
  const event = JSON.parse(text); // event.did, event.kind, event.commit ...
  process.stdout.write(text + '\n');
  if (++received === count) {
    ws.terminate(); // the daemon reads nothing, so a close handshake would not be answered
    process.exitCode = 0;
  }
  void event;
});
ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (chunk) => { body += chunk; });
  res.on('end', () => {
    console.error(`refused: ${res.statusCode} ${res.statusMessage}: ${body}`);
    process.exit(1);
  });
});
ws.on('error', (err) => {
  console.error(`connection failed: ${err.message}`);
  process.exitCode = 1;
});
ws.on('close', () => {
  if (count === 0 || received < count) {
    console.error('connection closed by the daemon');
    process.exitCode = 1;
  }
});
