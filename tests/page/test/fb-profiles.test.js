// Facebook bridge: the identities of the login in the account menu, and the
// switch that reloads the page as another one.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv({ site: 'facebook' });

const LAN = '100001234567890';
// 86 characters; the page shows and answers the first 80.
const LONG = 'Cửa hàng bánh ngọt và đồ uống tự nhiên của Lan Anh tại phố cổ Hà Nội mở cửa cả tuần 🎂🎂';

function menuOpen(z) {
  return z.page.evaluate(() => [...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes('Đăng xuất')));
}

describe('listProfiles and switchProfile', { concurrency: 4 }, () => {
  it('lists the active identity first, then the others in menu order, and closes the menu', async () => {
    await env.withPage({}, async (z) => {
      assert.deepEqual(await z.ok('listProfiles'), [
        { name: 'Lan Anh', active: true, kind: 'personal', id: LAN },
        { name: 'Tiệm Bánh Mây', active: false, kind: 'unknown', id: null },
        { name: 'Lan Anh Shop', active: false, kind: 'unknown', id: null },
      ]);
      assert.equal(await menuOpen(z), false);
    });
  });

  it('answers already for the active identity and fails listing the names for an unknown one', async () => {
    await env.withPage({}, async (z) => {
      assert.deepEqual(await z.ok('switchProfile', { name: 'Lan Anh' }), { already: true, name: 'Lan Anh' });
      assert.equal(await z.fail('switchProfile', { name: 'Ai Đó' }),
        'không thấy hồ sơ "Ai Đó" trong menu (có: Lan Anh, Tiệm Bánh Mây, Lan Anh Shop)');
      assert.equal(await z.fail('switchProfile', {}), 'thiếu tên hồ sơ');
      assert.equal(await z.fail('switchProfile', { name: '' }), 'thiếu tên hồ sơ');
      assert.equal(await menuOpen(z), false);
      assert.deepEqual((await z.log()).filter((l) => l.startsWith('switch')), []);
    });
  });

  it('switches: answers first, then the page reloads as the other identity', async () => {
    await env.withPage({}, async (z) => {
      await z.waitEvent('ready');
      assert.deepEqual(await z.ok('switchProfile', { name: 'Tiệm Bánh Mây' }), { switching: true, name: 'Tiệm Bánh Mây' });
      const ready = await z.waitMessage(() => z.events('ready').length === 2, 20000, 'ready after the switch');
      void ready;
      const st = z.events('ready')[1].payload;
      assert.deepEqual([st.fbName, st.fbProfileKind, st.fbProfileId], ['Tiệm Bánh Mây', 'page', '61550000000001']);
      assert.equal((await z.ok('listProfiles'))[0].name, 'Tiệm Bánh Mây');
    });
  });

  it('cuts names at 80 characters; a requested name of exactly 80 matches the longer one', async () => {
    const identities = [
      { id: LAN, name: 'Lan Anh', kind: 'personal' },
      { id: '61550000000009', name: LONG, kind: 'page' },
    ];
    await env.withPage({ scenarioData: { identities } }, async (z) => {
      const cut = Array.from(LONG).slice(0, 80).join('');
      const rows = await z.ok('listProfiles');
      assert.deepEqual(rows.map((r) => r.name), ['Lan Anh', cut]);
      assert.deepEqual(await z.ok('switchProfile', { name: cut }), { switching: true, name: cut });
      await z.waitMessage(() => z.events('ready').length === 2, 20000, 'ready after the switch');
      assert.equal(z.events('ready')[1].payload.fbName, LONG);
      // Now the active one: the cut name is the one already acting.
      assert.deepEqual(await z.ok('switchProfile', { name: cut }), { already: true, name: cut });
    });
  });

  it('fails when the menu button is missing or the menu does not open', async () => {
    await env.withPage({ clock: true, scenarioData: { menu: { opens: false } } }, async (z) => {
      assert.equal(await z.failFast('listProfiles'), 'menu tài khoản không mở');
      assert.equal(await z.failFast('switchProfile', { name: 'Tiệm Bánh Mây' }), 'menu tài khoản không mở');
    });
    await env.withPage({ scenarioData: { variant: 'mtouch' } }, async (z) => {
      assert.equal(await z.fail('listProfiles'), 'không thấy nút menu tài khoản (ảnh đại diện góc phải)');
    });
  });
});
