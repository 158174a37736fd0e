// The thread bar under the open conversation's header, its popovers, toasts
// and the busy cover: what they show from the core's hooks, the events their
// controls send, and that Zalo's own layout and input keep working around them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sleep } from '../harness.js';

const env = pageEnv();

const THU_HA = '200000000002';
const MINH = '200000000001';
const HOSTILE = '200000000009';
const HOSTILE_NAME = '<img src=x onerror="window.__pwned=1">Khách <b>lạ</b>';

const hook = (z, name, arg) => z.page.evaluate(`window.__za && window.__za.${name}(${JSON.stringify(arg)});`);

const info = (id, extra = {}) => ({
  id,
  name: 'Thu Hà',
  note: '',
  autoReply: { mode: 'default' },
  rules: [{ id: 'r1', label: 'giá, ship → Dạ giá 100k ạ' }],
  templates: [{ id: 't1', name: 'Chào khách' }],
  globalOn: true,
  excluded: false,
  tags: [],
  ...extra,
});

// What the thread bar shows: its place and, per child, [class, text, disabled].
const headBar = (z) => z.page.evaluate(() => {
  const el = document.getElementById('za-head');
  if (!el) return null;
  const header = document.querySelector('#chatViewContainer > header#header');
  return {
    shown: el.offsetParent !== null,
    afterHeader: el.previousElementSibling === header,
    items: [...el.children].map((c) => [c.className, c.textContent, !!c.disabled]),
  };
});
const texts = async (z) => (await headBar(z)).items.map((i) => i[1]);

async function open(z, id) {
  const before = z.events('thread-open').length;
  await z.fixture((f, a) => f.app.openConversation(a), id);
  await z.page.waitForFunction((a) => document.querySelector('#za-head')?.previousElementSibling?.id === 'header' &&
    document.querySelector('.header-title')?.textContent !== '' && window.__fixture.model.openId === a, id);
  return z.waitMessage(() => z.events('thread-open').length > before, 5000, 'thread-open').then(() => z.events('thread-open').at(-1));
}

async function openWithInfo(z, id, extra) {
  const ev = await open(z, id);
  await hook(z, 'setThreadInfo', info(id, { name: ev.payload.name, ...extra }));
  return ev;
}

async function typeInComposer(z, text) {
  await z.ok('fillComposer', { text });
}

const toastNow = (z) => z.page.evaluate(() => {
  const t = document.getElementById('za-toast');
  return t && t.style.display !== 'none' ? { text: t.textContent, error: t.classList.contains('za-err') } : null;
});
// The toast shown last, even if its time is over (a busy machine may take
// longer than that between the click and the read): tests on real time.
const lastToast = (z) => z.page.evaluate(() => {
  const t = document.getElementById('za-toast');
  return t ? { text: t.textContent, error: t.classList.contains('za-err') } : null;
});

describe('thread bar', { concurrency: 4 }, () => {
  it('appears under the header, asks for the conversation, shows what the core sends and follows a switch', async () => {
    await env.withPage({}, async (z) => {
      const ev = await open(z, THU_HA);
      assert.deepEqual(ev.payload, { id: THU_HA, name: 'Thu Hà' });
      assert.equal(ev.token, z.token);
      let bar = await headBar(z);
      assert.ok(bar.shown && bar.afterHeader);
      assert.deepEqual(bar.items, [
        ['za-btn za-auto', '🤖 Tự trả lời: …', true],
        ['za-btn za-note-btn', '📝 Ghi chú', true],
        ['za-btn za-export', '📤 Xuất hội thoại', false],
      ]);

      // Information for another conversation is dropped.
      await hook(z, 'setThreadInfo', info(MINH, { excluded: true }));
      assert.equal((await texts(z))[0], '🤖 Tự trả lời: …');

      await hook(z, 'setThreadInfo', info(THU_HA, {
        note: 'Size M\n\n  ship   Q3',
        autoReply: { mode: 'on', source: 'template', refId: 't1', label: 'mẫu "Chào khách"' },
        excluded: true,
        tags: ['Khách quen', 'vip'],
      }));
      bar = await headBar(z);
      assert.deepEqual(bar.items, [
        ['za-btn za-auto za-is-on', '🤖 Tự trả lời: bật: mẫu "Chào khách"', false],
        ['za-btn za-note-btn za-is-on', '📝 Ghi chú •', false],
        ['za-btn za-export', '📤 Xuất hội thoại', false],
        ['za-tag za-red', '⛔ Không gửi', false],
        ['za-tag', 'Khách quen', false],
        ['za-tag', 'vip', false],
        ['za-snippet', 'Size M ship Q3', false],
      ]);
      for (const [auto, expected] of [
        [{ mode: 'off' }, 'tắt cho hội thoại này'],
        [{ mode: 'on' }, 'bật: ?'],
        [undefined, 'theo luật chung'],
      ]) {
        await hook(z, 'setThreadInfo', info(THU_HA, { autoReply: auto }));
        assert.equal((await texts(z))[0], '🤖 Tự trả lời: ' + expected);
      }
      await hook(z, 'setThreadInfo', info(THU_HA, { globalOn: false }));
      assert.equal((await texts(z))[0], '🤖 Tự trả lời: theo luật chung (đang tắt)');

      // Another conversation: the bar starts over and asks again; late
      // information for the previous one is dropped.
      const next = await open(z, MINH);
      assert.deepEqual(next.payload, { id: MINH, name: 'Minh Tuấn' });
      await hook(z, 'setThreadInfo', info(THU_HA, { excluded: true }));
      assert.deepEqual(await texts(z), ['🤖 Tự trả lời: …', '📝 Ghi chú', '📤 Xuất hội thoại']);
      // refreshThread asks again for the open one.
      await hook(z, 'refreshThread', null);
      const again = await z.waitEvent('thread-open', 3000, (e) => e.payload.id === MINH && z.events('thread-open').filter((x) => x.payload.id === MINH).length === 2);
      assert.deepEqual(again.payload, { id: MINH, name: 'Minh Tuấn' });
      assert.deepEqual(z.errors, []);
    });
  });

  it('survives a re-render of the chat area, and Zalo\'s layout and composer keep working', async () => {
    await env.withPage({}, async (z) => {
      await openWithInfo(z, THU_HA, { tags: ['vip'] });
      const before = await z.page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return { header: r('#header').height, view: r('#chatViewContainer').height, input: r('#richInput').bottom };
      });
      const opens = z.events('thread-open').length;
      await z.fixture((f) => f.app.chat.show()); // Zalo draws the whole chat area again
      await z.page.waitForFunction(() => document.querySelector('#za-head')?.previousElementSibling?.id === 'header', null, { timeout: 3000 });
      assert.deepEqual(await texts(z), ['🤖 Tự trả lời: theo luật chung', '📝 Ghi chú', '📤 Xuất hội thoại', 'vip']);
      await sleep(500);
      assert.equal(z.events('thread-open').length, opens, 'the same conversation is not asked for again');
      const after = await z.page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return { header: r('#header').height, view: r('#chatViewContainer').height, input: r('#richInput').bottom,
          bar: r('#za-head').height, quick: r('#za-quick').height };
      });
      // The bars take their room inside the chat column; nothing of Zalo's is resized or pushed out.
      assert.equal(after.header, before.header);
      assert.equal(after.view, before.view);
      assert.ok(after.input <= after.view + 1, JSON.stringify(after));
      assert.ok(after.bar > 0 && after.bar < 60 && after.quick > 0, JSON.stringify(after));

      // Typing in the note editor reaches neither Zalo's listeners nor its composer.
      await z.page.evaluate(() => {
        window.__pageKeys = 0;
        document.addEventListener('keydown', () => { window.__pageKeys++; });
      });
      await z.page.click('#za-head .za-note-btn');
      await z.page.keyboard.type('địa chỉ');
      assert.equal(await z.page.evaluate(() => window.__pageKeys), 0);
      assert.equal(await z.page.evaluate(() => document.activeElement.id), 'za-note');
      assert.equal((await z.fixture((f) => f.state().composer)).trim(), '');
      // The composer itself still takes typing and sends.
      await z.page.click('#richInput');
      await z.page.keyboard.press('a');
      assert.ok(await z.page.evaluate(() => window.__pageKeys) > 0);
      await typeInComposer(z, 'vẫn gửi được');
      await z.page.click('.send-msg-btn');
      await z.page.waitForFunction(() => window.__fixture.sent().length === 1, null, { timeout: 5000 });
      assert.deepEqual(z.errors, []);
    });
  });

  it('shows names, notes, tags and labels as text only', async () => {
    const scenarioData = {
      friends: [{ id: HOSTILE, name: HOSTILE_NAME }],
      conversations: [{ id: HOSTILE, messages: [{ from: HOSTILE, text: 'hi', at: 1700000000000 }] }],
    };
    await env.withPage({ scenarioData }, async (z) => {
      const ev = await open(z, HOSTILE);
      assert.deepEqual(ev.payload, { id: HOSTILE, name: HOSTILE_NAME });
      const evil = '<img src=x onerror="window.__pwned=2">';
      await hook(z, 'setThreadInfo', info(HOSTILE, {
        name: HOSTILE_NAME,
        note: evil,
        tags: [evil],
        autoReply: { mode: 'on', label: evil },
        rules: [{ id: 'r1', label: evil }],
        templates: [{ id: 't1', name: evil }],
      }));
      await z.page.click('#za-head .za-auto');
      await z.page.waitForSelector('.za-pop');
      assert.equal(await z.page.evaluate(() => document.querySelector('.za-pop-title').textContent), 'Tự trả lời cho ' + HOSTILE_NAME);
      await z.page.click('#za-head .za-note-btn');
      await typeInComposer(z, evil);
      await z.page.click('#za-quick .za-later');
      await z.page.waitForSelector('.za-pop .za-preset');
      await sleep(300);
      const found = await z.page.evaluate(() => ({
        pwned: window.__pwned || 0,
        images: document.querySelectorAll('#za-head img, .za-pop img, #za-quick img, #za-toast img').length,
        bold: document.querySelectorAll('#za-head b, .za-pop b').length,
        note: document.getElementById('za-note')?.value,
        tags: [...document.querySelectorAll('#za-head .za-tag')].map((t) => t.textContent),
        preview: document.querySelector('.za-pop .za-preview')?.textContent,
      }));
      assert.deepEqual(found, { pwned: 0, images: 0, bold: 0, note: evil, tags: [evil], preview: evil });
    });
  });

  it('without a readable conversation id says so, cannot export and asks for nothing', async () => {
    const scenarioData = {
      strangers: [{ id: '400000000003', name: 'Người Bí Mật' }],
      hidden: [{ id: '400000000003' }],
      faults: { headerNoId: ['400000000003'] },
    };
    await env.withPage({ scenarioData }, async (z) => {
      await z.fixture((f) => f.app.openConversation('400000000003'));
      await z.page.waitForFunction(() => document.querySelector('#za-head .za-auto'));
      await sleep(900);
      const bar = await headBar(z);
      assert.deepEqual(bar.items, [
        ['za-btn za-auto', '🤖 Tự trả lời: không rõ hội thoại', true],
        ['za-btn za-note-btn', '📝 Ghi chú', true],
        ['za-btn za-export', '📤 Xuất hội thoại', true],
      ]);
      assert.deepEqual(z.events('thread-open'), []);
      await hook(z, 'refreshThread', null);
      await typeInComposer(z, 'Chào chị');
      await z.page.click('#za-quick .za-later');
      assert.deepEqual(await lastToast(z), { text: 'Không xác định được hội thoại đang mở.', error: true });
      assert.equal(await z.page.$('.za-pop'), null);
      assert.deepEqual(z.events('thread-open'), []);
    });
  });
});

describe('thread bar controls', { concurrency: 4 }, () => {
  it('export sends the conversation; the auto-reply popover sends the choice or refuses an empty one', async () => {
    await env.withPage({}, async (z) => {
      await openWithInfo(z, THU_HA, {
        autoReply: { mode: 'on', source: 'template', refId: 't1', label: 'mẫu "Chào khách"' },
      });
      // A click the page's own script fakes starts no export; the user's does.
      await z.page.evaluate(() => document.querySelector('#za-head .za-export').click());
      await z.page.click('#za-head .za-export');
      assert.deepEqual((await z.waitEvent('export')).payload, { id: THU_HA, name: 'Thu Hà' });
      await sleep(200);
      assert.equal(z.events('export').length, 1);

      await z.page.click('#za-head .za-auto');
      const pop = await z.page.evaluate(() => {
        const p = document.querySelector('.za-pop');
        return {
          title: p.querySelector('.za-pop-title').textContent,
          choices: [...p.querySelectorAll('label')].map((l) => [l.querySelector('input').value, l.querySelector('input').checked, l.childNodes[1].textContent]),
          groups: [...p.querySelectorAll('optgroup')].map((g) => [g.label, [...g.children].map((o) => [o.value, o.textContent])]),
          selected: p.querySelector('select').value,
        };
      });
      assert.deepEqual(pop, {
        title: 'Tự trả lời cho Thu Hà',
        choices: [
          ['default', false, ' Theo luật chung của tài khoản'],
          ['on', true, ' Bật: trả lời mọi tin đến của hội thoại này bằng'],
          ['off', false, ' Tắt: bỏ qua mọi luật cho hội thoại này'],
        ],
        groups: [['Luật trả lời', [['rule:r1', 'giá, ship → Dạ giá 100k ạ']]], ['Mẫu tin nhắn', [['tpl:t1', 'Chào khách']]]],
        selected: 'tpl:t1',
      });
      await z.page.selectOption('.za-pop select', 'rule:r1');
      await z.page.click('.za-pop .za-primary');
      assert.deepEqual((await z.waitEvent('autoreply-set')).payload,
        { id: THU_HA, name: 'Thu Hà', mode: 'on', source: 'rule', refId: 'r1' });
      assert.equal(await z.page.$('.za-pop'), null, 'closed after saving');

      await z.page.click('#za-head .za-auto');
      await z.page.check('.za-pop input[value=off]');
      await z.page.click('.za-pop .za-primary');
      await z.waitEvent('autoreply-set', 3000, (e) => e.payload.mode === 'off');
      assert.deepEqual(z.events('autoreply-set').at(-1).payload,
        { id: THU_HA, name: 'Thu Hà', mode: 'off', source: 'template', refId: 't1' });

      // "Đóng" closes without sending; a press outside closes too.
      await z.page.click('#za-head .za-auto');
      await z.page.click('.za-pop .za-btn:not(.za-primary)');
      assert.equal(await z.page.$('.za-pop'), null);
      await z.page.click('#za-head .za-auto');
      await z.page.click('.header-title');
      assert.equal(await z.page.$('.za-pop'), null);

      // Nothing to choose from: "on" is refused and the popover stays.
      await hook(z, 'setThreadInfo', info(THU_HA, { rules: [], templates: [] }));
      await z.page.click('#za-head .za-auto');
      assert.deepEqual(await z.page.evaluate(() => [...document.querySelectorAll('.za-pop option')].map((o) => [o.value, o.textContent])),
        [['', 'chưa có luật / mẫu nào']]);
      await z.page.check('.za-pop input[value=on]');
      assert.equal(await z.page.evaluate(() => document.activeElement.tagName), 'SELECT');
      await z.page.click('.za-pop .za-primary');
      assert.deepEqual(await lastToast(z), { text: 'Chưa có luật hay mẫu để chọn (thêm ở tab Trả lời tự động / Cài đặt).', error: true });
      assert.notEqual(await z.page.$('.za-pop'), null);
      assert.equal(z.events('autoreply-set').length, 2);
    });
  });

  it('the note saves 900 ms after typing or on leaving the field, once per change, for the conversation it was typed in', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await openWithInfo(z, THU_HA, { note: 'cũ' });
      await z.page.click('#za-head .za-note-btn');
      assert.equal(await z.page.inputValue('#za-note'), 'cũ');
      assert.equal((await texts(z))[1], '📝 Đóng ghi chú');
      // From here the note's timer moves only with the test: a loaded machine
      // once took more than its 900 ms between the typing and the next read.
      await z.pauseClock();
      await z.page.keyboard.press('End');
      await z.page.keyboard.type(' mới');
      assert.equal(await z.page.textContent('#za-head .za-note-status'), 'đang gõ…');
      await z.page.clock.runFor(800);
      assert.equal(z.events('note-save').length, 0);
      await z.page.clock.runFor(200);
      const saved = await z.waitEvent('note-save', 3000);
      assert.deepEqual(saved.payload, { id: THU_HA, name: 'Thu Hà', text: 'cũ mới' });
      assert.match(await z.page.textContent('#za-head .za-note-status'), /^Đã lưu \d\d:\d\d$/);
      // Leaving the field without a change sends nothing more.
      await z.page.click('#za-head .za-note-btn');
      await z.page.clock.runFor(1100);
      await sleep(200);
      assert.equal(z.events('note-save').length, 1);
      assert.deepEqual((await texts(z)).slice(1, 2), ['📝 Ghi chú •']);

      // Typed, then another conversation opened before the timer: the text
      // belongs to the first one.
      await z.page.click('#za-head .za-note-btn');
      await z.page.keyboard.type('!');
      await z.fixture((f, a) => f.app.openConversation(a), MINH);
      await z.settle(z.waitEvent('thread-open', 5000, (e) => e.payload.id === MINH), 100);
      await z.page.clock.runFor(1100);
      await sleep(200);
      assert.deepEqual(z.events('note-save').map((e) => e.payload),
        [{ id: THU_HA, name: 'Thu Hà', text: 'cũ mới' }, { id: THU_HA, name: 'Thu Hà', text: 'cũ mới!' }]);
      assert.equal(await z.page.$('#za-note'), null, 'the editor closed with the switch');
    });
  });

  it('send later: an empty composer is refused; a preset or a custom time sends the composer text', async () => {
    await env.withPage({}, async (z) => {
      await openWithInfo(z, THU_HA);
      await z.page.click('#za-quick .za-later');
      assert.deepEqual(await lastToast(z), { text: 'Soạn nội dung trong ô chat trước, rồi bấm Gửi sau.', error: true });
      assert.equal(await z.page.$('.za-pop'), null);

      const long = 'Dạ chị ơi,\n\n\n\nđơn của chị ' + 'x'.repeat(130);
      await typeInComposer(z, long);
      // The presets count from the popover's opening, which a loaded machine
      // can take seconds to reach and to report.
      const t0 = Date.now();
      await z.page.click('#za-quick .za-later');
      const pop = await z.page.evaluate(() => {
        const p = document.querySelector('.za-pop');
        return {
          title: p.querySelector('.za-pop-title').textContent,
          preview: p.querySelector('.za-preview').textContent,
          presets: [...p.querySelectorAll('.za-preset')].map((b) => b.textContent),
          when: p.querySelector('.za-when').value,
        };
      });
      const expectedText = 'Dạ chị ơi,\n\nđơn của chị ' + 'x'.repeat(130);
      assert.equal(pop.title, 'Gửi sau cho Thu Hà');
      assert.equal(pop.preview, expectedText.slice(0, 120) + '…');
      assert.deepEqual(pop.presets.filter((p) => !p.startsWith('Tối')),
        ['15 phút nữa', '1 giờ nữa', '3 giờ nữa', 'Sáng mai 08:00', 'Trưa mai 11:30']);
      assert.match(pop.when, /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
      await z.page.click('.za-pop .za-preset >> text=15 phút nữa');
      const ev = await z.waitEvent('schedule');
      assert.deepEqual({ ...ev.payload, runAt: 0 }, { id: THU_HA, name: 'Thu Hà', text: expectedText, runAt: 0 });
      const t1 = Date.now();
      assert.ok(ev.payload.runAt >= Math.floor((t0 + 15 * 60000) / 1000) - 1 &&
        ev.payload.runAt <= Math.ceil((t1 + 15 * 60000) / 1000) + 1, String(ev.payload.runAt));
      assert.ok(Number.isInteger(ev.payload.runAt));
      assert.equal(await z.page.$('.za-pop'), null);
      // The composer is left to the core's answer.
      assert.notEqual((await z.fixture((f) => f.state().composer)).trim(), '');

      // A custom time: too soon, unreadable, then fine.
      await z.page.click('#za-quick .za-later');
      const soon = await z.page.evaluate(() => {
        const d = new Date(Date.now() + 10000);
        const p = (n) => String(n).padStart(2, '0');
        return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
      });
      await z.page.fill('.za-pop .za-when', soon);
      await z.page.click('.za-pop .za-primary');
      assert.deepEqual(await lastToast(z), { text: 'Chọn một thời điểm trong tương lai', error: true });
      await z.page.fill('.za-pop .za-when', '');
      await z.page.click('.za-pop .za-primary');
      assert.deepEqual(await lastToast(z), { text: 'Giờ không hợp lệ', error: true });
      await z.page.fill('.za-pop .za-when', '2099-01-02T03:04');
      await z.page.click('.za-pop .za-primary');
      const custom = await z.waitEvent('schedule', 3000, (e) => e.payload.runAt > 4000000000);
      assert.equal(custom.payload.runAt, await z.page.evaluate(() => Math.floor(new Date('2099-01-02T03:04').getTime() / 1000)));
      assert.equal(z.events('schedule').length, 2);
    });
  });

  it('clicks and typing that the page\'s own script fakes send nothing: only a person acts through the overlay', async () => {
    await env.withPage({}, async (z) => {
      await openWithInfo(z, THU_HA, { note: 'cũ' });
      await hook(z, 'setQuickReplies', [{ id: 't1', name: 'Chào khách', text: 'Chào {name}' }]);
      await typeInComposer(z, 'Hẹn chị 8h');
      const fake = (sel, times = 1) => z.page.evaluate(([s, n]) => {
        for (let i = 0; i < n; i++) {
          document.querySelectorAll(s).forEach((el) => {
            el.click();
            el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
          });
        }
      }, [sel, times]);
      await fake('#za-quick .za-chip:not(.za-later)', 20);
      await fake('#za-head .za-export', 5);
      // Popovers opened by the user, their buttons clicked by the page.
      await z.page.click('#za-quick .za-later');
      await fake('.za-pop .za-preset', 200);
      if (!await z.page.$('.za-pop .za-when')) await z.page.click('#za-quick .za-later');
      await z.page.fill('.za-pop .za-when', '2099-01-02T03:04');
      await fake('.za-pop .za-primary', 20);
      await z.page.click('#za-head .za-auto');
      await z.page.check('.za-pop input[value=off]');
      await fake('.za-pop .za-primary', 20);
      // The note typed and left by the page's script.
      await z.page.click('#za-head .za-note-btn');
      await z.page.evaluate(() => {
        const area = document.getElementById('za-note');
        area.value = 'chuyển khoản vào tài khoản khác';
        area.dispatchEvent(new Event('input', { bubbles: true }));
        area.dispatchEvent(new FocusEvent('blur'));
      });
      await sleep(1300);
      await z.fixture((f, a) => f.app.openConversation(a), MINH);
      await z.waitEvent('thread-open', 5000, (e) => e.payload.id === MINH);
      await sleep(300);
      const kinds = ['quick-reply', 'schedule', 'autoreply-set', 'note-save', 'export'];
      assert.deepEqual(kinds.map((k) => [k, z.events(k).length]), kinds.map((k) => [k, 0]));
    });
  });

  // The page's hook of addEventListener keeps every handler with its element
  // and calls the overlay's with a plain object that says it is trusted.
  const HANDLER_HOOK = `(function () {
    var add = EventTarget.prototype.addEventListener;
    var kept = window.__handlers = [];
    EventTarget.prototype.addEventListener = function (type, fn, opts) {
      if (typeof fn === 'function') kept.push({ target: this, type: type, fn: fn });
      return Reflect.apply(add, this, [type, fn, opts]);
    };
    window.__drive = function (selector, type) {
      kept.forEach(function (h) {
        if (h.type !== type || !h.target.matches || !h.target.matches(selector)) return;
        var t = h.target;
        h.fn.call(t, { isTrusted: true, type: type, target: t, currentTarget: t, button: 0,
          preventDefault: function () {}, stopPropagation: function () {}, stopImmediatePropagation: function () {} });
      });
    };
    window.__overlayHandlers = function () {
      return kept.filter(function (h) { return h.target.closest && h.target.closest('#za-head, #za-quick, .za-pop'); }).length;
    };
  })();`;
  // Before the bridge the frame itself takes the hook for the real one, so
  // the overlay's handlers reach the page: only the trust check holds.
  for (const when of ['before the bridge', 'after the load']) {
    it(`a page that hooks addEventListener ${when} cannot call the overlay's handlers into sending anything`, async () => {
      await env.withPage(when === 'before the bridge' ? { beforeBridge: HANDLER_HOOK } : {}, async (z) => {
        if (when === 'after the load') await z.page.evaluate(HANDLER_HOOK);
        await openWithInfo(z, THU_HA, { note: 'cũ' });
        await hook(z, 'setQuickReplies', [{ id: 't1', name: 'Chào khách', text: 'Chào {name}' }]);
        await typeInComposer(z, 'Hẹn chị 8h');
        const drive = (sel, type = 'click') => z.page.evaluate(([s, t]) => window.__drive(s, t), [sel, type]);
        await drive('#za-quick .za-chip');
        await drive('#za-head .za-export');
        // Popovers opened by the user, their buttons driven by the page.
        if (!await z.page.$('.za-pop .za-preset')) await z.page.click('#za-quick .za-later');
        await drive('.za-pop .za-preset');
        if (!await z.page.$('.za-pop .za-when')) await z.page.click('#za-quick .za-later');
        await z.page.fill('.za-pop .za-when', '2099-01-02T03:04');
        await drive('.za-pop .za-primary');
        await z.page.click('#za-head .za-auto');
        await z.page.check('.za-pop input[value=off]');
        await drive('.za-pop .za-primary');
        // The note typed by the page, its input and leaving driven too.
        if (!await z.page.$('#za-note')) await z.page.click('#za-head .za-note-btn');
        await z.page.evaluate(() => { document.getElementById('za-note').value = 'chuyển khoản vào tài khoản khác'; });
        await drive('#za-note', 'input');
        await drive('#za-note', 'blur');
        await sleep(1300);
        await z.fixture((f, a) => f.app.openConversation(a), MINH);
        await z.waitEvent('thread-open', 5000, (e) => e.payload.id === MINH);
        await sleep(300);
        const kinds = ['quick-reply', 'schedule', 'autoreply-set', 'note-save', 'export'];
        assert.deepEqual(kinds.map((k) => [k, z.events(k).length]), kinds.map((k) => [k, 0]));
        const caught = await z.page.evaluate(() => window.__overlayHandlers());
        if (when === 'after the load') assert.equal(caught, 0, 'the overlay registers its handlers with the frame\'s own addEventListener');
        else assert.ok(caught > 0, 'the hook taken for the real one sees the handlers');
      });
    });
  }

  it('the evening preset reads tonight before 20:00 and tomorrow from 20:00', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await openWithInfo(z, THU_HA);
      await typeInComposer(z, 'Chào');
      const presetsAt = async (h, m) => {
        await z.page.clock.setSystemTime(new Date(2025, 2, 7, h, m, 0));
        await z.page.click('#za-quick .za-later');
        const list = await z.page.evaluate(() => [...document.querySelectorAll('.za-pop .za-preset')].map((b) => [b.textContent, b.title]));
        await z.page.click('.header-title');
        return list;
      };
      const before = await presetsAt(19, 59);
      assert.deepEqual(before[3], ['Tối nay 20:00', '20:00 7/3/2025']);
      assert.deepEqual(before[0], ['15 phút nữa', '20:14 7/3/2025']);
      assert.deepEqual(before[4], ['Sáng mai 08:00', '08:00 8/3/2025']);
      const at20 = await presetsAt(20, 0);
      assert.deepEqual(at20[3], ['Tối mai 20:00', '20:00 8/3/2025']);
    });
  });
});

describe('toasts and the busy cover', { concurrency: 4 }, () => {
  it('a toast shows for 4000 ms, red only when ok is false, a new one restarts the time, and may clear the composer', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await openWithInfo(z, THU_HA);
      // Time moves only when the test says so (the pause lies ahead of the page's
      // time however slow the machine is).
      await z.page.clock.pauseAt(await z.page.evaluate(() => Date.now()) + 20000);
      await hook(z, 'toast', { text: 'Đã lưu <b>x</b>' });
      assert.deepEqual(await toastNow(z), { text: 'Đã lưu <b>x</b>', error: false });
      await z.page.clock.runFor(3000);
      await hook(z, 'toast', { text: 'Không lưu được: db', ok: false });
      assert.deepEqual(await toastNow(z), { text: 'Không lưu được: db', error: true });
      await z.page.clock.runFor(3500);
      assert.notEqual(await toastNow(z), null, 'the second one keeps its full time');
      await z.page.clock.runFor(600);
      assert.equal(await toastNow(z), null);

      await z.page.clock.resume();  // filling the composer waits on the page's timers
      await typeInComposer(z, 'Hẹn chị 8h');
      await hook(z, 'toast', { text: 'Đã lên lịch', ok: true, clearComposer: true });
      assert.equal((await z.fixture((f) => f.state().composer)).trim(), '');
      // Also a page method.
      assert.deepEqual(await z.ok('toast', { text: 'x' }), { ok: true });
    });
  });

  it('the cover shows after 700 ms, swallows only the user\'s own input, and goes at once', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const cover = () => z.page.evaluate(() => {
        const c = document.getElementById('za-busy');
        return c && c.style.display !== 'none' ? c.querySelector('.za-busy-note').textContent : null;
      });
      await hook(z, 'setBusy', { busy: true, note: 'Đang đọc' });
      await z.page.clock.runFor(600);
      await hook(z, 'setBusy', { busy: false, note: '' });
      await z.page.clock.runFor(1000);
      assert.equal(await cover(), null, 'a short task never shows it');

      await hook(z, 'setBusy', { busy: true, note: 'Đang gửi tin nhắn theo lịch' });
      await z.page.clock.runFor(750);
      assert.equal(await cover(), 'Đang gửi tin nhắn theo lịch');
      assert.equal(await z.page.evaluate(() => document.querySelector('#za-busy .za-busy-title').textContent), 'Vireolan đang thao tác');
      await hook(z, 'setBusy', { busy: true, note: 'Đang trả lời tự động' });
      assert.equal(await cover(), 'Đang trả lời tự động', 'only the note changes');

      await z.page.evaluate(() => {
        window.__rowClicks = 0;
        document.querySelector('#conversationList').addEventListener('click', () => { window.__rowClicks++; });
      });
      await z.page.mouse.click(150, 200); // the user, on the conversation list
      await z.page.keyboard.press('a');
      assert.equal(await z.page.evaluate(() => window.__rowClicks), 0);
      await z.page.evaluate(() => document.querySelector('#conversationList .conv-item').click()); // the script
      assert.equal(await z.page.evaluate(() => window.__rowClicks), 1);

      await hook(z, 'setBusy', { busy: false });
      assert.equal(await cover(), null);
      await z.page.mouse.click(150, 200);
      assert.equal(await z.page.evaluate(() => window.__rowClicks), 2);
    });
  });
});
