// live.js -- subscribes to tarnwheel-server from the browser (plain JSON messages) and
// shows rates by kind and by collection, the latest events and the connection state.
// The address comes from ?url=... (default ws://127.0.0.1:9001/subscribe), the filters from
// ?collections=... and ?dids=... (comma-separated); they become the subscription's
// wantedCollections and wantedDids. With ?messages=1 a filter change is sent on the open
// connection; the page cannot know whether the daemon reads it, so it watches the events
// that follow and says what they show.
'use strict';

const DEFAULT_URL = 'ws://127.0.0.1:9001/subscribe';
const WINDOW_SECONDS = 5;   // rates are averaged over this many seconds
const LATEST_MAX = 100;     // rows kept in the list of latest events
const RENDER_MS = 250;      // the page is redrawn at most this often, whatever the rate
// After a filter message, events the daemon sent before it took the message may still
// arrive for this long; only later ones tell whether it took it.
const FILTER_GRACE_MS = 2000;
const FILTER_IGNORED_AFTER = 3; // late events outside the filter that show it was not taken

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// The comma-separated pieces of a filter field, trimmed, empty ones dropped (as the daemon
// splits them).
function pieces(text) {
  return text.split(',').map((p) => p.trim()).filter((p) => p);
}

// The address without its filters, and the filters: wanted* options already in ?url= are
// moved into the fields, so that there is one place to change them.
function splitUrl(text) {
  try {
    const u = new URL(text);
    const found = { collections: u.searchParams.getAll('wantedCollections').flatMap(pieces),
                    dids: u.searchParams.getAll('wantedDids').flatMap(pieces) };
    u.searchParams.delete('wantedCollections');
    u.searchParams.delete('wantedDids');
    return { base: u.toString(), ...found };
  } catch (err) {
    return { base: text, collections: [], dids: [] };
  }
}

// The URL to subscribe with: the address plus the filters as query options.
function subscribeUrl(base, collections, dids) {
  const u = new URL(base);
  for (const c of pieces(collections)) u.searchParams.append('wantedCollections', c);
  for (const d of pieces(dids)) u.searchParams.append('wantedDids', d);
  return u.toString();
}

{
  const given = splitUrl(params.get('url') || DEFAULT_URL);
  $('url').value = given.base;
  $('collections').value = [...given.collections, ...pieces(params.get('collections') || '')].join(', ');
  $('dids').value = [...given.dids, ...pieces(params.get('dids') || '')].join(', ');
}
let url = '';

// Per-second buckets of counts: { second, kinds: Map, collections: Map }.
const buckets = [];
let total = 0;
let lastEvent = null;
let pending = [];           // events received since the last redraw, newest last
let socket = null;
let backoffMs = 500;
let retryTimer = null;
let openedAtMs = 0;        // when the current connection opened
let paused = false;        // the list of latest events is frozen; counting goes on
let missed = 0;            // events not shown in the list while paused
// The filter last sent on the open connection, and what the events since say about it:
// { collections: Set, prefixes: [], dids: Set, sentAtMs, url, inside, outside, verdict }
// where inside/outside count events after FILTER_GRACE_MS, and verdict is '', 'matched'
// or 'ignored'. null when no message was sent on this connection.
let sentFilter = null;

function bucketFor(second) {
  let b = buckets[buckets.length - 1];
  if (!b || b.second !== second) {
    b = { second, count: 0, kinds: new Map(), collections: new Map() };
    buckets.push(b);
    while (buckets.length && buckets[0].second <= second - WINDOW_SECONDS) buckets.shift();
  }
  return b;
}

function bump(map, key) { map.set(key, (map.get(key) || 0) + 1); }

function count(event) {
  const b = bucketFor(Math.floor(Date.now() / 1000));
  b.count++;
  bump(b.kinds, String(event.kind));
  if (event.commit) bump(b.collections, String(event.commit.collection));
}

// Rates over the last WINDOW_SECONDS seconds, the running second included. The time the
// window covers starts no earlier than the connection, so that the first seconds after
// connecting are not averaged over time in which nothing could arrive.
function rates() {
  const nowMs = Date.now();
  const now = Math.floor(nowMs / 1000);
  const first = now - WINDOW_SECONDS + 1;
  const kinds = new Map();
  const collections = new Map();
  let all = 0;
  for (const b of buckets) {
    if (b.second < first) continue;
    all += b.count;
    for (const [k, v] of b.kinds) kinds.set(k, (kinds.get(k) || 0) + v);
    for (const [k, v] of b.collections) collections.set(k, (collections.get(k) || 0) + v);
  }
  const startMs = Math.max(first * 1000, openedAtMs || nowMs);
  const seconds = Math.max(0.25, (nowMs - startMs) / 1000);
  return { all: all / seconds, kinds, collections, seconds };
}

// The filter a message states, matched as the daemon matches it: a DID list restricts
// every event, a collection list only lets commits through, an element ending in ".*"
// wants every collection that starts with what comes before the "*".
function filterOf(collections, dids) {
  const exact = new Set();
  const prefixes = [];
  for (const c of collections) {
    if (c.endsWith('.*')) prefixes.push(c.slice(0, -1));
    else exact.add(c);
  }
  return { collections: exact, prefixes, dids: new Set(dids) };
}

function matches(filter, event) {
  if (filter.dids.size && !filter.dids.has(String(event.did))) return false;
  if (!filter.collections.size && !filter.prefixes.length) return true;
  if (!event.commit) return false;
  const c = String(event.commit.collection);
  return filter.collections.has(c) || filter.prefixes.some((p) => c.startsWith(p));
}

// Counts an event against the filter last sent, and says once what the events show.
function judgeFilter(event) {
  const f = sentFilter;
  if (!f || f.verdict === 'ignored' || Date.now() - f.sentAtMs < FILTER_GRACE_MS) return;
  if (matches(f, event)) {
    f.inside++;
  } else if (++f.outside >= FILTER_IGNORED_AFTER) {
    f.verdict = 'ignored';
    setState('ignored', `filter sent on ${f.url}, but events outside it keep coming: the daemon seems to ` +
             'ignore messages (subscriber_messages off?); remove messages=1 from this page\'s address ' +
             'to reconnect with the filter instead');
    return;
  }
  if (!f.verdict && f.outside === 0 && f.inside > 0) {
    f.verdict = 'matched';
    setState('open', `filter sent on ${f.url}; the events since match it`);
  }
}

function setState(name, text) {
  const el = $('state');
  el.className = 'state ' + name;
  el.textContent = text;
}

function connect() {
  clearTimeout(retryTimer);
  if (socket) {
    socket.onclose = null;
    socket.close();
    socket = null;
  }
  try {
    url = subscribeUrl($('url').value.trim() || DEFAULT_URL, $('collections').value, $('dids').value);
  } catch (err) {
    setState('closed', 'bad URL: ' + $('url').value);
    return;
  }
  // This page reads JSON text; zstd-compressed messages would arrive and show nothing.
  if (new URL(url).searchParams.get('compress') === 'true') {
    setState('closed', 'not connected: compress=true asks for zstd-compressed messages, which this ' +
             'page cannot read; remove it from the URL (use tarnwheel-tail --compress to watch them)');
    return;
  }
  setState('connecting', 'connecting to ' + url);
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (err) {
    setState('closed', 'bad URL: ' + err.message);
    return;
  }
  socket = ws;
  sentFilter = null;
  ws.onopen = () => {
    backoffMs = 500;
    openedAtMs = Date.now();
    setState('open', 'connected to ' + url);
  };
  ws.onmessage = (message) => {
    if (typeof message.data !== 'string') {
      setState('closed', 'binary (compressed) messages arrive from ' + url + '; this page reads JSON text only');
      return;
    }
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (err) {
      return;
    }
    judgeFilter(event);
    total++;
    lastEvent = event;
    count(event);
    if (paused) missed++;
    pending.push(event);
    if (pending.length > LATEST_MAX) pending = pending.slice(-LATEST_MAX);
  };
  ws.onclose = (close) => {
    // The browser hides a refusal's status and body; the daemon's log and tarnwheel-tail show them.
    const why = close.wasClean ? 'closed' : 'connection failed or lost';
    setState('closed', `${why}; retrying in ${(backoffMs / 1000).toFixed(1)} s`);
    retryTimer = setTimeout(connect, backoffMs);
    backoffMs = Math.min(backoffMs * 2, 10000);
  };
}

function clockTime(timeUs) {
  const d = new Date(Math.floor(Number(timeUs) / 1000));
  return isNaN(d) ? '' : d.toISOString().slice(11, 23);
}

function span(cls, text) {
  const el = document.createElement('span');
  el.className = cls;
  el.textContent = text; // never innerHTML: event texts come from the network
  return el;
}

function eventRow(event) {
  const li = document.createElement('li');
  const kind = String(event.kind);
  li.append(span('time', clockTime(event.time_us)), span('kind kind-' + kind.replace(/[^a-z]/g, ''), kind));
  li.append(span('did', String(event.did)));
  // What happened (and a post's text) in one part, which a narrow screen puts on a line
  // of its own so that the operation and collection are never cut off.
  const detail = span('detail', '');
  if (event.commit) {
    const c = event.commit;
    detail.append(span('what', `${c.operation} ${c.collection}/${c.rkey}`));
    const text = c.record && typeof c.record.text === 'string' ? c.record.text : '';
    if (text) detail.append(span('text', '\u201c' + text.slice(0, 120) + '\u201d'));
  } else if (event.identity) {
    detail.append(span('what', event.identity.handle ? 'handle ' + event.identity.handle : 'identity change'));
  } else if (event.account) {
    const a = event.account;
    detail.append(span('what', (a.active ? 'active' : 'inactive') + (a.status ? ' (' + a.status + ')' : '')));
  }
  if (detail.childElementCount) li.append(detail);
  return li;
}

function fillTable(table, map, seconds, rowClass) {
  const rows = [...map.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 20);
  const max = rows.length ? rows[0][1] : 1;
  const body = document.createElement('tbody');
  for (const [name, n] of rows) {
    const tr = document.createElement('tr');
    if (rowClass) tr.className = rowClass(name);
    const nameCell = document.createElement('td');
    nameCell.className = 'name';
    nameCell.textContent = name;
    nameCell.title = name;
    const bar = document.createElement('td');
    bar.className = 'bar';
    const fill = document.createElement('div');
    fill.style.width = (100 * n / max).toFixed(1) + '%';
    bar.append(fill);
    const value = document.createElement('td');
    value.className = 'value';
    value.textContent = (n / seconds).toFixed(1);
    tr.append(nameCell, bar, value);
    body.append(tr);
  }
  table.replaceChild(body, table.tBodies[0]);
}

function render() {
  const r = rates();
  $('rate').textContent = r.all.toFixed(0);
  $('total').textContent = total.toLocaleString('en');
  if (lastEvent) $('lastSeen').textContent = clockTime(lastEvent.time_us) || '\u2013';
  fillTable($('byKind'), r.kinds, r.seconds, (name) => 'kind-' + name.replace(/[^a-z]/g, ''));
  fillTable($('byCollection'), r.collections, r.seconds);
  $('pauseNote').textContent = paused ? `paused; ${missed.toLocaleString('en')} newer events not shown` : '';
  if (pending.length && !paused) {
    const list = $('events');
    const fragment = document.createDocumentFragment();
    for (let i = pending.length - 1; i >= 0; i--) fragment.append(eventRow(pending[i]));
    list.prepend(fragment);
    while (list.childElementCount > LATEST_MAX) list.lastElementChild.remove();
    pending = [];
  }
  document.body.dataset.received = String(total);
}

// Connect (again) with the address and filters of the form, and keep them in the page's
// own URL so that a reload or a bookmark gets the same view.
$('connect').addEventListener('submit', (e) => {
  e.preventDefault();
  const next = new URL(location.href);
  next.searchParams.set('url', $('url').value.trim() || DEFAULT_URL);
  for (const name of ['collections', 'dids']) {
    const value = pieces($(name).value).join(',');
    if (value) next.searchParams.set(name, value);
    else next.searchParams.delete(name);
  }
  history.replaceState(null, '', next);
  // A daemon with subscriber_messages on (say so with ?messages=1: nothing in the protocol
  // tells a browser) takes the new filters on the open connection, from the next event
  // on: nothing is missed while reconnecting. The counts go on; only the address needs a
  // new connection. One with it off reads nothing and keeps the old filter, which only
  // the events that follow can show (judgeFilter).
  const base = $('url').value.trim() || DEFAULT_URL;
  if (params.get('messages') === '1' && socket && socket.readyState === WebSocket.OPEN &&
      splitUrl(url).base === splitUrl(base).base) {
    const collections = pieces($('collections').value);
    const dids = pieces($('dids').value);
    socket.send(JSON.stringify({ wantedCollections: collections, wantedDids: dids }));
    next.searchParams.set('messages', '1');
    history.replaceState(null, '', next);
    url = subscribeUrl(base, $('collections').value, $('dids').value);
    sentFilter = { ...filterOf(collections, dids), sentAtMs: Date.now(), url, inside: 0, outside: 0, verdict: '' };
    setState('open', `filter sent on ${url}; watching whether the events follow it`);
    return;
  }
  // What was shown belongs to the old subscription.
  buckets.length = 0;
  pending = [];
  total = 0;
  missed = 0;
  lastEvent = null;
  $('events').replaceChildren();
  document.body.dataset.received = '0';
  backoffMs = 500;
  connect();
});

// Pause freezes the list of latest events (it is unreadable at hundreds of events a
// second); rates and totals go on. Resume shows the newest events again.
$('pause').addEventListener('click', () => {
  paused = !paused;
  missed = 0;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-pressed', String(paused));
});

setInterval(render, RENDER_MS);
connect();
