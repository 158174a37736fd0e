// Reading a whole conversation for export: its history scrolled in, every
// kind of message the page knows, and its pictures read through the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

const T = 1741300000000;
const at = (min) => T + min * 60000;
const MEDIA = 'http://127.0.0.1/media/';
const BLOB = '<blob>';
const KINDS = { query: 'Hoàng Yến', targetId: '200000000004', hidden: false, hiddenPin: null };
const LONG = { query: 'Văn Long', targetId: '200000000006', hidden: false, hiddenPin: null };

const from = (fields) => ({ cliMsgId: null, fromUid: '200000000004', sender: 'Hoàng Yến', me: false, text: '', images: [], extra: null, ...fields });
const mine = (fields) => from({ fromUid: '0', sender: 'Lan Anh', me: true, ...fields });
const img = (idx, url, fields = {}) => ({ idx, url, width: null, height: null, title: '', blob: BLOB, ...fields });

// The record the page should give, in time order (a message without any
// readable time first).
const EXPECTED = [
  from({ msgId: '9100000000000000019', ts: null, kind: 'text', text: 'Không rõ giờ' }),
  from({ msgId: '9100000000000000001', ts: at(0), kind: 'text', text: 'Chào chị, em gửi mẫu mới' }),
  mine({ msgId: '9100000000000000002', ts: at(1), kind: 'text', text: 'Ok em\nGửi chị xem nhé' }),
  from({ msgId: '9100000000000000003', ts: at(2), kind: 'album', images: [
    img(0, '/pictures/album-1.png', { width: 24, height: 24, title: 'Mẫu 1' }),
    img(1, '/pictures/missing-album-2.png', { blob: null }),
    img(3, '/pictures/album-3.png', { width: 24 }),
  ] }),
  from({ msgId: '9100000000000000004', ts: at(3), kind: 'photo', text: 'Áo mới',
    images: [img(0, '/pictures/photo-1.png', { width: 24, height: 24, title: 'Áo mới' })] }),
  mine({ msgId: '9100000000000000005', ts: at(4), kind: 'photo', text: 'Ảnh chụp màn hình', images: [img(0, '/pictures/shot.png')] }),
  from({ msgId: '9100000000000000006', ts: at(5), kind: 'sticker', extra: { id: 50123, catId: 10 } }),
  from({ msgId: '9100000000000000007', ts: at(6), kind: 'voice', extra: { href: MEDIA + 'voice.aac', duration: 4200 } }),
  mine({ msgId: '9100000000000000008', ts: at(7), kind: 'video', text: 'Clip giới thiệu', extra: { href: MEDIA + 'clip.mp4', thumb: MEDIA + 'clip.jpg' } }),
  from({ msgId: '9100000000000000009', ts: at(8), kind: 'gif', extra: { href: MEDIA + 'dance.gif' } }),
  from({ msgId: '9100000000000000010', ts: at(9), kind: 'file', text: 'bao-gia.pdf', extra: { href: MEDIA + 'bao-gia.pdf', size: 52340, ext: 'pdf' } }),
  from({ msgId: '9100000000000000011', ts: at(10), kind: 'location', text: 'Chợ Bến Thành', extra: { lat: 10.772, lon: 106.698 } }),
  from({ msgId: '9100000000000000012', ts: at(11), kind: 'link', text: 'Bảng giá tháng 3\nXem ngay',
    extra: { href: 'https://example.com/gia', thumb: 'https://example.com/t.png' } }),
  from({ msgId: '9100000000000000013', ts: at(12), kind: 'chat.todo', text: 'Việc cần làm\nGọi lại cho khách',
    extra: { title: 'Việc cần làm', content: 'Gọi lại cho khách', due: 3, extra: { level1: { level2: '[depth]' } } } }),
  from({ msgId: '9100000000000000014', ts: at(13), kind: 'msg7', text: 'Tin kiểu lạ', extra: { text: 'Tin kiểu lạ' } }),
  from({ msgId: '9100000000000000015', ts: at(14), kind: 'chat.recalled' }),
  from({ msgId: '9100000000000000016', ts: at(15), kind: 'unknown' }),
  from({ msgId: '9100000000000000017', ts: at(16), kind: 'text', text: 'Giờ ghi bằng chữ số' }),
  mine({ msgId: '9100000000000000018', ts: at(17), kind: 'text', text: 'Chỉ có giờ máy' }),
  from({ msgId: '9100000000000000020', ts: 1741390200000, kind: 'text',
    text: 'Thử <script>alert(1)</script> và "><img src=x onerror=alert(2)>' }),
];

function masked(messages) {
  return messages.map((m) => ({ ...m, images: m.images.map((i) => ({ ...i, blob: i.blob && /^blob:/.test(i.blob) ? BLOB : i.blob })) }));
}

// The page's pictures are all decoded (or failed) before the export reads them.
async function picturesSettled(z) {
  await z.page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#messageViewScroll img.zimg-el')];
    return imgs.length >= 5 && imgs.every((i) => i.src);
  });
}

describe('exportConversation', { concurrency: 4 }, () => {
  it('reads every kind of message, times, senders and decoded pictures, then shows the newest message', async () => {
    await env.withPage({ scenario: 'export' }, async (z) => {
      const out = await z.ok('exportConversation', { ...KINDS, maxMessages: 100 });
      assert.deepEqual({ ...out, messages: masked(out.messages) }, {
        opened: { via: 'convrow', targetId: '200000000004', verified: true },
        loaded: 22, // a divider without a record and a repeated message id are counted, not harvested
        name: 'Hoàng Yến',
        me: 'Lan Anh',
        messages: EXPECTED,
      });
      // Two loading steps without growth: the start of the conversation.
      assert.deepEqual(z.events('export-progress').map((e) => e.payload), [{ phase: 'load', count: 22 }, { phase: 'load', count: 22 }]);
      const view = await z.page.evaluate(() => {
        const s = document.querySelector('#messageViewScroll').parentElement;
        return s.scrollHeight - s.clientHeight - s.scrollTop;
      });
      assert.ok(view < 2, 'scrolled back to the newest message');

      // fetchBlob: the decoded picture's bytes, as the server sent them.
      const album = out.messages[3];
      const served = Buffer.from(await (await fetch(`http://127.0.0.1:${env.server.port}/pictures/album-1.png`)).arrayBuffer());
      const direct = await z.ok('fetchBlob', { url: album.images[0].blob, msgId: album.msgId, idx: 0 });
      assert.deepEqual(direct, { mime: 'image/png', size: served.length, b64: served.toString('base64') });
      // A stale address is read again through the message; the third picture
      // of the album keeps its own place.
      const third = await z.ok('fetchBlob', { url: 'blob:http://127.0.0.1/gone', msgId: album.msgId, idx: 3 });
      const servedThird = Buffer.from(await (await fetch(`http://127.0.0.1:${env.server.port}/pictures/album-3.png`)).arrayBuffer());
      assert.equal(third.b64, servedThird.toString('base64'));
      assert.equal((await z.ok('fetchBlob', { url: null, msgId: out.messages[4].msgId, idx: 0 })).mime, 'image/png');
      assert.equal(await z.fail('fetchBlob', { url: null, msgId: null, idx: 0 }), 'không lấy được ảnh');
    });
  });

  it('a picture that never loaded cannot be fetched', async () => {
    await env.withPage({ scenario: 'export', clock: true }, async (z) => {
      await z.fixture((f) => f.app.openConversation('200000000004'));
      await z.page.clock.runFor(1000);
      await picturesSettled(z);
      assert.equal(await z.failFast('fetchBlob', { url: null, msgId: '9100000000000000003', idx: 1 }),
        'không lấy được ảnh của tin 9100000000000000003');
      assert.equal(await z.failFast('fetchBlob', { url: null, msgId: '1234', idx: 0 }), 'không lấy được ảnh của tin 1234');
    });
  });

  it('scrolls older messages in until the requested count and keeps the newest ones', async () => {
    await env.withPage({ scenario: 'export', clock: true }, async (z) => {
      const out = await z.okFast('exportConversation', { ...LONG, maxMessages: 30 });
      assert.equal(out.loaded, 35);
      assert.equal(out.messages.length, 30);
      assert.deepEqual([out.messages[0].text, out.messages[29].text], ['Tin cũ số 42', 'Tin mới nhất']);
      assert.deepEqual(z.events('export-progress').map((e) => e.payload.count), [35]);

      const one = await z.okFast('exportConversation', { ...LONG, maxMessages: 1 });
      assert.deepEqual(one.messages.map((m) => m.text), ['Tin mới nhất']);
    });
  });

  it('without a usable limit reads up to 2000: the whole conversation here', async () => {
    await env.withPage({ scenario: 'export', clock: true }, async (z) => {
      for (const maxMessages of [0, undefined, 'nhiều']) {
        z.messages.length = 0;
        const out = await z.okFast('exportConversation', { ...LONG, maxMessages });
        assert.equal(out.loaded, 71, `maxMessages ${maxMessages}`);
        assert.equal(out.messages.length, 71);
        assert.deepEqual(z.events('export-progress').map((e) => e.payload.count), [35, 50, 65, 71, 71, 71]);
        const times = out.messages.map((m) => m.ts);
        assert.deepEqual(times, [...times].sort((a, b) => a - b));
      }
    });
  });

  it('cancelTask stops the reading; the next export runs whole', async () => {
    await env.withPage({ scenario: 'export', clock: true }, async (z) => {
      const run = await z.start('exportConversation', { ...LONG, maxMessages: 5000 });
      while (!z.events('export-progress').length) await z.page.clock.runFor(100);
      await z.settle((await z.start('cancelTask')).answer, 10);
      const a = await z.settle(run.answer);
      assert.deepEqual([a.ok, a.data], [false, 'Đã huỷ']);
      // Stopped before the end of the history (a whole read gives six steps).
      assert.ok(z.events('export-progress').length < 6, `${z.events('export-progress').length} steps`);
      const again = await z.okFast('exportConversation', { ...LONG, maxMessages: 40 });
      assert.equal(again.messages.length, 40);
    });
  });

  it('a hidden conversation opens with the PIN', async () => {
    await env.withPage({ scenario: 'export', clock: true }, async (z) => {
      const out = await z.okFast('exportConversation', { query: 'Hội Kín', targetId: 'g300000000003', hidden: true, hiddenPin: '2468', maxMessages: 10 });
      assert.equal(out.opened.via, 'hidden');
      assert.deepEqual(out.messages.map((m) => [m.text, m.me, m.sender]), [['Tin kín', true, 'Lan Anh']]);
      assert.equal(await z.failFast('exportConversation', { query: 'Hội Kín', targetId: 'g300000000003', hidden: true, hiddenPin: null }),
        'chat ẩn cần mã ẩn (đặt ở tab Tài khoản)');
    });
  });
});
