// The built bundle in headless Chromium, with a stand-in for the shell's page
// object, served under the app's content security policy. Screenshots go to
// test-output/screens/ (kept as CI artefacts).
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
// Times meant to fall today (UTC+7, as the screens count): just after midnight
// there, "40 minutes ago" would be yesterday, so an age never reaches past it.
const todayAgo = (now) => (ago) => now - Math.min(ago, ((now + 7 * 3600) % 86400) - 1);
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

let server, base, browser;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'build the bundle first (npm run test:browser)');
  fs.mkdirSync(shots, { recursive: true });
  server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dist, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': APP_CSP,
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--font-render-hinting=none', '--lang=vi'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// The shell's page object, answering from a table; calls are logged on the page.
function fakeInternals(answers) {
  window.__calls = [];
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective));
  const listeners = new Map();
  window.__VIREOLAN_INTERNALS__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      if (!Object.prototype.hasOwnProperty.call(answers, cmd)) return Promise.reject('Chưa hỗ trợ: ' + cmd);
      const a = answers[cmd];
      // { byAccount: { id: answer } }: the answer for the call's account
      if (a && typeof a === 'object' && a.byAccount) return Promise.resolve(a.byAccount[args && args.accountId] ?? null);
      return Promise.resolve(a);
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

async function open(answers) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.addInitScript(fakeInternals, answers);
  await page.goto(`${base}/index.html`);
  return { page, errors };
}

const account = (o) => ({
  name: 'Tài khoản', kind: 'zalo', zaloName: null, status: 'new', createdAt: 1700000000, lastSeen: null,
  avatar: null, fbProfileId: null, fbProfileName: null, fbProfileKind: null, ...o,
});

describe('the built front end', () => {
  it('shows the first-run card with no account', async () => {
    const { page, errors } = await open({ app_version: '0.7.3', list_accounts: [] });
    await page.getByText('Thêm tài khoản Zalo & đăng nhập').waitFor();
    await page.screenshot({ path: path.join(shots, 'first-run.png') });
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows the frame: a logged-in Zalo account and a new Facebook account with locked tabs', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [
        account({ id: 'z1', name: 'Shop A', zaloName: 'Nguyễn Văn An', status: 'logged_in' }),
        account({ id: 'f1', name: 'FB Shop', kind: 'facebook' }),
      ],
      zalo_status: { byAccount: {
        z1: { windowOpen: true, loggedIn: true, host: 'chat.zalo.me' },
        f1: { windowOpen: true, loggedIn: false, loginPage: true, host: 'www.facebook.com' },
      } },
      set_zalo_viewport: null,
      facebook_user_agents: [{ key: 'desktop', label: 'Máy tính' }, { key: 'mobile', label: 'Điện thoại' }],
      account_settings: { byAccount: { f1: { fbUserAgent: 'desktop' } } },
    });
    await page.getByText('Đang kết nối').waitFor();
    await page.evaluate(() =>
      window.__VIREOLAN_INTERNALS__.emit('window-busy', { accountId: 'z1', busy: true, note: 'Đang gửi tin cho 12 người' }));
    await page.getByText('Đang gửi tin cho 12 người').waitFor();
    await page.screenshot({ path: path.join(shots, 'frame-zalo.png') });

    // The placeholder's rectangle went to the core as CSS pixels of the view.
    const placed = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_zalo_viewport').map((c) => c.args));
    const box = await page.getByTestId('zalo-placeholder').boundingBox();
    const last = placed.at(-1);
    assert.equal(last.accountId, 'z1');
    assert.equal(last.visible, true);
    for (const [k, v] of [['x', box.x], ['y', box.y], ['w', box.width], ['h', box.height]])
      assert.ok(Math.abs(last[k] - v) < 0.01, `${k}: ${last[k]} vs ${v}`);
    assert.ok(box.x >= 240 && box.width > 900 && box.height > 600, JSON.stringify(box));

    await page.getByText('FB Shop').click();
    await page.getByRole('tab', { name: 'Nhóm 🔒' }).waitFor();
    const tabs = await page.getByRole('tab').evaluateAll((els) => els.map((e) => [e.textContent, e.disabled]));
    assert.deepEqual(tabs, [
      ['Facebook', false], ['Nhóm 🔒', true], ['Đăng bài 🔒', true], ['Lịch đăng', false], ['Cài đặt', false],
    ]);
    // Leaving the Zalo tab parks the account window.
    const afterSwitch = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_zalo_viewport').map((c) => c.args));
    // (the Facebook tab then places the Facebook account's window)
    assert.deepEqual(afterSwitch.filter((a) => a.accountId === 'z1').at(-1), { accountId: 'z1', x: 0, y: 0, w: 0, h: 0, visible: false });
    assert.equal(afterSwitch.at(-1).accountId, 'f1');
    await page.screenshot({ path: path.join(shots, 'frame-facebook-locked.png') });

    await page.getByText('Shop A').first().click();
    await page.getByRole('button', { name: 'Xoá' }).click();
    await page.getByRole('dialog').waitFor();
    await page.screenshot({ path: path.join(shots, 'confirm-remove.png') });
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows the application settings page', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [account({ id: 'z1', name: 'Shop A', status: 'logged_in' })],
      zalo_status: { windowOpen: false, loggedIn: false },
      set_zalo_viewport: null,
      app_settings: { notifications: true, preventSleep: false, closeToTray: true, autostart: false },
    });
    await page.getByText('Cài đặt ứng dụng').first().click();
    await page.getByText('Kiểm tra bản mới').waitFor();
    await page.evaluate(() =>
      window.__VIREOLAN_INTERNALS__.emit('update-available', { version: '0.8.0', current: '0.7.3', notes: 'Sửa lỗi gửi ảnh', date: null }));
    await page.getByText('Có bản 0.8.0').waitFor();
    await page.screenshot({ path: path.join(shots, 'app-settings.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  const contact = (id, name, o = {}) => ({
    accountId: 'z1', id, kind: 'friend', name, avatar: null, source: 'dom', hidden: false, raw: null, pinned: false,
    unread: 0, lastMsgAt: null, excluded: false, tags: [], ...o,
  });
  const zaloAnswers = (extra) => ({
    app_version: '0.7.3',
    list_accounts: [account({ id: 'z1', name: 'Shop A', zaloName: 'Nguyễn Văn An', status: 'logged_in' })],
    zalo_status: { windowOpen: true, loggedIn: true, host: 'chat.zalo.me' },
    set_zalo_viewport: null,
    ...extra,
  });
  const check = async (page, errors) => {
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors, []);
  };

  it('shows the send screen in weekdays mode with its round count', async () => {
    const now = Math.floor(Date.now() / 1000);
    const { page, errors } = await open(zaloAnswers({
      list_contacts: [
        contact('u1', 'Trần Thị Bích', { pinned: true, lastMsgAt: now - 300, unread: 3 }),
        contact('u2', 'Lê Minh Khoa', { lastMsgAt: now - 4000, tags: ['khách sỉ'] }),
        contact('u3', 'Phạm Quốc Huy', { excluded: true }),
        contact('g1', 'Hội chợ cuối tuần', { kind: 'group', lastMsgAt: now - 90000 }),
        contact('u4', 'Võ Thanh Tâm'),
      ],
      list_templates: [{ id: 't1', accountId: 'z1', name: 'Khuyến mãi', text: 'x', images: [], splitImages: false, createdAt: 1, updatedAt: 1 }],
    }));
    await page.getByRole('tab', { name: 'Gửi tin' }).click();
    for (const n of ['Trần Thị Bích', 'Lê Minh Khoa', 'Hội chợ cuối tuần', 'Phạm Quốc Huy'])
      await page.getByRole('checkbox', { name: n }).check();
    await page.getByLabel('Nội dung tin nhắn').fill('{Chào|Xin chào} {name}, hôm nay {weekday} shop có hàng mới');
    await page.getByLabel('Lặp lại').selectOption('weekdays');
    await page.getByLabel('Ngày bắt đầu').fill('2027-03-01');
    await page.getByLabel('Ngày kết thúc').fill('2027-03-31');
    const text = await page.getByTestId('schedule-text').textContent();
    assert.equal(text,
      'Gửi lúc 08:00 vào T2, T4, T6 hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Sẽ gửi 14 lượt × 4 người nhận = 56 tin.');
    assert.equal(await page.getByRole('button', { name: 'Lên lịch lặp' }).isEnabled(), true);
    await page.getByRole('button', { name: 'Lên lịch lặp' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'send-weekdays.png') });
    await check(page, errors);
    await page.close();
  });

  it('shows the jobs screen with a running batch', async () => {
    const t = 1_800_000_000;
    const job = (id, name, status, o = {}) => ({
      id, accountId: 'z1', targetId: 'u' + id, targetName: name, text: '{Chào|Xin chào} {name}, shop có hàng mới', runAt: t + Number(id) * 5,
      status, result: null, sentText: null, error: null, attempts: 0, createdAt: t, images: [], splitImages: false,
      batchId: 'b1', sentAt: null, viaGroupId: null, viaGroupName: null, phone: null, ...o,
    });
    const { page, errors } = await open(zaloAnswers({
      list_batches: [
        { id: 'b1', accountId: 'z1', name: 'Khuyến mãi tháng 3', createdAt: t, total: 6, pending: 2, running: 1, done: 2, failed: 1, cancelled: 0, nextRunAt: t + 40 },
        { id: 'b2', accountId: 'z1', name: 'Chúc mừng khách mới', createdAt: t - 86400, total: 4, pending: 0, running: 0, done: 4, failed: 0, cancelled: 0, nextRunAt: null },
      ],
      list_jobs: [
        job('6', 'Võ Thanh Tâm', 'pending'),
        job('5', 'Nguyễn Hữu Phúc', 'pending', { viaGroupId: 'g1', viaGroupName: 'Hội chợ cuối tuần' }),
        job('4', 'Lê Minh Khoa', 'running'),
        job('3', 'Phạm Quốc Huy', 'failed', { attempts: 2, error: 'Không tìm thấy hội thoại\nchi tiết' }),
        job('2', 'Trần Thị Bích', 'done', {
          sentAt: t + 12, sentText: 'Xin chào Trần Thị Bích, shop có hàng mới',
          result: JSON.stringify({ opened: { via: 'search', query: 'Trần Thị Bích', matched: 'Trần Thị Bích', verified: true }, sent: true, via: 'button', images: 0 }),
        }),
        job('1', '0901 234 567', 'done', { phone: '0901234567', images: ['/home/u/a.png'] }),
      ],
      scheduler_info: { accountId: 'z1', paused: false, quietNow: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, sentToday: 42, capped: false, phoneDailyCap: 20, phoneSentToday: 1, phoneCapped: false },
    }));
    await page.getByRole('tab', { name: 'Lịch gửi' }).click();
    await page.getByTestId('batch-b1').click();
    await page.getByText('Trần Thị Bích').click();
    await page.getByText('Nội dung đã gửi thực tế').waitFor();
    await page.getByText('Chi tiết kỹ thuật').waitFor();
    assert.equal(await page.getByTestId('jobs-summary').textContent(), 'Chiến dịch "Khuyến mãi tháng 3": 2 chờ · 2 xong · 1 lỗi');
    await page.screenshot({ path: path.join(shots, 'jobs-running-batch.png') });
    await check(page, errors);
    await page.close();
  });

  it('shows the auto-reply screen with rules, replies, an error and overrides', async () => {
    const now = Math.floor(Date.now() / 1000);
    const today = todayAgo(now);
    const rule = (id, keywords, reply, o = {}) => ({
      id, accountId: 'z1', keywords, matchMode: 'contains', scope: 'all', reply, cooldownSecs: 1800, enabled: true,
      createdAt: 1800000000, updatedAt: 1800000000, ...o,
    });
    const entry = (id, name, incoming, reply, at, error = null) => ({
      id, accountId: 'z1', targetId: 'u' + id, targetName: name, ruleId: 'r1', incoming, reply, error, at,
    });
    const { page, errors } = await open(zaloAnswers({
      account_settings: { schedulerPaused: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, phoneDailyCap: 0, hiddenPin: '', autoReplyEnabled: true, fbUserAgent: 'desktop', fbDailyCap: 4 },
      list_auto_replies: [
        rule('r1', 'giá, bảng giá; bao nhiêu', '{Dạ|Vâng} {name}, shop gửi bảng giá ạ:\n- Áo: 150k\n- Quần: 200k'),
        rule('r2', 'ship\nvận chuyển', 'Shop ship toàn quốc, 2–4 ngày {name} nhé', { scope: 'friend', cooldownSecs: 90 }),
        rule('r3', 'địa chỉ', 'Shop ở [điền địa chỉ]', { matchMode: 'exact', enabled: false, cooldownSecs: 0 }),
      ],
      auto_reply_log: [
        entry(4, 'Trần Thị Bích', 'Cho mình hỏi giá áo này bao nhiêu vậy shop?', 'Dạ Trần Thị Bích, shop gửi bảng giá ạ:\n- Áo: 150k\n- Quần: 200k', today(40)),
        entry(3, 'Lê Minh Khoa', 'ship về Đà Nẵng mất mấy ngày?', '', today(600), 'Không tìm thấy ô soạn tin'),
        entry(2, 'Nhóm khách sỉ cuối tuần có tên rất dài', 'giá sỉ?', 'Vâng Nhóm khách sỉ, shop gửi bảng giá ạ', today(5400)),
        entry(1, 'Phạm Quốc Huy', 'bảng giá', 'Dạ Phạm Quốc Huy, shop gửi bảng giá ạ', now - 3 * 86400),
      ],
      list_thread_autoreply: [
        { targetId: 'u7', targetName: 'Võ Thanh Tâm', mode: 'off', label: '', updatedAt: now - 100 },
        { targetId: 'u8', targetName: 'Hội chợ cuối tuần', mode: 'on', label: 'mẫu "Chào khách mới"', updatedAt: now - 50 },
      ],
    }));
    await page.getByRole('tab', { name: 'Trả lời tự động' }).click();
    await page.getByText('Luật trả lời (3)').waitFor();
    assert.equal(await page.getByTestId('autoreply-summary').textContent(),
      'Hôm nay đã trả lời 2 tin, 1 lỗi · 2/3 luật đang bật · tool đọc tin chưa đọc mỗi 5 giây khi cửa sổ Zalo đang mở');
    await page.getByText('Lỗi: Không tìm thấy ô soạn tin').waitFor();
    await page.screenshot({ path: path.join(shots, 'autoreply.png') });
    await page.getByRole('button', { name: 'Sửa' }).nth(1).click();
    assert.equal(await page.getByLabel(/^Không trả lời lại/).inputValue(), '2');
    await page.getByRole('button', { name: 'Lưu luật' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'autoreply-editing.png') });
    await check(page, errors);
    await page.close();
  });

  it('shows the friends screen with requests, a bulk recall running and an armed button', async () => {
    const now = Math.floor(Date.now() / 1000);
    const today = todayAgo(now);
    const req = (id, name, status, o = {}) => ({
      id, accountId: 'z1', uid: '4500000000' + id, name, groupId: 'g1', groupName: 'Hội chợ cuối tuần', phone: null, status,
      error: null, message: null, createdAt: now - 7200, sentAt: null, recalledAt: null, updatedAt: now - 3600, ...o,
    });
    const { page, errors } = await open(zaloAnswers({
      friend_list: [
        req('11', 'Trần Thị Bích', 'accepted', { sentAt: now - 90000, updatedAt: now - 3000, message: 'Xin chào Trần Thị Bích' }),
        req('12', 'Lê Minh Khoa', 'sent', { sentAt: today(1500), message: 'Xin chào Lê Minh Khoa' }),
        req('13', 'Phạm Quốc Huy', 'sent', { sentAt: today(400) }),
        req('14', '', 'queued'),
        req('15', 'Võ Thanh Tâm', 'failed', { error: 'Zalo không hiện nút Kết bạn' }),
        req('16', 'Nguyễn Hữu Phúc', 'recalled', { recalledAt: now - 86400 * 2, groupId: 'g2', groupName: 'Khách sỉ miền Tây' }),
        req('17', 'Đỗ Lan', 'queued', { phone: '0901234567', groupId: '', groupName: 'Số điện thoại' }),
      ],
      friend_settings: { enabled: true, autoRecall: false, perDay: 25, gapSecs: 120, recallDays: 7,
        message: '{Chào|Xin chào} {name}, mình là {me} ở nhóm {group}. Kết bạn nhé!', phoneMessage: 'Xin chào {name}, mình là {me}.' },
      friend_preview_message: 'Xin chào Nguyễn Văn A, mình là Nguyễn Văn An ở nhóm Tên nhóm. Kết bạn nhé!',
      list_contacts: [{ accountId: 'z1', id: 'g1', kind: 'group', name: 'Hội chợ cuối tuần', hidden: false }],
    }));
    await page.getByRole('tab', { name: 'Kết bạn' }).click();
    await page.getByText('Xem trước: Xin chào Nguyễn Văn A', { exact: false }).waitFor();
    await page.evaluate(() =>
      window.__VIREOLAN_INTERNALS__.emit('friends-bulk', { accountId: 'z1', kind: 'tool', done: 1, total: 2, running: true, note: null }));
    await page.getByText('Đang thu hồi lời mời do tool gửi: 1/2…').waitFor();
    assert.equal(await page.getByTestId('friends-summary').textContent(),
      'Hôm nay đã gửi 2/25 · 2 chờ gửi · 2 đang chờ trả lời · 1 đã kết bạn · tự động gửi đang bật · tự động thu hồi tắt');
    await page.getByLabel('Giãn cách (giây)').fill('10');
    await page.getByLabel('Giãn cách (giây)').blur();
    assert.equal(await page.getByLabel('Giãn cách (giây)').inputValue(), '20');
    await page.getByText('Có thay đổi chưa lưu').waitFor();
    await page.screenshot({ path: path.join(shots, 'friends.png') });
    // the run ends; a first click arms the Zalo-wide recall
    await page.evaluate(() =>
      window.__VIREOLAN_INTERNALS__.emit('friends-bulk', { accountId: 'z1', kind: 'tool', done: 2, total: 2, running: false, note: null }));
    await page.getByRole('button', { name: 'Thu hồi mọi lời mời trên Zalo' }).click();
    await page.getByRole('button', { name: 'Bấm lần nữa: thu hồi TẤT CẢ trên Zalo' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'friends-armed.png') });
    assert.equal(await page.evaluate(() => window.__calls.some((c) => c.cmd === 'friend_recall_all_zalo')), false);
    await check(page, errors);
    await page.close();
  });

  for (const kind of ['zalo', 'facebook']) {
    it(`shows the account settings of a ${kind} account`, async () => {
      const { page, errors } = await open({
        app_version: '0.7.3',
        list_accounts: [account({ id: 'z1', name: kind === 'zalo' ? 'Shop A' : 'FB Shop', kind, status: 'logged_in' })],
        zalo_status: { windowOpen: true, loggedIn: true },
        set_zalo_viewport: null,
        scheduler_info: { accountId: 'z1', paused: false, quietNow: true, quietEnabled: true, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, sentToday: 42, capped: false, phoneDailyCap: 0, phoneSentToday: 3, phoneCapped: false },
        account_settings: { schedulerPaused: false, quietEnabled: true, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, phoneDailyCap: 0, hiddenPin: '8642', autoReplyEnabled: false, fbUserAgent: 'desktop', fbDailyCap: 4 },
        list_templates: [],
      });
      await page.getByRole('tab', { name: 'Cài đặt' }).click();
      const safe = kind === 'zalo' ? 'Giờ gửi an toàn' : 'Giờ đăng an toàn';
      await page.getByRole('button', { name: safe }).click();
      await page.getByText('Hiện đang trong khung giờ im lặng.').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes('8642')), false);
      await page.screenshot({ path: path.join(shots, `account-settings-${kind}.png`) });
      await check(page, errors);
      await page.close();
    });
  }
  it('shows the Facebook tab on a mobile preset and the Facebook account pane', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [account({ id: 'f1', name: 'FB Shop', kind: 'facebook', status: 'logged_in', zaloName: 'Lan Nguyễn', lastSeen: 1700003600 })],
      zalo_status: { windowOpen: true, loggedIn: true, variant: 'mtouch', host: 'm.facebook.com', url: 'https://m.facebook.com/groups/joins/', userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', fbName: 'Lan Nguyễn', fbProfileKind: 'personal' },
      set_zalo_viewport: null,
      facebook_user_agents: [{ key: 'desktop', label: 'Máy tính' }, { key: 'iphone', label: 'iPhone (mtouch)' }],
      account_settings: { schedulerPaused: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, phoneDailyCap: 0, hiddenPin: '', autoReplyEnabled: false, fbUserAgent: 'iphone', fbDailyCap: 50 },
      fb_list_profiles: [{ name: 'Lan Nguyễn', active: true, kind: 'personal' }, { name: 'Shop Lan', active: false, kind: 'page' }],
      scheduler_info: { accountId: 'f1', paused: false, quietNow: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00', dailyCap: 150, sentToday: 0, capped: false, phoneDailyCap: 0, phoneSentToday: 0, phoneCapped: false },
      list_templates: [],
    });
    await page.getByText('Đã đăng nhập · giao diện cơ bản (mtouch) · đang dùng: Lan Nguyễn').waitFor();
    await page.getByRole('button', { name: 'Hồ sơ…' }).click();
    await page.getByRole('button', { name: 'Chuyển' }).waitFor();
    const box = await page.getByTestId('fb-placeholder').boundingBox();
    assert.equal(Math.round(box.width), 420);
    await page.screenshot({ path: path.join(shots, 'facebook-mobile-stage.png') });
    await page.getByRole('tab', { name: 'Cài đặt' }).click();
    await page.getByText('Facebook trong app').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-account-pane.png') });
    await check(page, errors);
    await page.close();
  });
  const fbAccount = () => account({ id: 'f1', name: 'FB Shop', kind: 'facebook', status: 'logged_in', zaloName: 'Lan Nguyễn', fbProfileId: 'p1', fbProfileName: 'Lan Nguyễn', fbProfileKind: 'personal' });
  const fbLive = { windowOpen: true, loggedIn: true, variant: 'comet', fbName: 'Lan Nguyễn' };
  const fbPost = (id, o) => ({
    id, accountId: 'f1', groupId: 'g' + id, groupName: 'Nhóm ' + id, groupUrl: `https://www.facebook.com/groups/${id}/`,
    text: 'Khai trương cửa hàng 🎉\nGiảm 20% tuần này', images: [], status: 'queued', postUrl: null, error: null,
    createdAt: 1800000000, postedAt: null, runAt: 1800003600, batchId: 'b1', attempts: 0, profileId: 'p1', profileName: 'Lan Nguyễn', ...o,
  });

  it('shows the post schedule with campaigns', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [fbAccount()],
      zalo_status: fbLive,
      set_zalo_viewport: null,
      facebook_user_agents: [{ key: 'desktop', label: 'Máy tính' }],
      account_settings: { fbUserAgent: 'desktop', schedulerPaused: false },
      fb_list_posts: [
        fbPost('1', { status: 'posted', postedAt: 1800000300, postUrl: 'https://www.facebook.com/groups/1/posts/77/' }),
        fbPost('2', { status: 'failed', attempts: 2, error: 'Nhóm không cho đăng bài\nchi tiết từ trang' }),
        fbPost('3'),
        fbPost('4', { batchId: null, text: '', images: ['/home/lan/Ảnh/a.png', '/home/lan/Ảnh/b.png'], status: 'cancelled', createdAt: 1799990000 }),
      ],
      fb_scheduler_info: { paused: false, quietNow: true, dailyCap: 50, postedToday: 1, capped: false, queued: 1, nextRunAt: 1800003600, busy: false },
    });
    await page.getByRole('tab', { name: 'Lịch đăng' }).click();
    await page.getByText('Chiến dịch (2)').waitFor();
    await page.getByText('Nhóm 2').click();
    await page.getByText('Kết quả đầy đủ').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-posts.png') });
    await check(page, errors);
    await page.close();
  });
  const fbGroup = (id, o) => ({
    id, accountId: 'f1', fbId: '10' + id, name: 'Nhóm ' + id, url: `https://www.facebook.com/groups/10${id}/`, note: null,
    syncedAt: 1800000000, lastPostedAt: null, createdAt: 1800000000, privacy: 'public', joined: true, source: 'joined',
    members: '1,2K', postable: null, profileId: 'p1', ...o,
  });
  const fbGroups = [
    fbGroup('1', { name: 'Chợ đồ cũ Hà Nội', members: '120K' }),
    fbGroup('2', { name: 'Hội yêu cây cảnh', privacy: 'private', joined: false, source: 'search' }),
    fbGroup('3', { name: 'Spa & làm đẹp Cầu Giấy', privacy: 'unknown', members: null, source: 'import', joined: false }),
    fbGroup('4', { name: 'Nhóm của Page', profileId: 'p9' }),
    fbGroup('5', { name: 'Mẹ bỉm sữa', lastPostedAt: 1799990000, postable: false }),
  ];

  it('shows the compose screen with ticked groups', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [fbAccount()],
      zalo_status: fbLive,
      set_zalo_viewport: null,
      facebook_user_agents: [{ key: 'desktop', label: 'Máy tính' }],
      account_settings: { fbUserAgent: 'desktop', schedulerPaused: false },
      fb_list_groups: fbGroups,
      pick_files: ['/home/lan/Ảnh/khai-truong.jpg', '/home/lan/Ảnh/menu.png'],
      check_images: null,
    });
    await page.getByRole('tab', { name: 'Đăng bài' }).click();
    await page.getByText('Chợ đồ cũ Hà Nội').click();
    await page.getByText('Hội yêu cây cảnh').click();
    await page.getByText('Spa & làm đẹp Cầu Giấy').click();
    await page.getByLabel('Nội dung').fill('{Chào|Xin chào} cả nhà {name}!\nCửa hàng mới khai trương, giảm 20%.');
    await page.getByRole('button', { name: /Thêm ảnh/ }).click();
    await page.getByText('menu.png').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-compose.png') });
    await page.getByRole('button', { name: 'Lên lịch' }).click();
    await page.getByRole('dialog').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-compose-confirm.png') });
    await page.keyboard.press('Escape');
    await check(page, errors);
    await page.close();
  });
  it('shows the groups screen with tags and the picked tab', async () => {
    const { page, errors } = await open({
      app_version: '0.7.3',
      list_accounts: [fbAccount()],
      zalo_status: fbLive,
      set_zalo_viewport: null,
      facebook_user_agents: [{ key: 'desktop', label: 'Máy tính' }],
      account_settings: { fbUserAgent: 'desktop', schedulerPaused: false },
      fb_list_groups: fbGroups,
    });
    await page.getByRole('tab', { name: 'Nhóm', exact: true }).click();
    await page.getByText('Chợ đồ cũ Hà Nội').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-groups.png') });
    await page.getByText('Chợ đồ cũ Hà Nội').click();
    await page.getByText('Hội yêu cây cảnh').click();
    await page.getByRole('button', { name: 'Đã tích (2)' }).click();
    await page.getByText('1 đã tham gia · 0 công khai chưa tham gia · 1 riêng tư chưa tham gia').waitFor();
    await page.screenshot({ path: path.join(shots, 'facebook-groups-picked.png') });
    await check(page, errors);
    await page.close();
  });
});
