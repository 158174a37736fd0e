// Page status and its two events, on the chat site and the login site.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

describe('status', { concurrency: 4 }, () => {
  it('a logged-in chat page reports the user and logged in', async () => {
    await env.withPage({}, async (z) => {
      const base = `http://127.0.0.1:${env.server.port}`;
      assert.deepEqual(await z.ok('status'), {
        host: '127.0.0.1',
        url: `${base}/?scenario=basic`,
        title: 'Zalo - Lan Anh',
        zaloName: 'Lan Anh',
        zaloAvatar: `${base}/avatars/me.png`,
        loggedIn: true,
        readyState: 'complete',
      });
    });
  });

  it('the chat site before sign-in is logged out, without avatar', async () => {
    await env.withPage({ scenarioData: { loggedIn: false, redirectToLogin: false }, app: false }, async (z) => {
      await z.page.waitForSelector('.qr-box');
      const s = await z.ok('status');
      assert.equal(s.host, '127.0.0.1');
      assert.equal(s.loggedIn, false);
      assert.equal(s.zaloAvatar, null);
      assert.equal(s.zaloName, null);
      assert.equal(s.title, 'Zalo Web');
    });
  });

  it('the login site is logged out; a "Zalo – name" title still gives the name', async () => {
    const cases = [
      ['Zalo – Lan Anh', 'Lan Anh'],
      ['Zalo-Minh', 'Minh'],
      ['Đăng nhập Zalo', null],
      ['Zalo', null],
    ];
    await env.withPage({ app: false }, async (z) => {
      for (const [title, name] of cases) {
        const scenario = env.server.addScenario('login-' + cases.findIndex((c) => c[0] === title), { extends: 'basic', loginTitle: title });
        await z.load({ url: env.server.loginUrl(scenario) });
        const s = await z.ok('status');
        assert.equal(s.host, 'localhost');
        assert.equal(s.title, title);
        assert.equal(s.zaloName, name, title);
        assert.equal(s.loggedIn, false);
        assert.equal(s.zaloAvatar, null);
      }
    });
  });

  it('the chat app served from any other host is not logged in', async () => {
    await env.withPage({ url: `http://localhost:${env.server.port}/?scenario=basic` }, async (z) => {
      await z.page.waitForSelector('#conversationList', { state: 'attached' });
      const s = await z.ok('status');
      assert.equal(s.host, 'localhost');
      assert.equal(s.loggedIn, false);
      assert.equal(s.zaloAvatar, null);
    });
  });

  it('sends "ready" once per page load and "status" every 10 s, through a sign-in', async () => {
    const scenario = env.server.addScenario('signin', { extends: 'basic', loggedIn: false, autoLoginMs: 400, timing: { redirect: 200 } });
    await env.withPage({ scenario, app: false }, async (z) => {
      const start = Date.now();
      // chat site (logged out) -> login site -> chat site (logged in)
      await z.page.waitForURL(/localhost:\d+\/login/);
      await z.page.waitForURL(/127\.0\.0\.1:\d+\/\?scenario=signin/);
      await z.page.waitForSelector('#conversationList', { state: 'attached' });
      await z.waitMessage(() => z.events('ready').length === 3, 10000, 'three ready events');
      const ready = z.events('ready').map((e) => e.payload);
      assert.deepEqual(ready.map((p) => p.host), ['127.0.0.1', 'localhost', '127.0.0.1']);
      assert.ok(ready.every((p) => p.readyState === 'complete'));

      const s = await z.waitEvent('status', 15000);
      assert.ok(Date.now() - start >= 9000, 'the first status comes about 10 s after the script started');
      assert.equal(s.payload.loggedIn, true);
      assert.equal(s.payload.zaloName, 'Lan Anh');
      assert.deepEqual(Object.keys(s.payload), ['host', 'url', 'title', 'zaloName', 'zaloAvatar', 'loggedIn', 'readyState']);
      assert.equal(z.events('status').length, 1);
    });
  });
});
