// Reading the page: conversations, the inbox preview and the contact lists.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

const avatar = (id) => `http://127.0.0.1:${env.server.port}/avatars/${id}.png`;
const B64 = 'QUJDREVGR0hJSktMTU5PUA==';

describe('threads and inbox', { concurrency: 4 }, () => {
  it('threads lists the messages tab with pinned, unread and last-message times', async () => {
    await env.withPage({}, async (z) => {
      assert.deepEqual(await z.ok('threads'), [
        { id: 'g300000000001', kind: 'group', name: 'Nhóm Bán Hàng', avatar: avatar('g300000000001'), pinned: true, lastMsgAt: 1700000500, unread: 3 },
        { id: '200000000001', kind: 'friend', name: 'Minh Tuấn', avatar: avatar('200000000001'), pinned: false, lastMsgAt: 1700000400, unread: 2 },
        { id: '200000000002', kind: 'friend', name: 'Thu Hà', avatar: avatar('200000000002'), pinned: false, lastMsgAt: 1700000300, unread: 0 },
        { id: 'g300000000002', kind: 'group', name: 'Gia Đình', avatar: avatar('g300000000002'), pinned: false, lastMsgAt: 1700000200, unread: 0 },
        { id: '200000000003', kind: 'friend', name: 'Quốc Bảo', avatar: avatar('200000000003'), pinned: false, lastMsgAt: 1700000000, unread: 0 },
      ]);
    });
  });

  it('threads reads a virtualised list far longer than the viewport and scrolls it back', async () => {
    await env.withPage({ scenario: 'many' }, async (z) => {
      const rendered = await z.page.evaluate(() => document.querySelectorAll('#conversationList .msg-item').length);
      const list = await z.ok('threads');
      assert.ok(rendered < 20, `only ${rendered} rows exist at a time`);
      assert.equal(list.length, 45);
      assert.equal(new Set(list.map((t) => t.id)).size, 45);
      assert.deepEqual(list.slice(0, 2).map((t) => t.id), ['g300000000001', '200000000001']);
      assert.equal(list[44].name, 'Khách hàng 038');
      assert.equal(await z.page.evaluate(() => document.querySelector('#conversationList').scrollTop), 0);
    });
  });

  it('threads: names from the record, else the row; unreadable names skip the row', async () => {
    await env.withPage({
      scenarioData: {
        friends: [
          { id: '200000000011', name: 'Tên Thật', domName: 'Tên Hiện' },
          { id: '200000000012', name: B64 },
          { id: '200000000013', name: 'Không Props', noProps: true },
          { id: '200000000014', name: '\u00a0 Có khoảng \u00a0' },
        ],
        conversations: [
          { id: '200000000011', displayName: B64, messages: [{ from: 'me', text: 'a', at: 1700000000000 }] },
          { id: '200000000012', messages: [{ from: 'me', text: 'b', at: 1700000000000 }] },
          { id: '200000000013', unread: 4, messages: [{ from: 'me', text: 'c', at: 1700000000000 }] },
          { id: '200000000014', preview: { message: 'x' } },
        ],
        hidden: [],
      },
    }, async (z) => {
      const list = await z.ok('threads');
      assert.deepEqual(list.map((t) => [t.id, t.name, t.kind, t.unread, t.lastMsgAt]), [
        ['200000000011', 'Tên Hiện', 'friend', 0, 1700000000],
        ['200000000013', 'Không Props', 'friend', 0, null],
        ['200000000014', 'Có khoảng', 'friend', 0, null],
      ]);
    });
  });

  it('inbox lists rendered rows with previews and unread counts, then hidden conversations from memory', async () => {
    await env.withPage({
      scenarioData: {
        hidden: [
          { id: '200000000005', unread: 1, unreadAt: 1700000600000 },
          { id: 'g300000000003', messages: [{ from: 'me', text: 'Tin kín', at: 1700000700000 }] },
          { id: '200000000006', unread: 2, unreadAt: 1700000650000, messages: [{ from: '200000000006', type: 'photo', at: 1700000640000 }] },
          { id: '200000000004', loaded: false },
        ],
      },
    }, async (z) => {
      assert.deepEqual(await z.ok('inbox'), [
        { id: 'g300000000001', name: 'Nhóm Bán Hàng', kind: 'group', unread: 3, lastMsgMs: 1700000500000, text: 'Hôm nay chốt đơn nhé', sender: 'Thu Hà', system: false },
        { id: '200000000001', name: 'Minh Tuấn', kind: 'friend', unread: 2, lastMsgMs: 1700000400000, text: 'Còn hàng không em?', sender: 'Minh Tuấn', system: false },
        { id: '200000000002', name: 'Thu Hà', kind: 'friend', unread: 0, lastMsgMs: 1700000300000, text: 'Dạ em gửi ạ', sender: 'Lan Anh', system: false },
        { id: 'g300000000002', name: 'Gia Đình', kind: 'group', unread: 0, lastMsgMs: 1700000200000, text: 'Ai đó đã đổi tên nhóm', sender: 'Hoàng Yến', system: true },
        { id: '200000000003', name: 'Quốc Bảo', kind: 'friend', unread: 0, lastMsgMs: 1700000000000, text: 'Ok', sender: 'Quốc Bảo', system: false },
        // not opened since the page loaded: only its unread count and time are known
        { id: '200000000005', name: '', kind: 'friend', unread: 1, lastMsgMs: 1700000600000, text: '', sender: null, system: false, hidden: true },
        { id: 'g300000000003', name: '', kind: 'group', unread: 0, lastMsgMs: 1700000700000, text: 'Tin kín', sender: 'Bạn', system: false, hidden: true },
        { id: '200000000006', name: '', kind: 'friend', unread: 2, lastMsgMs: 1700000650000, text: '[Hình ảnh]', sender: 'Văn Long', system: false, hidden: true },
      ]);
    });
  });

  it('inbox follows new messages and reads nothing outside the messages tab', async () => {
    await env.withPage({}, async (z) => {
      await z.fixture((f) => f.receive('200000000003', 'Cho anh 2 cái', 1700000900000));
      await z.page.waitForFunction(() => document.querySelector('#conversationList .msg-item:nth-child(2)')?.getAttribute('anim-data-id') === '200000000003');
      const items = await z.ok('inbox');
      assert.deepEqual(items[1], { id: '200000000003', name: 'Quốc Bảo', kind: 'friend', unread: 1, lastMsgMs: 1700000900000, text: 'Cho anh 2 cái', sender: 'Quốc Bảo', system: false });

      await z.page.click('[title="Danh bạ"]');
      await z.page.waitForSelector('.contact-item-v2-wrapper');
      assert.deepEqual(await z.ok('inbox'), []);
      assert.equal((await z.fixture((f) => f.state())).tab, 'contacts');
    });
  });

  it('reads the legacy component key too', async () => {
    await env.withPage({ scenarioData: { reactKey: 'legacy' } }, async (z) => {
      const key = await z.page.evaluate(() => Object.keys(document.querySelector('.msg-item')).find((k) => k.startsWith('__react')));
      assert.match(key, /^__reactInternalInstance\$/);
      assert.equal((await z.ok('threads'))[0].unread, 3);
      assert.equal((await z.ok('inbox')).filter((i) => i.hidden).length, 2);
    });
  });
});

describe('contacts', { concurrency: 4 }, () => {
  it('reads conversations, all friends and all groups from virtualised lists; marks hidden ones without opening them', async () => {
    await env.withPage({ scenario: 'many' }, async (z) => {
      const list = await z.ok('contacts', null, 120000);
      const byId = new Map(list.map((c) => [c.id, c]));
      assert.equal(byId.size, list.length, 'each id once');
      // 6 + 150 friends and 3 + 30 groups; the 45 conversations are among them and come first
      assert.equal(list.length, 189);
      assert.deepEqual(list[0], { id: 'g300000000001', kind: 'group', name: 'Nhóm Bán Hàng', avatar: avatar('g300000000001'), hidden: false, source: 'dom' });
      assert.equal(byId.get('500000000150').name, 'Khách hàng 150');
      assert.equal(byId.get('g600000000030').kind, 'group');
      assert.deepEqual(byId.get('200000000005'), { id: '200000000005', kind: 'friend', name: 'Bích Ngọc', avatar: avatar('200000000005'), hidden: true, source: 'hidden' });
      assert.equal(byId.get('g300000000003').hidden, true);
      assert.equal(list.filter((c) => c.hidden).length, 2);
      const events = await z.fixture((f) => f.events().map((e) => e.kind));
      assert.ok(!events.includes('open'), 'no conversation opened without a PIN');
      assert.deepEqual(await z.fixture((f) => [f.state().tab, f.state().search]), ['messages', '']);
    });
  });

  it('lists that render a while after each scroll are still read whole', async () => {
    // A busy machine: the rows of a scroll position show up 250 ms after it.
    await env.withPage({ scenarioData: { extends: 'many', timing: { list: 250 } } }, async (z) => {
      const list = await z.ok('contacts', null, 120000);
      assert.equal(new Set(list.map((c) => c.id)).size, 189);
      const threads = await z.ok('threads', null, 120000);
      assert.equal(new Set(threads.map((t) => t.id)).size, 45);
    });
  });

  it('with the PIN reveals hidden conversations, and the PIN never reaches the console', async () => {
    const pin = '913572';
    await env.withPage({
      debug: true,
      scenarioData: {
        hiddenPin: pin,
        strangers: [{ id: '400000000002', name: 'Chị Kín', avatar: '/avatars/400000000002.png' }],
        groups: [{ id: 'g300000000009', name: 'Nhóm Ẩn Danh', members: ['100000000001'], totalMember: 4 }],
        hidden: [
          { id: '200000000005', unread: 1, unreadAt: 1700000600000 },
          { id: '400000000002' },
          { id: 'g300000000009' },
        ],
        faults: { headerNoId: ['g300000000009'] },
      },
    }, async (z) => {
      const list = await z.ok('contacts', { hiddenPin: pin }, 120000);
      const hidden = list.filter((c) => c.hidden);
      assert.deepEqual(hidden.map((c) => [c.id, c.kind, c.name, c.source]), [
        ['200000000005', 'friend', 'Bích Ngọc', 'hidden'], // in the friend list, marked from storage
        ['g300000000009', 'group', 'Nhóm Ẩn Danh', 'hidden'], // in the group list, marked from storage
        ['400000000002', 'friend', 'Chị Kín', 'hidden'], // only the PIN shows it
      ]);
      assert.equal(list.find((c) => c.id === '400000000002').avatar, avatar('400000000002'));
      assert.deepEqual(await z.fixture((f) => [f.state().tab, f.state().search]), ['messages', '']);
      const opened = await z.fixture((f) => f.events().filter((e) => e.kind === 'open').map((e) => e.data.id));
      assert.deepEqual(opened.sort(), ['200000000005', '400000000002', 'g300000000009']);
      for (const line of z.console) assert.ok(!line.includes(pin), `console line shows the PIN: ${line}`);
      for (const m of z.messages) assert.ok(!JSON.stringify(m).includes(pin), 'no message carries the PIN');
    });
  });

  it('a hidden conversation whose id cannot be read is named "h:" + its name', async () => {
    await env.withPage({
      scenarioData: {
        strangers: [{ id: '400000000003', name: 'Người Bí Mật' }],
        hidden: [{ id: '400000000003' }],
        faults: { headerNoId: ['400000000003'] },
        generate: {},
      },
    }, async (z) => {
      const list = await z.ok('contacts', { hiddenPin: '2468' }, 120000);
      assert.deepEqual(list.filter((c) => c.hidden), [
        { id: 'h:Người Bí Mật', kind: 'friend', name: 'Người Bí Mật', avatar: null, hidden: true, source: 'hidden' },
      ]);
    });
  });

  it('unreadable hidden-id storage marks nothing and fails nothing', async () => {
    await env.withPage({ scenarioData: { hiddenStorage: '[not json' } }, async (z) => {
      const list = await z.ok('contacts', {}, 120000);
      assert.equal(list.filter((c) => c.hidden).length, 0);
      assert.ok(list.length >= 9);
    });
  });

  it('cancelTask leaves a contacts read running; the core stops it by its id', async () => {
    await env.withPage({ scenario: 'many' }, async (z) => {
      // A members-export cancel arriving during a contacts sync.
      const running = await z.start('contacts', null, 120000);
      await z.page.waitForFunction(() => document.querySelector('.contact-item-v2-wrapper'), null, { timeout: 20000 });
      const shown = Date.now();
      assert.equal(await z.ok('cancelTask'), true);
      const whole = await running.answer;
      assert.equal(whole.ok, true, whole.data);
      assert.equal(whole.data.length, 189);
      // What an unstopped read still takes once its list shows; it goes on
      // from the friends to the groups.
      const rest = Date.now() - shown;
      const menu = () => z.page.evaluate(() => window.__fixture.model.menu);
      assert.equal(await menu(), 'groups');

      const stopped = await z.start('contacts', null, 120000);
      await z.page.waitForFunction(() => document.querySelector('.contact-item-v2-wrapper'), null, { timeout: 20000 });
      const t0 = Date.now();
      await z.stop(stopped.id);
      const got = await stopped.answer;
      assert.deepEqual({ ok: got.ok, data: got.data }, { ok: false, data: 'Đã dừng: lệnh chạy quá thời gian' });
      const took = Date.now() - t0;
      // Stopped at its next step: still in the friends list, where the stop
      // reached it (a time measure alone misses on a loaded machine).
      assert.equal(await menu(), 'friends');
      assert.ok(took < rest, `stopped at its next step: ${took} ms, the rest of a whole read ${rest} ms`);
    });
  });
});
