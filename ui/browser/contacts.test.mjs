// The contacts screen and the export panel of the built bundle in headless
// Chromium with a stand-in shell, under the app's content policy. Screenshots
// go to test-output/screens/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { APP_CSP } from './csp.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
// `make test` hands over the bundle its builds embed; alone, the test builds its own.
const dist = path.resolve(process.env.VIREOLAN_UI_DIST || path.resolve(here, '../test-output/dist'));
const shots = path.resolve(here, '../test-output/screens');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
// A tiny picture served beside the bundle, for the avatar that loads.
const AVATAR = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let server, base, browser;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'build the bundle first (npm run test:browser)');
  fs.mkdirSync(shots, { recursive: true });
  server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel === '/avatar.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' }).end(AVATAR);
      return;
    }
    const file = path.join(dist, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': APP_CSP });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--font-render-hinting=none'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

function fakeInternals(answers) {
  window.__calls = [];
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective));
  const listeners = new Map();
  window.__VIREOLAN_INTERNALS__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      if (Object.prototype.hasOwnProperty.call(answers, cmd)) return Promise.resolve(answers[cmd]);
      return Promise.reject('Chưa hỗ trợ: ' + cmd);
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    emit(name, payload) {
      for (const fn of listeners.get(name) ?? []) fn({ event: name, payload });
    },
  };
}

const now = Math.floor(Date.now() / 1000);
const contact = (o) => ({
  accountId: 'z1', kind: 'friend', avatar: null, source: 'zalo', hidden: false, raw: null, pinned: false,
  unread: 0, lastMsgAt: null, excluded: false, tags: [], ...o,
});

async function openContacts(extra = {}) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const contacts = [
    contact({ id: '200000000001', name: 'Nguyễn Văn An', avatar: `${base}/avatar.png`, unread: 3, pinned: true, lastMsgAt: now - 120, tags: ['khách sỉ'] }),
    contact({ id: '200000000002', name: 'Trần Thị Ánh', avatar: 'javascript:alert(1)', unread: 120, lastMsgAt: now - 7200, excluded: true }),
    contact({ id: 'g300000000010', kind: 'group', name: 'Chợ Đêm Sài Gòn', lastMsgAt: now - 86400 * 2, tags: ['khách sỉ', 'VIP'] }),
    contact({ id: 'h:200000000003', name: 'Khách ẩn', hidden: true, lastMsgAt: now - 86400 * 30 }),
    contact({ id: '200000000005', name: 'Lê Hoàng', avatar: `${base}/missing.png` }),
  ];
  const imported = [
    { ...contact({ id: '450000000001', kind: 'member', name: 'Phạm Minh', source: 'csv' }), viaGroupId: 'g9', viaGroupName: 'Hội Chợ' },
    { ...contact({ id: 'p:0901234567', kind: 'phone', name: 'Chị Hoa', source: 'csv' }), phone: '0901234567' },
  ];
  await page.addInitScript(fakeInternals, {
    app_version: '0.7.3',
    list_accounts: [{ id: 'z1', name: 'Shop A', kind: 'zalo', zaloName: 'Nguyễn Văn An', status: 'logged_in', createdAt: 1700000000, lastSeen: null, avatar: null }],
    zalo_status: { windowOpen: true, loggedIn: true, host: 'chat.zalo.me' },
    set_zalo_viewport: null,
    list_contacts: contacts,
    refresh_threads: contacts,
    account_overview: { syncedAt: 1765870000 },
    ...extra,
  });
  await page.addInitScript((list) => localStorage.setItem('vireolan:imported_members:z1', JSON.stringify(list)), imported);
  await page.goto(`${base}/index.html`);
  await page.getByRole('tab', { name: 'Danh bạ' }).click();
  await page.locator('.contact-row').first().waitFor();
  return { page, errors };
}

describe('the contacts screen in a browser', () => {
  it('shows a list with every badge', async () => {
    const { page, errors } = await openContacts();
    await page.locator('.contact-row[data-id="200000000001"]').click();
    await page.locator('.contact-row[data-id="g300000000010"]').click();
    // Broken and unsafe avatars show the grey placeholder; the good one loads.
    await page.waitForFunction(() => document.querySelectorAll('.contact-row img:not(.hidden)').length === 1);
    const imgs = await page.locator('.contact-row img:not(.hidden)').evaluateAll((els) => els.map((e) => [e.getAttribute('src'), e.referrerPolicy]));
    assert.equal(imgs.length, 1);
    assert.match(imgs[0][0], /avatar\.png$/);
    assert.equal(imgs[0][1], 'no-referrer');
    const text = await page.locator('.contact-list').innerText();
    for (const s of ['99+', '📌', 'nhóm', '📱 0901234567', 'qua nhóm Hội Chợ', '🏷 khách sỉ', '🏷 VIP', '⛔ loại trừ', '🔒'])
      assert.ok(text.includes(s), s);
    await page.screenshot({ path: path.join(shots, 'contacts-badges.png') });
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors.filter((e) => !e.includes('missing.png') && !e.includes('404')), []);
    await page.close();
  });

  it('shows an export panel with a finished result', async () => {
    const { page, errors } = await openContacts({
      export_conversation: {
        dir: '/home/u/Xuất/Nguyễn Văn An_2025-06-01_1200',
        html: '/home/u/Xuất/Nguyễn Văn An_2025-06-01_1200/conversation.html',
        messages: 214, images: 37, failedImages: 2, firstTs: 1741390200000, lastTs: 1748770200000,
      },
      reveal_path: null,
    });
    await page.evaluate(() => localStorage.setItem('vireolan:export_dir', '/home/u/Xuất'));
    await page.locator('.contact-row[data-id="200000000001"]').click();
    await page.getByRole('button', { name: 'Đã chọn (1)' }).click();
    await page.getByRole('button', { name: '📤 Xuất hội thoại…' }).click();
    await page.getByRole('button', { name: 'Xuất hội thoại', exact: true }).click();
    await page.getByRole('button', { name: 'Mở conversation.html' }).waitFor();
    await page.getByRole('button', { name: 'Mở thư mục' }).click();
    const reveal = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'reveal_path').map((c) => c.args));
    assert.deepEqual(reveal, [{ path: '/home/u/Xuất/Nguyễn Văn An_2025-06-01_1200/conversation.html' }]);
    await page.screenshot({ path: path.join(shots, 'export-result.png') });
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    await page.close();
  });

  it('shows the Zalo account pane', async () => {
    const { page, errors } = await openContacts({
      account_overview: {
        sentToday: 37, pending: 12, running: 1, doneTotal: 1843, failed7d: 2, lastSentAt: now - 300, nextRunAt: now + 90,
        batchesActive: 2, friends: 306, groups: 43, unread: 5, pinned: 2, syncedAt: now - 3600, quietNow: false,
        paused: false, dailyCap: 80,
      },
      scheduler_info: { accountId: 'z1', paused: false, quietNow: false, dailyCap: 80, sentToday: 37, capped: false, pending: 12, nextRunAt: now + 90 },
      list_templates: [],
      account_settings: { schedulerPaused: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 80, hiddenPin: '2468', autoReplyEnabled: false },
    });
    await page.getByRole('tab', { name: 'Cài đặt' }).click();
    await page.getByText('Gửi tin hôm nay').waitFor();
    await page.getByText('37 / 80 tin đã gửi').waitFor();
    const pin = page.getByLabel('Mã ẩn trò chuyện');
    assert.equal(await pin.getAttribute('type'), 'password');
    await page.screenshot({ path: path.join(shots, 'zalo-account-pane.png') });
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    await page.close();
  });
});
