// Facebook bridge: the busy overlay and its input blocker, the toast,
// navigation and the generic page actions. Real input comes from Playwright's
// mouse and keyboard, which Chromium delivers as trusted events.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv({ site: 'facebook' });
const GROUP = '/groups/1234567890/';

function styles(z, sel, props) {
  return z.page.evaluate(([s, ps]) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const cs = getComputedStyle(el);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
  }, [sel, props]);
}

const busyShown = (z) => z.page.evaluate(() => {
  const el = document.getElementById('za-busy');
  return !!el && getComputedStyle(el).display !== 'none';
});

describe('toast and busy overlay', { concurrency: 4 }, () => {
  it('the toast: its look, its colours, its text as text, hidden after ms', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await z.waitEvent('ready');
      // Shown for long enough that a slow machine still reads its look.
      assert.equal(await z.ok('toast', { text: '<b>Đã lưu</b>', ms: 60000 }), true);
      assert.deepEqual(await styles(z, '#za-toast', ['position', 'bottom', 'z-index', 'background-color', 'color', 'border-radius',
        'font-size', 'padding-top', 'padding-left', 'max-width', 'display']), {
        position: 'fixed', bottom: '24px', 'z-index': '2147483647', 'background-color': 'rgb(31, 122, 77)', color: 'rgb(255, 255, 255)',
        'border-radius': '8px', 'font-size': '13px', 'padding-top': '10px', 'padding-left': '16px', 'max-width': '1024px', display: 'block',
      });
      assert.equal(await z.page.evaluate(() => document.getElementById('za-toast').textContent), '<b>Đã lưu</b>');
      // From here time moves only when the test says so (the pause lies ahead of the page's time
      // however slow the machine is).
      await z.page.clock.pauseAt(await z.page.evaluate(() => Date.now()) + 20000);
      await z.page.evaluate('window.__za && window.__za.toast({"text":"a","ms":600});');
      // The hook the core calls, with ok false: the same element, red.
      await z.page.evaluate('window.__za && window.__za.toast({"text":"Lỗi","ok":false,"ms":4000});');
      assert.equal((await styles(z, '#za-toast', ['background-color']))['background-color'], 'rgb(180, 35, 24)');
      await z.page.clock.runFor(900); // the first toast's timer was cancelled by the second
      assert.equal((await styles(z, '#za-toast', ['display'])).display, 'block');
      assert.equal(await z.page.evaluate(() => document.querySelectorAll('#za-toast').length), 1);
      await z.page.clock.runFor(3200);
      assert.equal((await styles(z, '#za-toast', ['display'])).display, 'none');
    });
  });

  it('the overlay shows only after 700 ms of busy, changes its note at once, and hides', async () => {
    await env.withPage({ clock: true }, async (z) => {
      await z.waitEvent('ready');
      await z.page.clock.pauseAt(await z.page.evaluate(() => Date.now()) + 20000);
      const hook = (arg) => z.page.evaluate(`window.__za && window.__za.setBusy(${JSON.stringify(arg)});`);
      // A short hold shows nothing.
      await hook({ busy: true, note: 'Kiểm tra' });
      await z.page.clock.runFor(500);
      await hook({ busy: false, note: '' });
      await z.page.clock.runFor(1000);
      assert.equal(await busyShown(z), false);
      // A second busy within the 700 ms restarts the wait.
      await hook({ busy: true, note: 'Đăng bài' });
      await z.page.clock.runFor(600);
      await hook({ busy: true, note: 'Đăng bài vào nhóm' });
      await z.page.clock.runFor(600);
      assert.equal(await busyShown(z), false);
      await z.page.clock.runFor(150);
      assert.equal(await busyShown(z), true);
      assert.deepEqual(await styles(z, '#za-busy', ['position', 'z-index', 'background-color', 'cursor', 'font-size', 'color', 'top', 'left']), {
        position: 'fixed', 'z-index': '2147483600', 'background-color': 'rgba(255, 255, 255, 0.55)', cursor: 'progress',
        'font-size': '14px', color: 'rgb(28, 36, 48)', top: '0px', left: '0px',
      });
      assert.deepEqual(await styles(z, '#za-busy .za-spin', ['width', 'border-top-color', 'border-right-color', 'animation-duration']), {
        width: '34px', 'border-top-color': 'rgb(24, 119, 242)', 'border-right-color': 'rgb(214, 228, 255)', 'animation-duration': '0.9s',
      });
      const texts = () => z.page.evaluate(() => [...document.querySelectorAll('#za-busy .za-card > div')].map((d) => d.textContent));
      assert.deepEqual(await texts(), ['', 'Vireolan đang thao tác', 'Đăng bài vào nhóm', 'Đừng bấm vào Facebook cho tới khi xong, tool sẽ tự trả lại.']);
      await hook({ busy: true, note: '<i>Rời nhóm</i>' });
      assert.equal((await texts())[2], '<i>Rời nhóm</i>');
      await hook({ busy: false });
      assert.equal(await busyShown(z), false);
    });
  });

  it('swallows real clicks and keys under the overlay while the script\'s own click passes', async () => {
    await env.withPage({ clock: true, path: GROUP }, async (z) => {
      await z.waitEvent('ready');
      await z.page.evaluate(() => {
        window.__keys = [];
        document.addEventListener('keydown', (e) => window.__keys.push(e.key));
      });
      await z.page.clock.pauseAt(await z.page.evaluate(() => Date.now()) + 20000);
      // Where the trigger is now: the script's own click scrolls it into view.
      const realClick = async () => {
        const box = await z.page.locator('.fx-trigger').boundingBox();
        await z.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      };
      const triggers = async () => (await z.log()).filter((l) => l === 'composer-trigger').length;
      // Until the overlay shows, the user's input passes.
      await z.page.evaluate('window.__za.setBusy({"busy":true,"note":"Đăng bài"});');
      await z.page.clock.runFor(600);
      await realClick();
      await z.page.keyboard.press('a');
      assert.equal(await triggers(), 1);
      await z.page.evaluate(() => document.querySelector('.fx-composer-dialog')?.remove());
      await z.page.clock.runFor(200);
      assert.equal(await busyShown(z), true);
      await realClick();
      await z.page.mouse.wheel(0, 300);
      await z.page.keyboard.press('b');
      await z.page.keyboard.press('Escape');
      assert.equal(await triggers(), 1);
      assert.ok(!(await z.log()).includes('escape'));
      assert.deepEqual(await z.page.evaluate(() => window.__keys), ['a']);
      // The script's synthetic click still reaches the page.
      await z.okFast('click', { selector: '.fx-trigger' });
      assert.equal(await triggers(), 2);
      await z.page.evaluate(() => document.querySelector('.fx-composer-dialog')?.remove());
      await z.page.evaluate('window.__za.setBusy({"busy":false,"note":""});');
      await realClick();
      await z.page.keyboard.press('c');
      assert.equal(await triggers(), 3);
      assert.deepEqual(await z.page.evaluate(() => window.__keys), ['a', 'c']);
    });
  });
});

describe('page actions', { concurrency: 4 }, () => {
  it('click dispatches pointer and mouse events in order at the element\'s centre', async () => {
    await env.withPage({ path: GROUP }, async (z) => {
      await z.page.evaluate(() => {
        window.__events = [];
        const el = document.querySelector('.fx-trigger');
        for (const t of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
          el.addEventListener(t, (e) => {
            const r = el.getBoundingClientRect();
            window.__events.push([e.type, e.pointerType || null, e.button, e.bubbles, e.cancelable, e.isTrusted,
              Math.abs(e.clientX - r.left - r.width / 2) <= 1, Math.abs(e.clientY - r.top - r.height / 2) <= 1]);
          });
        }
      });
      const got = await z.ok('click', { selector: '.fx-trigger' });
      assert.deepEqual(got, { tag: 'DIV', label: null, text: 'Bạn viết gì đi...' });
      assert.deepEqual(await z.page.evaluate(() => window.__events), [
        ['pointerdown', 'touch', 0, true, true, false, true, true],
        ['mousedown', null, 0, true, true, false, true, true],
        ['pointerup', 'touch', 0, true, true, false, true, true],
        ['mouseup', null, 0, true, true, false, true, true],
        ['click', null, 0, true, true, false, true, true],
      ]);
      assert.equal(await z.fail('click', {}), 'cần selector, label hoặc text');
      assert.equal(await z.fail('click', { label: 'Không có', index: 0 }), 'không thấy phần tử (Không có, có 0)');
      assert.equal(await z.fail('click', { selector: '[role=feed]', index: 3 }), 'không thấy phần tử ([role=feed], có 1)');
    });
  });

  it('type fills inputs through the value setter and editable areas through editing', async () => {
    await env.withPage({ path: GROUP }, async (z) => {
      await z.page.evaluate(() => {
        const i = document.createElement('input');
        i.id = 't-in';
        i.value = 'Xin ';
        window.__inputs = [];
        i.addEventListener('input', (e) => window.__inputs.push([e.inputType, e.data]));
        i.addEventListener('change', () => window.__inputs.push(['change']));
        const d = document.createElement('div');
        d.id = 't-ed';
        d.contentEditable = 'true';
        document.querySelector('[role=main]').append(i, d);
      });
      assert.deepEqual(await z.ok('type', { selector: '#t-in', text: 'chào' }), { tag: 'INPUT', value: 'Xin chào' });
      assert.deepEqual(await z.page.evaluate(() => window.__inputs), [['insertText', 'chào'], ['change']]);
      assert.deepEqual(await z.ok('type', { selector: '#t-ed', text: 'Bánh 🎂' }), { tag: 'DIV', value: 'Bánh 🎂' });
      const eds = await z.ok('editables');
      assert.deepEqual(eds.find((e) => e.tag === 'INPUT' && e.visible), {
        tag: 'INPUT', type: null, role: null, label: null, placeholder: null, name: null, visible: true, mcomponent: null,
      });
      assert.ok(eds.some((e) => e.tag === 'DIV'));
    });
  });

  it('html, pageInfo and find failures', async () => {
    await env.withPage({ path: GROUP }, async (z) => {
      assert.match(await z.ok('html', { selector: 'h1' }), /^<h1><a href="[^"]+">Hội làm bánh Hà Nội<\/a><\/h1>$/);
      assert.equal((await z.ok('html', { max: 15 })).length, 15);
      assert.equal(await z.fail('html', { selector: '#none' }), 'không thấy #none');
      const info = await z.ok('pageInfo', { ariaLimit: 3 });
      assert.equal(info.variant, 'comet');
      assert.equal(info.fbName, 'Lan Anh');
      assert.equal(info.ariaLabels.length, 3);
      assert.ok(info.htmlLength > 1000);
      assert.ok(info.roleButtons > 2);
      assert.ok(info.links.every((l) => l.text && typeof l.href === 'string'));
    });
  });

  it('navigate answers first, joins relative addresses to the origin, and refuses other sites', async () => {
    await env.withPage({}, async (z) => {
      const refused = [
        'javascript:alert(1)', 'file:///etc/passwd', 'https://evil.example/groups/1/', 'http://www.facebook.com/groups/1/',
        'https://www.facebook.com.evil.example/', 'data:text/html,hi', '//evil.example/x',
      ];
      for (const url of refused) assert.equal(await z.fail('navigate', { url }), 'không mở địa chỉ ngoài Facebook: ' + url, url);
      assert.equal(await z.fail('navigate', { url: '' }), 'url trống');
      assert.equal(await z.fail('navigate', {}), 'url trống');
      const before = z.events('ready').length;
      assert.equal(await z.ok('navigate', { url: 'groups/joins/' }), true);
      await z.waitMessage(() => z.events('ready').length > before, 15000, 'ready after navigate');
      assert.equal(z.page.url(), `${env.server.origin}/groups/joins/`);
      // The page's own address: the answer still comes, before the reload.
      const again = z.events('ready').length;
      assert.equal(await z.ok('navigate', { url: z.page.url() }), true);
      await z.waitMessage(() => z.events('ready').length > again, 15000, 'ready after reload');
    });
  });
});
