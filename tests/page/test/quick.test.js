// The quick-reply bar: the send-later chip and the chips that setQuickReplies
// draws above Zalo's toolbar, their click event, and the bar's return after
// Zalo re-renders.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sleep } from '../harness.js';

const env = pageEnv();

const push = (z, items) => z.page.evaluate(`window.__za && window.__za.setQuickReplies(${JSON.stringify(items)});`);

// What the bar shows: [tag, class, text, title] per child, and where it stands.
const LATER = ['button', 'za-chip za-later', '⏰ Gửi sau…', 'Lên lịch gửi nội dung đang soạn cho hội thoại này'];

const bar = (z) => z.page.evaluate(() => {
  const el = document.getElementById('za-quick');
  if (!el) return null;
  return {
    shown: el.style.display !== 'none' && el.offsetParent !== null,
    aboveToolbar: el.nextElementSibling === document.querySelector('.chat-box-bar'),
    items: [...el.children].map((c) => [c.tagName.toLowerCase(), c.className, c.textContent, c.title]),
    style: !!document.getElementById('za-style'),
  };
});

async function openThuHa(z) {
  await z.fixture((f) => f.app.openConversation('200000000002'));
  await z.page.waitForSelector('#richInput');
}

describe('quick-reply bar', { concurrency: 4 }, () => {
  it('draws one chip per template in order, names as text and the text cut to 300 as the title', async () => {
    await env.withPage({}, async (z) => {
      await openThuHa(z);
      const long = 'x'.repeat(350);
      await push(z, [
        { id: 't1', name: 'Chào khách', text: 'Chào {name}' },
        { id: 't2', name: '<b>Giá</b>', text: long },
      ]);
      assert.deepEqual(await bar(z), {
        shown: true,
        aboveToolbar: true,
        items: [
          ['span', 'za-label', 'Vireolan:', ''],
          LATER,
          ['button', 'za-chip', 'Chào khách', 'Chào {name}'],
          ['button', 'za-chip', '<b>Giá</b>', 'x'.repeat(300)],
        ],
        style: true,
      });
      // A new list replaces the old one.
      await push(z, [{ id: 't3', name: 'Cảm ơn', text: 'Cảm ơn' }]);
      assert.deepEqual((await bar(z)).items.slice(2), [['button', 'za-chip', 'Cảm ơn', 'Cảm ơn']]);
      assert.deepEqual(z.errors, []);
    });
  });

  it('without templates, or with anything but a list, shows the one inactive chip', async () => {
    await env.withPage({}, async (z) => {
      await openThuHa(z);
      // The bar is drawn by the page's observer, after the conversation opened.
      await z.page.waitForSelector('#za-quick');
      const empty = [['span', 'za-label', 'Vireolan:', ''], LATER, ['span', 'za-chip za-off', 'chưa có mẫu tin (thêm ở tab Cài đặt → Mẫu tin nhắn)', '']];
      assert.deepEqual((await bar(z)).items, empty, 'before the first push');
      await push(z, [{ id: 't1', name: 'A', text: 'a' }]);
      for (const v of [[], null, { id: 't1' }, 'x']) {
        await push(z, v);
        assert.deepEqual((await bar(z)).items, empty, JSON.stringify(v));
      }
    });
  });

  it('a click reports quick-reply with the template and the open conversation, and reaches nothing of the page', async () => {
    await env.withPage({}, async (z) => {
      await openThuHa(z);
      await push(z, [{ id: 't1', name: 'Chào', text: 'Chào {name}' }, { id: 't2', name: 'Giá', text: '250k' }]);
      await z.page.evaluate(() => {
        window.__pageClicks = 0;
        document.addEventListener('click', () => { window.__pageClicks++; });
      });
      await z.page.click('#za-quick .za-chip >> text=Giá');
      const ev = await z.waitEvent('quick-reply');
      assert.deepEqual(ev.payload, { id: 't2', thread: 'Thu Hà' });
      assert.equal(ev.token, z.token);
      assert.equal(await z.page.evaluate(() => window.__pageClicks), 0);
      // Nothing is typed by the page itself: the core fills the composer.
      assert.equal((await z.fixture((f) => f.state().composer)).trim(), '');
    });
  });

  it('hides without a composer and comes back above the toolbar after Zalo redraws the footer', async () => {
    await env.withPage({}, async (z) => {
      await push(z, [{ id: 't1', name: 'Chào', text: 'Chào' }]);
      await sleep(500);
      const before = await bar(z);
      assert.ok(before === null || !before.shown, 'no conversation open: no bar');

      await openThuHa(z);
      await z.page.waitForSelector('#za-quick .za-chip');
      await z.fixture((f) => f.app.openConversation('200000000001')); // a fresh footer without the bar
      await z.page.waitForFunction(() => {
        const el = document.getElementById('za-quick');
        return el && el.nextElementSibling === document.querySelector('.chat-box-bar') && el.offsetParent !== null;
      }, null, { timeout: 3000 });
      assert.deepEqual((await bar(z)).items.map((i) => i[2]), ['Vireolan:', '⏰ Gửi sau…', 'Chào']);
    });
  });
});
