// Opening the recipient's conversation before a send: by its own row, by
// name search, as a hidden conversation, by phone number; and every way the
// opening refuses to go on.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

const send = (target, text = 'Chào bạn') => ({ text, images: null, splitImages: false, hidden: false, hiddenPin: null,
  viaGroupId: null, viaGroupName: null, phone: null, ...target });

const fixtureEvents = (z, kind) => z.fixture((f, k) => f.events().filter((e) => e.kind === k).map((e) => e.data), kind);
const sent = (z) => z.fixture((f) => f.sent().map((m) => [m.convId, m.text]));

describe('opening a conversation', { concurrency: 4 }, () => {
  it('by id: clicks its own row, verifies it and sends without searching', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const out = await z.okFast('sendMessage', send({ query: 'Minh Tuấn', targetId: '200000000001' }));
      assert.deepEqual(out, { opened: { via: 'convrow', targetId: '200000000001', verified: true }, sent: true, via: 'button', images: 0 });
      assert.deepEqual(await sent(z), [['200000000001', 'Chào bạn']]);
      assert.deepEqual((await fixtureEvents(z, 'search')).filter(Boolean), [], 'nothing typed into the search box');
    });
  });

  it('by name: finds the id wherever the result keeps it, prefers the wanted id', async () => {
    await env.withPage({
      clock: true,
      scenarioData: {
        friends: [
          { id: '200000000021', name: 'An Khang', searchIdKey: 'conv.userId' },
          { id: '200000000022', name: 'Bảo Châu', searchIdKey: 'itemId' },
          { id: '200000000023', name: 'Cẩm Tú', searchIdKey: 'convId' },
          { id: '200000000024', name: 'Duy Mạnh', searchIdKey: 'none' },
          { id: '200000000025', name: 'Ngọc Lan' },
          { id: '200000000026', name: 'Ngọc Lan' },
          { id: '200000000027', name: 'Khang Vũ' },
        ],
      },
    }, async (z) => {
      const cases = [
        ['An Khang', '200000000021'],
        ['Bảo Châu', '200000000022'],
        ['Cẩm Tú', '200000000023'],
        ['Duy Mạnh', '200000000024'], // result without id: picked by name, verified by the open conversation
        ['Ngọc Lan', '200000000026'], // the second of two with this name
      ];
      for (const [query, targetId] of cases) {
        const out = await z.okFast('sendMessage', send({ query, targetId }));
        assert.deepEqual(out.opened, { via: 'search', query, matched: query, verified: true }, query);
      }
      // No id wanted: a name that begins with the query beats one that only contains it.
      const loose = await z.okFast('sendMessage', send({ query: 'khang', targetId: 'h:khang' }));
      assert.deepEqual(loose.opened, { via: 'search', query: 'khang', matched: 'Khang Vũ', verified: false });
      assert.deepEqual((await sent(z)).map(([id]) => id),
        ['200000000021', '200000000022', '200000000023', '200000000024', '200000000026', '200000000027']);
    });
  });

  it('a same-named contact with another id is never opened', async () => {
    await env.withPage({
      clock: true,
      scenarioData: {
        friends: [
          { id: '200000000031', name: 'Ngọc Lan' },
          { id: '200000000032', name: 'Trà My', searchIdKey: 'none' },
        ],
      },
    }, async (z) => {
      assert.equal(await z.failFast('sendMessage', send({ query: 'Ngọc Lan', targetId: '200000000039' })),
        "có kết quả tên 'Ngọc Lan' nhưng ID không khớp 200000000039 (trùng tên? hãy đồng bộ lại danh bạ)");
      assert.deepEqual(await fixtureEvents(z, 'open'), []);
      // A result without id is picked by name; the open conversation shows the mistake.
      assert.equal(await z.failFast('sendMessage', send({ query: 'Trà My', targetId: '200000000038' })),
        "mở nhầm hội thoại: tìm 'Trà My' (ID 200000000038) nhưng Zalo mở 'Trà My' (ID 200000000032)");
      assert.deepEqual(await sent(z), []);
    });
  });

  it('no search result, and an opened conversation whose id cannot be read', async () => {
    await env.withPage({ clock: true, scenarioData: { faults: { headerNoId: ['200000000006'] } } }, async (z) => {
      assert.equal(await z.failFast('sendMessage', send({ query: 'Không Có Ai', targetId: '200000000099' })),
        'không có kết quả tìm kiếm cho: Không Có Ai');
      const a = await z.callFast('sendMessage', send({ query: 'Văn Long', targetId: '200000000006' }));
      assert.deepEqual(a.data.opened, { via: 'search', query: 'Văn Long', matched: 'Văn Long', verified: false });
      assert.deepEqual(await sent(z), [['200000000006', 'Chào bạn']]);
    });
  });

  it('hidden: opens with the PIN; without it fails before typing anything', async () => {
    await env.withPage({ clock: true }, async (z) => {
      assert.equal(await z.failFast('sendMessage', send({ query: 'Bích Ngọc', targetId: '200000000005', hidden: true })),
        'chat ẩn cần mã ẩn (đặt ở tab Tài khoản)');
      assert.deepEqual(await fixtureEvents(z, 'search'), []);

      const a = await z.callFast('sendMessage', send({ query: 'Bích Ngọc', targetId: '200000000005', hidden: true, hiddenPin: '2468' }));
      assert.deepEqual(a.data.opened, { via: 'hidden', query: 'Bích Ngọc', matched: 'Bích Ngọc', verified: true });
      const byName = await z.callFast('sendMessage', send({ query: 'Hội Kín', targetId: 'h:Hội Kín', hidden: true, hiddenPin: '2468' }));
      assert.deepEqual(byName.data.opened, { via: 'hidden', query: 'Hội Kín', matched: 'Hội Kín', verified: false });
      assert.deepEqual(await sent(z), [['200000000005', 'Chào bạn'], ['g300000000003', 'Chào bạn']]);

      assert.equal(await z.failFast('sendMessage', send({ query: 'Người Khác', targetId: 'h:Người Khác', hidden: true, hiddenPin: '2468' })),
        'không thấy chat ẩn: Người Khác (mã ẩn có thể sai, kiểm tra ở tab Tài khoản)');
    });
  });

  it('by phone number: a friend, a stranger, and the refusals', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const friend = await z.callFast('sendMessage', send({ query: '0901234567', targetId: 'p:0901234567', phone: '0901234567' }));
      assert.deepEqual(friend.data.opened, { via: 'phone', phone: '0901234567', matched: 'Minh Tuấn', stranger: false });
      const stranger = await z.callFast('sendMessage', send({ query: 'Khách', targetId: 'p:0912345678', phone: '0912 345 678' }));
      assert.deepEqual(stranger.data, {
        opened: { via: 'phone', phone: '0912345678', matched: 'Khách Lạ', stranger: true }, sent: true, via: 'button', images: 0,
      });
      assert.deepEqual(await sent(z), [['200000000001', 'Chào bạn'], ['400000000001', 'Chào bạn']]);

      const searches = (await fixtureEvents(z, 'search')).length;
      for (const phone of ['+84901234567', '090123456', '1901234567', 'không số']) {
        assert.equal(await z.failFast('sendMessage', send({ query: phone, targetId: 'p:' + phone, phone })), 'số điện thoại không hợp lệ: ' + phone);
      }
      assert.equal((await fixtureEvents(z, 'search')).length, searches, 'nothing searched for a bad number');

      await z.fixture((f) => f.fault('phoneBlocked', true));
      assert.equal(await z.failFast('sendMessage', send({ query: 'x', targetId: 'p:0912345678', phone: '0912345678' })),
        'không tìm thấy tài khoản Zalo cho số 0912345678 (không có Zalo, hoặc Zalo đã chặn tìm theo số hôm nay)');
      assert.equal((await z.fixture((f) => f.state())).search, '', 'search box cleared');
    });
  });

  it('by phone number: no composer in the opened conversation', async () => {
    await env.withPage({ clock: true, scenarioData: { faults: { noComposer: ['400000000001', '200000000003'] } } }, async (z) => {
      assert.equal(await z.failFast('sendMessage', send({ query: 'x', targetId: 'p:0912345678', phone: '0912345678' })),
        'không mở được khung chat với số 0912345678');
      assert.equal(await z.failFast('sendMessage', send({ query: 'Quốc Bảo', targetId: '200000000003' })),
        'không tìm thấy ô soạn tin (#richInput)');
    });
  });
});
