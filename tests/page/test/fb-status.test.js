// Facebook bridge: the frame (injection, dispatch, events, debug switch) and
// the status object across the fixture's page variants, flags and identity
// sources.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, facebookInitScript, sleep } from '../harness.js';

const env = pageEnv({ site: 'facebook' });

const LAN = '100001234567890';
const BANH_MAY = '61550000000001';
const PERSONAL = { id: LAN, name: 'Lan Anh', username: 'lan.anh.92', kind: 'personal' };
const PAGE = { id: BANH_MAY, name: 'Tiệm Bánh Mây', kind: 'page' };
const LONG = 'Nguyễn Thị Lan Anh Cửa Hàng Bánh Ngọt Và Đồ Uống Tự Nhiên Số Một';

describe('facebook bridge frame', { concurrency: 4 }, () => {
  it('one ready per document, the page object gone, a second injection changes nothing', async () => {
    await env.withPage({}, async (z) => {
      const ready = await z.waitEvent('ready');
      assert.equal(ready.payload.loggedIn, true);
      assert.equal(ready.token, z.token);
      const seen = await z.page.evaluate((script) => {
        const first = window.__za;
        window.__VIREOLAN_INTERNALS__ = { token: 'other', invoke: () => Promise.resolve(null) };
        (0, eval)(script);
        return {
          same: window.__za === first,
          internals: typeof window.__VIREOLAN_INTERNALS__,
          hooks: ['setBusy', 'toast', 'setQuickReplies', 'setThreadInfo', 'refreshThread'].map((k) => typeof window.__za[k]),
        };
      }, facebookInitScript({ sites: [env.server.origin] }));
      assert.deepEqual(seen, { same: true, internals: 'undefined', hooks: Array(5).fill('function') });
      assert.equal(await z.ok('ping'), 'pong');
      await sleep(300);
      assert.equal(z.events('ready').length, 1);
      // The hooks the core may call on any account window do nothing here.
      await z.page.evaluate('window.__za && window.__za.setQuickReplies([{"id":"t","name":"x","text":"y"}]); window.__za.refreshThread(null);');
      assert.deepEqual(z.errors, []);
    });
  });

  it('release builds: the frame object is fixed and frozen, no methods table, the debug-only methods are unknown', async () => {
    await env.withPage({}, async (z) => {
      await z.waitEvent('ready');
      const shape = await z.page.evaluate(() => {
        const d = Object.getOwnPropertyDescriptor(window, '__za');
        return { methods: typeof window.__za.methods, writable: d.writable, configurable: d.configurable, frozen: Object.isFrozen(window.__za) };
      });
      assert.deepEqual(shape, { methods: 'undefined', writable: false, configurable: false, frozen: true });
      for (const m of ['eval', 'discover', 'dump', 'wsLog', 'netLog']) {
        const got = await z.call(m, { code: '1' });
        assert.deepEqual([got.ok, got.data, got.token], [false, 'unknown method ' + m, z.token], m);
      }
    });
  });

  it('answers under the id: unknown methods fail, undefined is null, errors as text', async () => {
    await env.withPage({ debug: true }, async (z) => {
      await z.page.evaluate(() => {
        window.__za.methods.nothing = () => undefined;
        window.__za.methods.boom = () => Promise.reject(new Error('hỏng'));
        window.__za.methods.bare = () => { throw new Error(''); };
        window.__za.methods.object = () => { throw { code: 7 }; };
      });
      const cases = [
        ['noSuchMethod', { ok: false, data: 'unknown method noSuchMethod' }],
        ['nothing', { ok: true, data: null }],
        ['boom', { ok: false, data: 'hỏng' }],
        ['bare', { ok: false, data: 'Error' }],
        ['object', { ok: false, data: '{"code":7}' }],
        ['cancelTask', { ok: true, data: true }],
      ];
      for (const [m, want] of cases) {
        const got = await z.call(m, null);
        assert.deepEqual({ ok: got.ok, data: got.data }, want, m);
        assert.equal(got.token, z.token);
      }
    });
  });

  it('the debug flag adds the inspection methods', async () => {
    await env.withPage({ debug: true }, async (z) => {
      assert.equal(await z.ok('eval', { code: '1 + 2' }), 3);
      assert.ok(Array.isArray(await z.ok('netLog')));
      assert.ok(Array.isArray(await z.ok('wsLog')));
      assert.equal((await z.ok('discover')).url, z.page.url());
    });
  });

  it('sends "status" every 10 s from install, on the fake clock', async () => {
    // Page time runs with real time until it is paused: a load slower than
    // the first status leaves nothing to check, and a new page is tried.
    for (let attempt = 1, slow = true; slow; attempt++) {
      slow = false;
      await env.withPage({ clock: true }, async (z) => {
        await z.waitEvent('ready');
        // Page time stops here; the fixture's first script noted when the
        // document started, right after the script's install.
        const boot = await z.page.evaluate(() => window.__fixture.bootAt);
        await z.pauseClock();
        const sinceBoot = (await z.page.evaluate(() => Date.now())) - boot;
        if (sinceBoot >= 9000 && attempt < 3) {
          slow = true;
          return;
        }
        assert.ok(sinceBoot < 9000, `the page took ${sinceBoot} ms of page time to load`);
        // A second of slack for the gap between the install and that note.
        await z.page.clock.runFor(9000 - sinceBoot);
        await sleep(200);
        assert.equal(z.events('status').length, 0);
        await z.page.clock.runFor(1500);
        const first = await z.waitEvent('status', 5000);
        assert.equal(first.payload.fbName, 'Lan Anh');
        await z.page.clock.runFor(10000);
        await z.waitMessage(() => z.events('status').length === 2, 5000, 'second status');
      });
    }
  });
});

// [what, scenario data (extends basic), path, expected fields]
const NULL_ID = { fbName: null, fbAvatar: null, fbProfileUrl: null, fbProfileId: null, fbProfileKind: null, zaloName: null, zaloAvatar: null };
const avatar = (id) => `${env.server.origin}/avatars/${id}.png`;
const CASES = () => [
  ['embedded data, personal', {}, '/', {
    variant: 'comet', loggedIn: true, loginPage: false, checkpoint: false, unsupported: false, blocked: false,
    fbName: 'Lan Anh', fbAvatar: avatar(LAN), fbProfileUrl: `${env.server.origin}/me/`, fbProfileId: LAN, fbProfileKind: 'personal',
    zaloName: 'Lan Anh', zaloAvatar: avatar(LAN),
  }],
  ['embedded data acting as a Page', { identities: [PAGE, PERSONAL] }, '/', {
    loggedIn: true, fbName: 'Tiệm Bánh Mây', fbProfileUrl: `${env.server.origin}/profile.php?id=${BANH_MAY}`,
    fbProfileId: BANH_MAY, fbProfileKind: 'page', fbAvatar: avatar(BANH_MAY),
  }],
  ['left rail: user name address, id from the cookie', { identitySources: ['rail', 'menu'] }, '/', {
    fbName: 'Lan Anh', fbAvatar: avatar(LAN), fbProfileUrl: `${env.server.origin}/lan.anh.92`, fbProfileId: LAN, fbProfileKind: 'personal',
  }],
  ['composer link on a group page', { identitySources: ['composer', 'menu'] }, '/groups/1234567890/', {
    fbName: 'Lan Anh', fbProfileUrl: `${env.server.origin}/groups/1234567890/user/${LAN}/`, fbProfileId: LAN, fbProfileKind: 'personal',
    fbAvatar: avatar(LAN),
  }],
  ['composer link of a Page', { identitySources: ['composer'], identities: [PAGE, PERSONAL] }, '/groups/1234567890/', {
    fbName: 'Tiệm Bánh Mây', fbProfileId: BANH_MAY, fbProfileKind: 'page',
  }],
  ['account menu and profile link', { identitySources: ['menu'] }, '/groups/1234567890/', {
    fbName: 'Lan Anh', fbAvatar: avatar(LAN), fbProfileUrl: `${env.server.origin}/me/`, fbProfileId: LAN, fbProfileKind: 'personal',
  }],
  ['account menu of a Page: the "/me/" link names no id, so none is reported', { identitySources: ['menu'], identities: [PAGE, PERSONAL] }, '/groups/1234567890/', {
    fbName: 'Tiệm Bánh Mây', fbProfileUrl: `${env.server.origin}/me/`, fbProfileId: null, fbProfileKind: 'page',
  }],
  ['profile link name of 60 characters or more', { identitySources: ['menu'], identities: [{ ...PERSONAL, name: LONG }] }, '/', {
    loggedIn: true, fbName: null, fbProfileUrl: `${env.server.origin}/me/`, fbProfileId: LAN,
  }],
  ['only the menu button', { identitySources: [] }, '/groups/1234567890/', {
    loggedIn: true, fbName: null, fbAvatar: avatar(LAN), fbProfileUrl: null, fbProfileId: null, fbProfileKind: 'personal',
  }],
  ['login page with c_user still set', {}, '/login/', { loggedIn: false, loginPage: true, ...NULL_ID }],
  ['checkpoint', {}, '/checkpoint/828281030927956/', { loggedIn: false, checkpoint: true, ...NULL_ID }],
  ['e-mail confirmation', {}, '/confirmemail.php', { loggedIn: false, checkpoint: true }],
  ['unsupported browser', { banner: 'unsupported', variant: 'unknown' }, '/', { variant: 'unknown', unsupported: true, loggedIn: false, ...NULL_ID }],
  ['temporarily blocked stays logged in', { banner: 'blocked' }, '/', { blocked: true, loggedIn: true, fbName: 'Lan Anh' }],
  ['no c_user cookie', { loggedIn: false }, '/', { loggedIn: false, loginPage: false, ...NULL_ID }],
  ['mobile server-rendered pages', { variant: 'mtouch', identitySources: [] }, '/', {
    variant: 'mtouch', loggedIn: true, fbName: 'Lan Anh', fbProfileUrl: `${env.server.origin}/profile.php?id=${LAN}`, fbProfileId: LAN,
    fbProfileKind: 'personal', fbAvatar: null,
  }],
  ['mobile pages acting as a Page: the id from the profile.php address', { variant: 'mtouch', identitySources: [], identities: [PAGE, PERSONAL] }, '/', {
    variant: 'mtouch', loggedIn: true, fbName: 'Tiệm Bánh Mây', fbProfileId: BANH_MAY, fbProfileKind: 'page',
  }],
  ['mobile login form', { variant: 'mtouch', loggedIn: false }, '/login/', { variant: 'mtouch', loginPage: true, loggedIn: false }],
  ['light interface', { variant: 'bloks', identitySources: [] }, '/', {
    variant: 'bloks', loggedIn: true, fbName: null, fbAvatar: avatar(LAN), fbProfileUrl: null, fbProfileKind: 'personal',
  }],
];

describe('facebook status', () => {
  it('reads variant, flags and identity on each fixture page', async () => {
    await env.withPage({}, async (z) => {
      for (const [what, data, path, want] of CASES()) {
        const name = env.server.addScenario(`status-${what.replace(/\W+/g, '-')}`, { extends: 'basic', ...data });
        const before = z.events('ready').length;
        await z.page.goto(env.server.url(path, name));
        const ready = (await z.waitMessage(() => z.events('ready').length > before, 15000, `ready on ${what}`)) && z.events('ready').at(-1);
        const st = await z.ok('status');
        const picked = Object.fromEntries(Object.keys(want).map((k) => [k, st[k]]));
        assert.deepEqual(picked, want, what);
        assert.deepEqual(Object.keys(ready.payload), Object.keys(st), `${what}: ready carries the status object`);
        assert.equal(st.path, path.split('?')[0]);
        assert.equal(st.readyState, 'complete');
        assert.equal(st.userAgent, await z.page.evaluate(() => navigator.userAgent));
        assert.equal(typeof st.clientHints, 'boolean');
      }
      assert.deepEqual(z.errors, []);
    });
  });
});
