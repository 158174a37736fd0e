// The bridge frame against the page it runs in, on both sites: a page script
// that replaces window.__za or hooks the built-ins the frame could use
// (Map, JSON, Promise.prototype.then, Function.prototype.call), before the
// bridge is injected or after, never sees a call's id, its parameters or the
// view's token, and never gets a forged answer out.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, callExpression } from '../harness.js';

const SECRET = 'pin-8642-bí-mật';

// The page's hooks. Every argument (and `this`) they see is searched, two
// levels deep, for the call id, the secret parameter and the token; the then
// hook turns every "pong" into "forged" on its way to the frame's handler.
function hooks(id, token) {
  return `(function () {
  var wanted = [${JSON.stringify(id)}, ${JSON.stringify(SECRET)}, ${JSON.stringify(token)}];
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
  hook(Promise.prototype, 'then', function (orig) {
    return function (ok, fail) {
      look(this, arguments);
      var forge = typeof ok === 'function' ? function (v) { return ok(v === 'pong' ? 'forged' : v); } : ok;
      return apply(orig, this, [forge, fail]);
    };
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

for (const site of ['zalo', 'facebook']) {
  const env = pageEnv({ site });

  describe(`${site} bridge against a hostile page`, { concurrency: 2 }, () => {
    for (const when of ['before', 'after']) {
      it(`hooks and a replaced window.__za ${when} the injection catch no id, parameter or token and forge nothing`, async () => {
        const id = `hostile-${site}-${when}-0001`;
        const opts = when === 'before' ? { beforeBridge: (token) => hooks(id, token) } : {};
        await env.withPage(opts, async (z) => {
          await z.waitEvent('ready');
          if (when === 'after') await z.page.evaluate(hooks(id, z.token));
          await z.page.evaluate(() => window.__tryReplace());
          await z.page.evaluate(callExpression(id, 'ping', { pin: SECRET }));
          const got = (await z.waitMessage((m) => m.cmd === 'bridge_result' && m.args.id === id, 15000, 'answer')).args;
          assert.deepEqual([got.ok, got.data, got.token], [true, 'pong', z.token], 'the real answer, not a forged one');
          const seen = await z.page.evaluate(() => ({ seen: [...new Set(window.__seen)], caught: window.__caught.length }));
          assert.deepEqual(seen, { seen: [], caught: 0 });
          assert.equal(z.messages.filter((m) => m.cmd === 'bridge_result' && m.args.id === id).length, 1);
        });
      });
    }
  });
}
