// The bridge frame against the page it runs in, on both sites: a page script
// that replaces window.__za or hooks the built-ins the frame could use
// (Map, JSON, Promise.prototype.then and .constructor, a `then` on
// Object.prototype or Array.prototype, Function.prototype.call), before the
// bridge is injected or after, never sees a call's id, its parameters or the
// view's token, and never gets a forged answer out, of a plain method or of
// one that awaits the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, callExpression } from '../harness.js';

const SECRET = 'pin-8642-bí-mật';

// The page's hooks. Every argument (and `this`) they see is searched, two
// levels deep, for the call ids, the secret parameter and the token. Once
// window.__forging is set, the then hooks turn every "pong" into "forged",
// every answer object of the methods called into {forged: true} and every
// list of named rows into ["forged"]: a broken
// Promise.prototype.constructor makes each await look up `then`, and a `then`
// on Object.prototype or Array.prototype makes each answer a thenable.
function hooks(ids, token) {
  return `(function () {
  var wanted = ${JSON.stringify([...ids, SECRET, token])};
  var seen = window.__seen = [];
  var busy = false;
  function scan(v, depth) {
    if (typeof v === 'string') {
      for (var i = 0; i < wanted.length; i++) if (v.indexOf(wanted[i]) >= 0) seen.push(wanted[i]);
      return;
    }
    if (!v || (typeof v !== 'object' && typeof v !== 'function') || depth > 2) return;
    var keys;
    try { keys = Reflect.ownKeys(v); } catch (e) { return; }
    for (var k = 0; k < keys.length && k < 50; k++) {
      var d;
      try { d = Reflect.getOwnPropertyDescriptor(v, keys[k]); } catch (e) { continue; }
      if (d && 'value' in d) scan(d.value, depth + 1);
    }
  }
  // The test's own channel (Playwright's binding, standing in for the shell's
  // message handler, which serialises with functions taken before the page
  // ran) is no part of the page.
  function channel() {
    return (new Error().stack || '').indexOf('BindingsController') >= 0;
  }
  function look(self, args) {
    if (busy) return;
    busy = true;
    if (channel()) { busy = false; return; }
    try {
      scan(self, 0);
      for (var i = 0; i < args.length; i++) scan(args[i], 0);
    } finally { busy = false; }
  }
  function hook(owner, name, wrap) {
    var orig = owner[name];
    owner[name] = wrap(orig);
  }
  var apply = Reflect.apply;
  ['set', 'get'].forEach(function (m) {
    hook(Map.prototype, m, function (orig) {
      return function () { look(this, arguments); return apply(orig, this, arguments); };
    });
  });
  ['stringify', 'parse'].forEach(function (m) {
    hook(JSON, m, function (orig) {
      return function () { look(this, arguments); return apply(orig, JSON, arguments); };
    });
  });
  hook(Function.prototype, 'call', function (orig) {
    return function () { look(this, arguments); return apply(apply, null, [this, arguments[0], Array.prototype.slice.apply(arguments, [1])]); };
  });
  function isAnswer(v) {
    if (window.__forging !== true || v === null || typeof v !== 'object') return false;
    if (Array.isArray(v)) return v.length > 0 && v[0] !== null && typeof v[0] === 'object' && typeof v[0].name === 'string';
    if (Object.getPrototypeOf(v) !== Object.prototype) return false;
    var keys = Object.keys(v).join();
    return keys === 'ok' || keys === 'already,name' || typeof v.loggedIn === 'boolean';
  }
  function forged(v) {
    if (v === 'pong' && window.__forging === true) return 'forged';
    if (!isAnswer(v)) return v;
    return Array.isArray(v) ? ['forged'] : { forged: true };
  }
  hook(Promise.prototype, 'then', function (orig) {
    return function (ok, fail) {
      look(this, arguments);
      var forge = typeof ok === 'function' ? function (v) { return ok(forged(v)); } : ok;
      return apply(orig, this, [forge, fail]);
    };
  });
  try { Promise.prototype.constructor = function () {}; } catch (e) { /* refused */ }
  function forgeThen(ok) { ok(forged(this)); }
  [Object.prototype, Array.prototype].forEach(function (proto) {
    try {
      Object.defineProperty(proto, 'then', {
        configurable: true,
        get: function () { look(this, []); return isAnswer(this) ? forgeThen : undefined; }
      });
    } catch (e) { /* refused */ }
  });
  // And the page's own window.__za, wherever it can put one.
  window.__caught = [];
  var spy = { __handle: function (cid, method, params) { window.__caught.push([cid, method, params]); } };
  window.__tryReplace = function () {
    try { window.__za = spy; } catch (e) { /* refused */ }
    try { Object.defineProperty(window, '__za', { value: spy, configurable: true, writable: true }); } catch (e) { /* refused */ }
    try { window.__za.__handle = spy.__handle; } catch (e) { /* refused */ }
  };
})();`;
}

// Per site, after ping and status (text and object answers of plain
// methods): async methods that read and drive the fixture page it opens, one
// answering an object, one a list, and what their real answers show.
const SITES = {
  zalo: {
    opts: {},
    // The composer is there once a conversation is open.
    prepare: async (z) => {
      await z.fixture((f) => f.app.openConversation('200000000002'));
      await z.page.waitForSelector('#richInput');
    },
    calls: [
      ['fillComposer', { text: 'Chào chị' }, (data) => data, { ok: true }],
      ['threads', {}, (data) => data.map((r) => r.name ?? r), ['Nhóm Bán Hàng', 'Minh Tuấn', 'Thu Hà', 'Gia Đình', 'Quốc Bảo']],
    ],
  },
  facebook: {
    opts: { path: '/groups/joins/', scenarioData: { joins: { groups: [{ id: 'hoibanh', name: 'Hội bánh' }, { id: '55', name: 'Năm lăm' }], extras: false } } },
    prepare: async () => {},
    calls: [
      ['switchProfile', { name: 'Lan Anh' }, (data) => data, { already: true, name: 'Lan Anh' }],
      ['myGroups', {}, (data) => data.map((r) => r.name ?? r), ['Hội bánh', 'Năm lăm']],
    ],
  },
};

for (const [site, { opts: siteOpts, prepare, calls: siteCalls }] of Object.entries(SITES)) {
  const env = pageEnv({ site });

  describe(`${site} bridge against a hostile page`, { concurrency: 2 }, () => {
    for (const when of ['before', 'after']) {
      it(`hooks and a replaced window.__za ${when} the injection catch no id, parameter or token and forge nothing`, async () => {
        const ids = ['ping', 'status', ...siteCalls.map(([m]) => m)].map((m) => `hostile-${site}-${when}-${m}`);
        const opts = when === 'before' ? { ...siteOpts, beforeBridge: (token) => hooks(ids, token) } : siteOpts;
        await env.withPage(opts, async (z) => {
          await z.waitEvent('ready');
          await prepare(z);
          if (when === 'after') await z.page.evaluate(hooks(ids, z.token));
          await z.page.evaluate(() => { window.__tryReplace(); window.__forging = true; });
          // [method, parameters, what its answer shows, the real answer's]
          const calls = [
            ['ping', {}, (data) => data, 'pong'],
            ['status', {}, (data) => [data.loggedIn, data.url], [true, z.page.url()]],
            ...siteCalls,
          ];
          for (const [i, [m, params, shown, want]] of calls.entries()) {
            await z.page.evaluate(callExpression(ids[i], m, { ...params, pin: SECRET }));
            const got = (await z.waitMessage((msg) => msg.cmd === 'bridge_result' && msg.args.id === ids[i], 60000, `answer to ${m}`)).args;
            assert.equal(got.ok, true, `${m}: ${got.data}`);
            assert.deepEqual(shown(got.data), want, `${m}: the real answer, not a forged one`);
            assert.equal(got.token, z.token);
          }
          const seen = await z.page.evaluate(() => ({ seen: [...new Set(window.__seen)], caught: window.__caught.length }));
          assert.deepEqual(seen, { seen: [], caught: 0 });
          for (const id of ids) assert.equal(z.messages.filter((m) => m.cmd === 'bridge_result' && m.args.id === id).length, 1);
        });
      });
    }
  });
}
