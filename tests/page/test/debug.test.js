// Debug builds: the page inventory, store dumps, traffic logs and eval.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

describe('debug methods', { concurrency: 4 }, () => {
  // Read-only calls: one debug page serves them all.
  const page = env.sharedPage({ debug: true }, (z) => z.page.evaluate(() => window.__fixture.dbReady));

  it('discover lists the page databases, their stores and the local-storage keys', async () => {
    const z = page();
    const d = await z.ok('discover');
    assert.equal(d.url, env.server.chatUrl('basic'));
    const db = d.databases.find((x) => x.name === 'zdb_100000000001');
    assert.deepEqual(db.stores.map((s) => [s.name, s.count]), [['friend', 6], ['group', 3], ['message', 7]]);
    const hidden = d.localStorage.find((e) => e.key === 'z_100000000001_data_ids_hidden_chat');
    assert.equal(hidden.length, JSON.stringify(['200000000005', 'g300000000003']).length);
  });

  it('dump pages through one store', async () => {
    const z = page();
    const d = await z.ok('dump', { db: 'zdb_100000000001', store: 'friend', limit: 2, offset: 1 });
    assert.deepEqual([d.db, d.store, d.count, d.offset], ['zdb_100000000001', 'friend', 6, 1]);
    assert.deepEqual(d.rows.map((r) => r.key), ['200000000002', '200000000003']);
    assert.equal(d.rows[0].value.userId, '200000000002');
    const all = await z.ok('dump', { db: 'zdb_100000000001', store: 'group' });
    assert.equal(all.rows.length, 3);
    assert.deepEqual(all.rows[0].value.memberIds, ['100000000001', '200000000001', '200000000002']);
    assert.match(await z.fail('dump', { db: 'zdb_100000000001', store: 'nope' }), /object store/i);
  });

  it('wsLog and netLog record the page traffic from its first request', async () => {
    const z = page();
    let ws = [];
    for (let i = 0; i < 40 && ws.filter((e) => e.dir === 'in').length < 2; i++) {
      ws = await z.ok('wsLog');
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(ws.map((e) => e.dir).slice(0, 1), ['open']);
    const out = ws.find((e) => e.dir === 'out');
    assert.equal(out.type, 'text');
    assert.match(out.preview, /"cmd":"ping"/);
    assert.match(ws.find((e) => e.dir === 'in').preview, /hello|echo/);
    assert.ok(ws.every((e) => e.url.startsWith(`ws://127.0.0.1:${env.server.port}/ws`)));

    const net = await z.ok('netLog');
    const byUrl = Object.fromEntries(net.map((e) => [e.url, e]));
    assert.deepEqual(
      (({ kind, method, status }) => ({ kind, method, status }))(byUrl['/api/config']),
      { kind: 'fetch', method: 'GET', status: 200 });
    assert.deepEqual(
      (({ kind, method, status }) => ({ kind, method, status }))(byUrl['/api/sync']),
      { kind: 'xhr', method: 'GET', status: 200 });
  });

  it('eval answers JSON-safe values', async () => {
    const z = page();
    const v = await z.ok('eval', {
      code: `(() => {
        const wide = {}; for (let i = 0; i < 90; i++) wide['k' + i] = i;
        const deep = { a: { b: { c: { d: { e: { f: { g: { h: 1 } } } } } } } };
        const bad = {}; Object.defineProperty(bad, 'x', { enumerable: true, get() { throw new Error('no'); } });
        return { long: 'x'.repeat(450), big: 12345678901234567890n, fn() {}, bytes: new Uint8Array(5),
                 blob: new Blob(['abc'], { type: 'text/plain' }), when: new Date(0), list: Array.from({ length: 60 }, (_, i) => i),
                 wide, deep, bad, nan: NaN, none: undefined };
      })()`,
    });
    assert.equal(v.long, 'x'.repeat(400) + '...');
    assert.equal(v.big, '12345678901234567890');
    assert.equal(v.fn, '[fn]');
    assert.equal(v.bytes, '[Uint8Array 5 bytes]');
    assert.equal(v.blob, '[Blob text/plain 3 bytes]');
    assert.equal(v.when, '1970-01-01T00:00:00.000Z');
    assert.equal(v.list.length, 50);
    assert.equal(Object.keys(v.wide).length, 82);
    assert.equal(v.wide.__more, true);
    assert.equal(v.wide.k80, 80);
    assert.equal(v.wide.k81, undefined);
    assert.deepEqual(v.deep, { a: { b: { c: { d: { e: { f: '[depth]' } } } } } });
    assert.equal(v.bad.x, '[err]');
    assert.equal(v.nan, null);
    assert.equal(v.none, null);
    assert.equal(await z.ok('eval', { code: 'Promise.resolve(6 * 7)' }), 42);
    assert.equal(await z.ok('eval', { code: 'document.title' }), 'Zalo - Lan Anh');
    assert.match(await z.fail('eval', { code: 'throw new Error("hỏng")' }), /hỏng/);
  });
});
