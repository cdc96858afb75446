#!/usr/bin/env node
// subscribe.js -- subscribe to tarnwheel-server with compression and print each event as
// one JSON line. Needs Node.js 20 and the packages of package.json (run ./install).
//
// usage: node subscribe.js [URL] [--dictionary PATH] [--count N]
//   URL defaults to ws://127.0.0.1:9001/subscribe?compress=true
//   PATH defaults to $TARNWHEEL_DICTIONARY; without either, the dictionary is fetched from
//   the daemon (http://HOST:PORT/dictionary, served with serve_dictionary = true)
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');
const { Decoder } = require('@toondepauw/node-zstd');

const args = process.argv.slice(2);
let url = 'ws://127.0.0.1:9001/subscribe?compress=true';
let dictionaryPath = process.env.TARNWHEEL_DICTIONARY || '';
let count = 0;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--dictionary') dictionaryPath = args[++i];
  else if (args[i] === '--count') count = Number(args[++i]);
  else url = args[i];
}

// The daemon's dictionary beside its subscriber URL: ws://h:p/subscribe?... gives
// http://h:p/dictionary (https for wss).
function dictionaryUrl(subscribeUrl) {
  const u = new URL(subscribeUrl);
  u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
  u.pathname = (u.pathname.endsWith('/subscribe') ? u.pathname.slice(0, -'/subscribe'.length) : '') + '/dictionary';
  u.search = '';
  return u.toString();
}

// The dictionary's bytes from the file given, else from the daemon; rejects with a
// one-line reason.
function loadDictionary() {
  if (dictionaryPath) {
    try {
      return Promise.resolve(fs.readFileSync(dictionaryPath));
    } catch (err) {
      return Promise.reject(new Error(`cannot read the dictionary ${dictionaryPath}: ${err.message.split(',')[0]}`));
    }
  }
  const address = dictionaryUrl(url);
  return new Promise((resolve, reject) => {
    const fail = (reason) => reject(new Error(`cannot fetch the dictionary from ${address}: ${reason}`));
    (address.startsWith('https:') ? https : http).get(address, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => (res.statusCode === 200 ? resolve(Buffer.concat(chunks))
        : fail(`${res.statusCode} ${res.statusMessage}`)));
    }).on('error', (err) => fail(err.message));
  });
}

loadDictionary().then(subscribe, (err) => {
  console.error(`${err.message} (give --dictionary PATH or set TARNWHEEL_DICTIONARY)`);
  process.exit(1);
});

function subscribe(dictionary) {
  // One decoder with the daemon's dictionary; every message is an independent zstd frame.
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
}
