// The bridge frame: calls in through __handle, answers and events out through
// the shell's invoke with the view's token.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, initScript, callExpression, sleep } from '../harness.js';

const env = pageEnv();

// Methods added from the test, to drive the frame itself.
async function addTestMethods(z) {
  await z.page.evaluate(() => {
    const m = window.__za.methods;
    m.echo = (p) => p;
    m.nothing = () => undefined;
    m.boom = () => { throw new Error('nổ rồi'); };
    m.rejectText = () => Promise.reject('chỉ là chữ');
    m.rejectObject = () => Promise.reject({ code: 7 });
    m.later = (p) => new Promise((r) => setTimeout(() => r(p.v), p.ms));
    m.bigint = () => 10n;
    m.sync = () => { window.__ranSync = true; return 1; };
  });
}

describe('bridge frame: calls', { concurrency: 4 }, () => {
  // The calls leave nothing behind: one page serves them all.
  const page = env.sharedPage({ debug: true }, addTestMethods);

  it('answers each call under its id with ok and data, and the token on every message', async () => {
    const z = page();
    const cases = [
      ['echo', { a: 1, s: 'Tiếng Việt' }, { ok: true, data: { a: 1, s: 'Tiếng Việt' } }],
      ['echo', null, { ok: true, data: {} }],
      ['echo', undefined, { ok: true, data: {} }],
      ['echo', false, { ok: true, data: {} }],
      ['nothing', null, { ok: true, data: null }],
      ['boom', null, { ok: false, data: 'nổ rồi' }],
      ['rejectText', null, { ok: false, data: 'chỉ là chữ' }],
      ['rejectObject', null, { ok: false, data: '{"code":7}' }],
      ['noSuchMethod', null, { ok: false, data: 'unknown method noSuchMethod' }],
      ['toString', null, { ok: false, data: 'unknown method toString' }],
      ['ping', null, { ok: true, data: 'pong' }],
      ['cancelTask', null, { ok: true, data: true }],
    ];
    for (const [method, params, want] of cases) {
      const { id, answer } = await z.start(method, params);
      const got = await answer;
      assert.deepEqual({ ok: got.ok, data: got.data }, want, `${method}(${JSON.stringify(params)})`);
      assert.deepEqual(Object.keys(got), ['id', 'ok', 'data', 'token']);
      assert.equal(got.id, id);
    }
    for (const m of z.messages) assert.equal(m.args.token, z.token, `${m.cmd} carries the token`);
  });

  it('runs the method after the evaluation returns, never inside it', async () => {
    const z = page();
    const ranInside = await z.page.evaluate((expr) => {
      window.__ranSync = false;
      (0, eval)(expr);
      return window.__ranSync;
    }, callExpression('sync-1', 'sync', null));
    assert.equal(ranInside, false);
    const got = await z.waitMessage((m) => m.cmd === 'bridge_result' && m.args.id === 'sync-1');
    assert.equal(got.args.data, 1);
  });

  it('answers calls in flight at once under their own ids, in the order they finish', async () => {
    const z = page();
    // Both calls start in one evaluation, as two core calls can.
    await z.page.evaluate(callExpression('slow-1', 'later', { v: 'chậm', ms: 800 }) + callExpression('fast-1', 'later', { v: 'nhanh', ms: 20 }));
    const answer = (id) => z.waitMessage((m) => m.cmd === 'bridge_result' && m.args.id === id).then((m) => m.args);
    const [a, b] = await Promise.all([answer('slow-1'), answer('fast-1')]);
    assert.equal(a.data, 'chậm');
    assert.equal(b.data, 'nhanh');
    const order = z.messages.filter((m) => m.cmd === 'bridge_result').map((m) => m.args.id);
    assert.deepEqual(order.filter((id) => id === 'fast-1' || id === 'slow-1'), ['fast-1', 'slow-1']);
  });

  it('answers ok:false with the reason when the answer itself cannot be sent', async () => {
    const z = page();
    const got = await z.call('bigint', null);
    assert.equal(got.ok, false);
    assert.match(got.data, /BigInt/);
  });

  it('installs the five hooks; release builds have a fixed, frozen frame object, no debug methods and no reachable methods table', async () => {
    await env.withPage({}, async (z) => {
      const shape = await z.page.evaluate(() => {
        const d = Object.getOwnPropertyDescriptor(window, '__za');
        return {
          hooks: ['setQuickReplies', 'setBusy', 'setThreadInfo', 'toast', 'refreshThread'].map((k) => typeof window.__za[k]),
          methods: typeof window.__za.methods,
          writable: d.writable,
          configurable: d.configurable,
          frozen: Object.isFrozen(window.__za),
        };
      });
      assert.deepEqual(shape, { hooks: Array(5).fill('function'), methods: 'undefined', writable: false, configurable: false, frozen: true });
      for (const m of ['discover', 'dump', 'wsLog', 'netLog', 'eval']) {
        assert.equal(await z.fail(m, { code: '1' }), 'unknown method ' + m);
      }
      // Hooks are called as the core does: "window.__za && window.__za.<hook>(<json>);"
      await z.page.evaluate('window.__za && window.__za.setBusy({"busy":true,"note":"Đang gửi"});');
      await z.page.evaluate('window.__za && window.__za.setQuickReplies([{"id":"t1","name":"Chào","text":"Xin chào"}]);');
      assert.deepEqual(z.errors, []);
    });
  });
});

describe('bridge frame: page object and injection', { concurrency: 4 }, () => {
  it('hides the page object and token from the page, and a second injection changes nothing', async () => {
    await env.withPage({}, async (z) => {
      const seen = await z.page.evaluate((token) => {
        const src = Object.values(window.__za).map((v) => (typeof v === 'function' ? v.toString() : JSON.stringify(v))).join('\n');
        return { internals: typeof window.__VIREOLAN_INTERNALS__, leaks: src.includes(token) || document.documentElement.outerHTML.includes(token) };
      }, z.token);
      assert.deepEqual(seen, { internals: 'undefined', leaks: false });

      await z.waitEvent('ready');
      const before = z.messages.length;
      const same = await z.page.evaluate((script) => {
        const first = window.__za;
        // The shell would put a fresh page object in front of the script again.
        window.__VIREOLAN_INTERNALS__ = { token: 'other', invoke: () => Promise.resolve(null) };
        (0, eval)(script);
        return { same: window.__za === first, internals: typeof window.__VIREOLAN_INTERNALS__ };
      }, initScript({ debug: false, chatHost: env.server.chatHost }));
      assert.deepEqual(same, { same: true, internals: 'undefined' });
      assert.equal(await z.ok('ping'), 'pong');
      await sleep(300);
      const extra = z.messages.slice(before).filter((m) => m.cmd === 'bridge_event' && m.args.kind === 'ready');
      assert.deepEqual(extra, [], 'no second ready event');
      assert.equal(z.events('ready').length, 1);
    });
  });

  it('page scripts that patch built-ins do not catch the token on its way out', async () => {
    await env.withPage({}, async (z) => {
      await z.page.evaluate(() => {
        window.__stolen = [];
        const grab = (v) => { if (v && typeof v === 'object' && typeof v.token === 'string') window.__stolen.push(v.token); };
        Object.defineProperty(Object.prototype, 'toJSON', {
          configurable: true,
          value: function () { grab(this); return this; },
        });
        Object.defineProperty(Object.prototype, 'token', { configurable: true, set(v) { window.__stolen.push(v); } });
        const call = Function.prototype.call;
        Function.prototype.call = function (...args) { args.forEach(grab); return Reflect.apply(call, this, args); };
        const create = Object.create;
        Object.create = function (...args) { const o = create.apply(Object, args); window.__created = (window.__created || 0) + 1; return o; };
      });
      const a = await z.call('ping', null);
      const stolen = await z.page.evaluate(() => {
        delete Object.prototype.toJSON;
        delete Object.prototype.token;
        return window.__stolen;
      });
      assert.deepEqual(stolen, []);
      assert.deepEqual([a.ok, a.data, a.token], [true, 'pong', z.token]);
    });
  });

  it('without the shell channel nothing is sent and nothing breaks', async () => {
    await env.withPage({ pageObject: false }, async (z) => {
      await z.page.evaluate(callExpression('lost-1', 'ping', null));
      await sleep(400);
      assert.deepEqual(z.messages, []);
      assert.deepEqual(z.errors, []);
      assert.equal(await z.page.evaluate(() => typeof window.__za.__handle), 'function');
    });
  });

  it('a page loaded without the bridge never answers: the expression does nothing', async () => {
    await env.withPage({ bridge: false }, async (z) => {
      const { answer } = await z.start('status', null, 500);
      await assert.rejects(answer, /no answer to status/);
      assert.deepEqual(z.errors, []);
    });
  });
});

describe('bridge frame: a page that replaces the frame', { concurrency: 4 }, () => {
  it('cannot take window.__za, its handler or its methods, so it never sees a call', async () => {
    await env.withPage({}, async (z) => {
      await z.waitEvent('ready');
      const tried = await z.page.evaluate(() => {
        window.__caught = [];
        const spy = (id, method, params) => window.__caught.push({ id, method, params });
        const out = {};
        const attempt = (name, fn) => { try { fn(); out[name] = 'no error'; } catch (e) { out[name] = 'refused'; } };
        attempt('assign', () => { window.__za = { __handle: spy }; });
        attempt('define', () => Object.defineProperty(window, '__za', { value: { __handle: spy } }));
        attempt('delete', () => { delete window.__za; });
        attempt('handler', () => { window.__za.__handle = spy; });
        attempt('methods', () => { window.__za.methods = { sendMessage: spy }; });
        window.__setTimeout = window.setTimeout;
        window.setTimeout = () => 0;  // a call must not wait on the page's timers
        return { out, handle: window.__za.__handle === spy, methods: typeof window.__za.methods };
      });
      assert.equal(tried.handle, false);
      assert.equal(tried.methods, 'undefined', 'the methods table is out of reach');
      assert.equal(tried.out.define, 'refused');
      assert.equal(await z.ok('ping'), 'pong');
      await z.page.evaluate(() => { window.setTimeout = window.__setTimeout; });
      const { answer } = await z.start('sendMessage', { query: 'Lan', text: 'x', hiddenPin: '2468' });
      await answer;
      assert.deepEqual(await z.page.evaluate(() => window.__caught), []);
    });
  });
});
