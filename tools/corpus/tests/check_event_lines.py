#!/usr/bin/env python3
# check_event_lines.py -- checks a JSON-lines file of generated events with Python's strict
# JSON reader and the shape rules of the event form. Exits non-zero at the first fault.
#
# usage: check_event_lines.py FILE
import json, re, sys, collections
seen = collections.Counter()
sizes = []
for n, line in enumerate(open(sys.argv[1], encoding='utf-8')):
    line = line.rstrip('\n')
    sizes.append(len(line.encode()))
    def sorted_keys(pairs):
        keys = [k for k, _ in pairs]
        assert keys == sorted(keys), keys
        return dict(pairs)
    e = json.loads(line, parse_constant=lambda c: sys.exit('bad constant ' + c))
    r = e.get('commit', {}).get('record')
    if r is not None:  # record keys come in ascending order, as subscribers receive them
        json.loads(json.dumps(r, ensure_ascii=False), object_pairs_hook=sorted_keys)
    assert re.fullmatch(r'did:plc:[a-z2-7]{24}', e['did']), line
    assert isinstance(e['time_us'], int)
    k = e['kind']
    assert k in ('commit', 'identity', 'account'), line
    assert set(e) == {'did', 'time_us', 'kind', k}, line
    p = e[k]
    if k == 'commit':
        assert re.fullmatch(r'[2-7a-z]{13}', p['rev']), line
        assert p['rkey'] == 'self' or re.fullmatch(r'[2-7a-z]{13}', p['rkey']), line
        assert p['collection'].startswith('com.example.'), line
        seen[(p['collection'], p['operation'])] += 1
        if p['operation'] == 'delete':
            assert 'cid' not in p and 'record' not in p, line
        else:
            assert re.fullmatch(r'bafyrei[a-z2-7]{52}', p['cid']), line
            r = p['record']
            assert r['$type'] == p['collection'], line
            text = r.get('text', '').encode()
            for f in r.get('facets', []):
                span = text[f['index']['byteStart']:f['index']['byteEnd']].decode()
                feat = f['features'][0]
                want = '#' + feat['tag'] if 'tag' in feat else feat['uri'][len('https://'):]
                assert span == want, (span, want)
    else:
        assert p['did'] == e['did'] and isinstance(p['seq'], int), line
        seen[k] += 1
        if k == 'account':
            assert p['active'] == ('status' not in p), line
mean = sum(sizes) / len(sizes)
assert 250 <= mean <= 650, mean
for want in ['identity', 'account', ('com.example.feed.like', 'create'), ('com.example.feed.post', 'create'),
             ('com.example.graph.follow', 'create'), ('com.example.feed.repost', 'create'),
             ('com.example.feed.post', 'delete'), ('com.example.actor.profile', 'update')]:
    assert seen[want] > 0, want
assert seen[('com.example.feed.like', 'create')] > seen[('com.example.feed.post', 'create')]
