// Composing and sending: text through Zalo's paste handling, pictures pasted
// into the composer, split sends, confirmation by a new message, and
// fillComposer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';
import { solidPng } from '../../fixtures/zalo/server.mjs';

const env = pageEnv();

const PNG = solidPng(4, [220, 40, 40]).toString('base64');
// Not a decodable picture, but Zalo takes JPEG as it comes.
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 0xff, 0xd9]).toString('base64');

function bmp(w, h) {
  const row = Math.ceil((w * 3) / 4) * 4;
  const b = Buffer.alloc(54 + row * h, 0x80);
  b.write('BM', 0);
  b.writeUInt32LE(b.length, 2);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(w, 18);
  b.writeInt32LE(h, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(0, 30);
  b.writeUInt32LE(row * h, 34);
  return b.toString('base64');
}

const toThuHa = (more) => ({ query: 'Thu Hà', targetId: '200000000002', text: '', images: null, splitImages: false,
  hidden: false, hiddenPin: null, viaGroupId: null, viaGroupName: null, phone: null, ...more });

// The messages the fixture shows as sent: [text, [image name/type...]].
const delivered = (z) => z.fixture((f) => f.sent().map((m) => [m.text, m.images.map((i) => `${i.name} ${i.type}`)]));
const pastes = (z) => z.fixture((f) => f.events().filter((e) => e.kind === 'paste-files').length);

describe('sending', { concurrency: 4 }, () => {
  it('a text of several lines is confirmed by the new message and the composer is cleared', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const out = await z.okFast('sendMessage', toThuHa({ text: 'Dạ chào chị\nÁo size M còn\nGiá 250k\n\n' }));
      assert.deepEqual(out, { opened: { via: 'convrow', targetId: '200000000002', verified: true }, sent: true, via: 'button', images: 0 });
      assert.deepEqual(await delivered(z), [['Dạ chào chị\nÁo size M còn\nGiá 250k', []]]);
      const msgId = await z.fixture((f) => f.sent()[0].msgId);
      assert.equal(await z.page.locator(`#bb_msg_id_${msgId}`).count(), 1);
      const composer = await z.page.evaluate(() => ({ empty: document.querySelector('#richInput').classList.contains('empty'), text: document.querySelector('#richInput').innerText.trim() }));
      assert.deepEqual(composer, { empty: true, text: '' });
    });
  });

  it('two pictures with a caption go out as one message; other types become PNG', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const out = await z.okFast('sendMessage', toThuHa({
        text: 'Mẫu mới về',
        images: [{ name: 'ao.png', b64: PNG, mime: 'image/png' }, { name: 'quan.jpg', b64: JPEG, mime: 'image/jpeg' }],
      }));
      assert.deepEqual([out.sent, out.images, out.via, 'split' in out], [true, 2, 'button', false]);

      const webp = await z.page.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 3;
        c.height = 2;
        c.getContext('2d').fillRect(0, 0, 3, 2);
        return c.toDataURL('image/webp').split(',')[1];
      });
      const conv = await z.okFast('sendMessage', toThuHa({
        images: [{ name: 'anh.chup.webp', b64: webp, mime: 'image/webp' }, { b64: bmp(2, 2), mime: 'image/bmp' }, { b64: PNG }],
      }));
      assert.equal(conv.images, 3);
      assert.deepEqual(await delivered(z), [
        ['Mẫu mới về', ['ao.png image/png', 'quan.jpg image/jpeg']],
        ['', ['anh.chup.png image/png', 'photo.png image/png', 'photo.png image/png']],
      ]);
      const size = await z.fixture((f) => f.sent()[0].images[1].size);
      assert.equal(size, 14, 'a JPEG is sent unchanged');
    });
  });

  it('split mode sends the pictures first, then the text as its own message', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const out = await z.okFast('sendMessage', toThuHa({ text: 'Chị xem ảnh nhé', splitImages: true, images: [{ name: 'a.png', b64: PNG }, { name: 'b.png', b64: PNG }] }));
      assert.deepEqual(out, { opened: out.opened, sent: true, via: 'button', images: 2, split: true });
      assert.deepEqual(await delivered(z), [['', ['a.png image/png', 'b.png image/png']], ['Chị xem ảnh nhé', []]]);
      // Without text there is nothing to split.
      const alone = await z.okFast('sendMessage', toThuHa({ splitImages: true, images: [{ name: 'c.png', b64: PNG }] }));
      assert.equal('split' in alone, false);
    });
  });

  it('a paste the page ignores is tried again, without adding a picture twice', async () => {
    await env.withPage({ clock: true, scenarioData: { faults: { ignoreImagePastes: 1 } } }, async (z) => {
      const out = await z.okFast('sendMessage', toThuHa({ images: [{ name: 'a.png', b64: PNG }] }));
      assert.equal(out.images, 1);
      assert.equal(await pastes(z), 2);
      assert.deepEqual(await delivered(z), [['', ['a.png image/png']]]);
    });
  });

  it('gives up on pictures after three pastes', async () => {
    await env.withPage({ clock: true, scenarioData: { faults: { ignoreImagePastes: 'always' } } }, async (z) => {
      assert.equal(await z.failFast('sendMessage', toThuHa({ text: 'kèm ảnh', images: [{ name: 'a.png', b64: PNG }] })),
        'không đính kèm được ảnh (Zalo không nhận ảnh dán vào sau 3 lần thử)');
      assert.equal(await pastes(z), 3);
      assert.deepEqual(await delivered(z), []);
    });
  });

  it('a send is reported only when the new message shows', async () => {
    const cases = [
      [true, { text: 'Alo' }, 'đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)'],
      ['images', { text: 'Alo', splitImages: true, images: [{ b64: PNG }] }, 'đã đính kèm ảnh nhưng không thấy tin ảnh mới trong hội thoại (có thể chưa gửi được)'],
      ['text', { text: 'Alo', splitImages: true, images: [{ b64: PNG }] }, 'đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)'],
    ];
    await Promise.all(cases.map(([never, more, text]) => env.withPage({ clock: true, scenarioData: { faults: { sendNeverConfirms: never } } }, async (z) => {
      assert.equal(await z.failFast('sendMessage', toThuHa(more)), text);
      const clicks = await z.fixture((f) => f.events().filter((e) => e.kind === 'send-clicked').length);
      assert.ok(clicks >= 1, 'the send button was used');
      assert.equal(await z.page.evaluate(() => document.querySelector('#richInput').innerText.trim()), '', 'composer cleared');
    })));
  });

  it('an incoming message while the send waits does not confirm it; a failure after the press says so', async () => {
    await env.withPage({ clock: true, scenarioData: { faults: { sendNeverConfirms: true } } }, async (z) => {
      const { answer } = await z.start('sendMessage', toThuHa({ text: 'Chị ơi' }), 120000);
      const clicked = () => z.fixture((f) => f.events().some((e) => e.kind === 'send-clicked'));
      while (!(await clicked())) await z.page.clock.runFor(100);
      await z.fixture((f) => f.receive('200000000002', 'Dạ em nghe'));
      assert.equal(await z.page.locator('.chat-item:not(.me) [id^="bb_msg_id_"]').count() > 0, true, 'the reply shows');
      const got = await z.settle(answer);
      assert.deepEqual([got.ok, got.data, got.pressed],
        [false, 'đã soạn xong nhưng không thấy tin mới trong hội thoại (có thể chưa gửi được)', true]);
      // Before any press a failure carries no mark.
      const early = await z.callFast('sendMessage', toThuHa({ text: '' }));
      assert.deepEqual([early.ok, early.data, 'pressed' in early], [false, 'nội dung trống', false]);
    });
  });

  it('a row the list drops as the new one shows does not hide the send', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await z.okFast('sendMessage', toThuHa({ text: 'Chào chị' })); // opens the conversation
      for (const text of ['Chào em', 'Có gì không em?']) await z.fixture((f, t) => f.receive('200000000002', t), text);
      const rows = () => z.page.evaluate(() => [...document.querySelectorAll('.chat-item')].map((e) => e.textContent));
      const before = await rows();
      assert.deepEqual(before.slice(-3), ['Chào chị', 'Chào em', 'Có gì không em?']);
      await z.fixture((f, n) => f.fault('virtualWindow', n), before.length);
      await z.okFast('sendMessage', toThuHa({ text: 'Đã nhận hàng chưa chị?' }));
      assert.deepEqual(await rows(), [...before.slice(1), 'Đã nhận hàng chưa chị?'], 'as many rows as before');
      assert.deepEqual((await delivered(z)).map(([text]) => text), ['Chào chị', 'Đã nhận hàng chưa chị?']);
    });
  });

  it('presses only once the core has stored the mark; refused or unanswered, nothing is sent', async () => {
    await env.withPage({ clock: true }, async (z) => {
      for (const refusal of [false, 'none']) {
        z.pressAnswer = refusal;
        const got = await z.callFast('sendMessage', toThuHa({ text: 'Không được gửi' }));
        assert.deepEqual([got.ok, got.data, 'pressed' in got],
          [false, 'chưa bấm gửi: ứng dụng không ghi nhận được lượt gửi này', false]);
      }
      assert.equal(await z.fixture((f) => f.events().filter((e) => e.kind === 'send-clicked').length), 0);
      assert.deepEqual(await delivered(z), []);
      const asked = z.messages.filter((m) => m.cmd === 'bridge_pressing');
      assert.equal(asked.length, 2);
      assert.equal(asked[0].args.token, z.token);
      // In split mode every press asks.
      z.pressAnswer = true;
      await z.okFast('sendMessage', toThuHa({ text: 'Ảnh đây', splitImages: true, images: [{ name: 'a.png', b64: PNG }] }));
      assert.equal(z.messages.filter((m) => m.cmd === 'bridge_pressing').length, 4);
    });
  });

  it('a call the core stops by its id ends at its next step without sending; other calls go on', async () => {
    await env.withPage({ clock: true }, async (z) => {
      z.pressAnswer = 'none'; // held at the press: the stop comes while it waits
      const send = await z.start('sendMessage', toThuHa({ text: 'Quá giờ' }), 120000);
      while (!z.messages.some((m) => m.cmd === 'bridge_pressing')) await z.page.clock.runFor(100);
      await z.stop(send.id);
      assert.equal(await z.okFast('ping'), 'pong');
      z.pressAnswer = true;
      await z.page.evaluate(`window.__za.__pressReply(${JSON.stringify(send.id)}, true)`); // a late yes changes nothing
      const got = await z.settle(send.answer);
      assert.deepEqual([got.ok, got.data], [false, 'Đã dừng: lệnh chạy quá thời gian']);
      assert.equal(await z.fixture((f) => f.events().filter((e) => e.kind === 'send-clicked').length), 0);
      assert.equal(await z.page.evaluate(() => document.querySelector('#richInput').innerText.trim()), '', 'nothing left typed');
      // Stopped before it started: it never runs.
      const id = 'early-stop';
      await z.stop(id);
      await z.page.evaluate(`window.__za.__handle(${JSON.stringify(id)}, 'sendMessage', ${JSON.stringify(toThuHa({ text: 'x' }))})`);
      const early = await z.settle(z.waitMessage((m) => m.cmd === 'bridge_result' && m.args.id === id));
      assert.equal(early.args.data, 'Đã dừng: lệnh chạy quá thời gian');
      assert.deepEqual(await delivered(z), []);
    });
  });

  it('presses Enter without an active send button; with two, clicks the last', async () => {
    // Text needs an active button to count as typed; pictures alone do not.
    await env.withPage({ clock: true, scenarioData: { faults: { noSendButton: true } } }, async (z) => {
      assert.equal((await z.okFast('sendMessage', toThuHa({ images: [{ name: 'a.png', b64: PNG }] }))).via, 'enter');
      assert.deepEqual(await delivered(z), [['', ['a.png image/png']]]);

      await z.load({ scenarioData: { faults: { twoSendButtons: true } } });
      assert.equal((await z.okFast('sendMessage', toThuHa({ text: 'nút cuối' }))).via, 'button');
      assert.deepEqual(await delivered(z), [['nút cuối', []]]);
      assert.equal(await z.fixture((f) => f.events().filter((e) => e.kind === 'decoy-send-clicked').length), 0);
    });
  });

  it('refuses an empty send before opening anything; reports bad input and a composer that takes nothing', async () => {
    await env.withPage({ clock: true }, async (z) => {
      for (const more of [{ text: '' }, { text: ' \n\t ' }, { text: null, images: 'not a list' }]) {
        assert.equal(await z.failFast('sendMessage', toThuHa(more)), 'nội dung trống');
      }
      assert.deepEqual(await z.fixture((f) => f.events().filter((e) => e.kind === 'open')), []);
      assert.match(await z.failFast('sendMessage', toThuHa({ images: [{ b64: '###' }] })), /atob|decod/i);
      await z.fixture((f) => f.fault('ignoreTextPastes', true));
      assert.equal(await z.failFast('sendMessage', toThuHa({ text: 'không vào' })), 'không nhập được nội dung vào ô soạn tin');
      assert.deepEqual(await delivered(z), []);
    });
  });

  it('fillComposer puts the text into the open conversation without sending', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await z.page.click('#conversationList [anim-data-id="200000000002"] .conv-item');
      await z.page.waitForSelector('#richInput');
      assert.deepEqual(await z.okFast('fillComposer', { text: 'Dạ shop chào chị\nChị cần size nào ạ?' }), { ok: true });
      const state = await z.page.evaluate(() => ({
        lines: [...document.querySelector('#richInput').children].map((e) => e.textContent),
        focused: document.activeElement && document.activeElement.id,
      }));
      assert.deepEqual(state, { lines: ['Dạ shop chào chị', 'Chị cần size nào ạ?'], focused: 'richInput' });
      assert.deepEqual(await delivered(z), []);

      await z.page.evaluate(() => { document.querySelector('#richInput').innerHTML = '<div id="input_line_0"><br></div>'; document.querySelector('#richInput').dispatchEvent(new Event('input')); });
      assert.equal(await z.failFast('fillComposer', { text: '' }), 'không nhập được nội dung vào ô soạn tin');
      assert.equal(await z.failFast('fillComposer', {}), 'không nhập được nội dung vào ô soạn tin');

      await z.load();
      assert.equal(await z.fail('fillComposer', { text: 'x' }), 'không tìm thấy ô soạn tin (#richInput)');
    });
  });
});
