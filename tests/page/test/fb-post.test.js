// Facebook bridge: createPost and closeComposer on the fixture's group pages.
// The fixture's composer logs every insertion it receives (chunks) and can
// truncate, withhold previews or keep its post button disabled.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv({ site: 'facebook' });
const GROUP = '/groups/1234567890/';
// A 1x1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const image = (name) => ({ name, mime: 'image/png', b64: PNG });

const comparable = (s) => s.replace(/[^\p{L}]+/gu, ' ').trim();
const LONE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const segmenter = new Intl.Segmenter('vi', { granularity: 'grapheme' });
const boundaries = (line) => new Set([...segmenter.segment(line)].map((g) => g.index).concat(line.length));

// Group pages with the composer faults of `composer`, and rules that speak
// of review all along.
const scenario = (composer = {}, group = {}) => ({
  composer,
  groups: {
    1234567890: {
      name: 'Hội làm bánh Hà Nội', privacy: 'public', members: '3,6K', membership: 'joined',
      rules: 'Mọi bài viết sẽ được xem xét, chờ quản trị viên duyệt trước khi hiện.', ...group,
    },
  },
});

async function posts(z) {
  return z.page.evaluate(() => window.__fixture.posted.length);
}

async function composerOpen(z) {
  return z.page.evaluate(() => !!document.querySelector('.fx-composer-dialog'));
}

// The failure's own message and its context lines.
function parts(text) {
  const [own, ...rest] = text.split('\n');
  return { own, rest };
}

describe('createPost', { concurrency: 4 }, () => {
  it('types in chunks that never split a grapheme; a dry run closes without posting', async () => {
    const line = 'Gia đình 👨‍👩‍👧‍👦 đi Việt Nam 🇻🇳 ăn phở 1️⃣ lần, Tiếng Vie\u0323\u0302t có dấu ghép 👍🏽 ';
    const text = `${line.repeat(4)}\n\n${'Dòng hai 🇯🇵🇰🇷 '.repeat(8)}\r\nDòng ba`;
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
      const got = await z.okFast('createPost', { text, dryRun: true });
      assert.deepEqual(got, { dryRun: true, typedChars: comparable(text).length, attached: 0, closed: true });
      assert.equal(await posts(z), 0);
      assert.equal(await composerOpen(z), false);
      const log = await z.log();
      assert.ok(!log.includes('post'), 'the post button was never clicked');
      const chunks = await z.page.evaluate(() => window.__fixture.chunks);
      const wanted = text.replace(/\r\n?/g, '\n').split('\n');
      // Per line: the inserted chunks put the line back together, each cut
      // on a grapheme boundary, 20 to 60 clusters, no lone surrogate.
      let i = 0;
      wanted.forEach((l, n) => {
        let at = 0;
        const cuts = boundaries(l);
        while (at < l.length) {
          const c = chunks[i++];
          assert.equal(c.type, 'insertText');
          assert.doesNotMatch(c.data, LONE);
          assert.equal(l.slice(at, at + c.data.length), c.data);
          at += c.data.length;
          assert.ok(cuts.has(at), `chunk ends inside a grapheme: ${JSON.stringify(c.data)}`);
          const clusters = [...segmenter.segment(c.data)].length;
          assert.ok(clusters <= 60 && (clusters >= 20 || at === l.length), `chunk of ${clusters} clusters`);
        }
        if (n < wanted.length - 1) assert.equal(chunks[i++].type, 'insertParagraph');
      });
      assert.equal(i, chunks.length);
    });
  });

  it('types again line by line after a truncation, then publishes; rules on the page never make it pending', async () => {
    const text = 'Bánh bông lan trứng muối mới ra lò, giao trong ngày\nĐặt trước qua tin nhắn nhé 🍰';
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario({ truncate: { after: 25, passes: 1 } }) }, async (z) => {
      const got = await z.okFast('createPost', { text });
      assert.deepEqual(got, {
        posted: true, pending: false, postUrl: `${env.server.origin}/groups/1234567890/posts/900001/`,
        typedChars: comparable(text).length, attached: 0,
      });
      const chunks = await z.page.evaluate(() => window.__fixture.chunks);
      const second = chunks.filter((c) => c.pass === 2 && c.type === 'insertText').map((c) => c.data);
      assert.deepEqual(second, text.split('\n'));
      const posted = await z.page.evaluate(() => window.__fixture.posted);
      assert.equal(comparable(posted[0].text), comparable(text));
    });
  });

  it('a truncation that persists closes the composer with the lengths and posts nothing', async () => {
    const text = 'Một hai ba bốn năm sáu bảy tám chín mười';
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario({ truncate: { after: 12, passes: 'always' } }) }, async (z) => {
      const { own, rest } = parts(await z.failFast('createPost', { text }));
      assert.match(own, /^nội dung điền vào ô soạn bị thiếu \((\d+)\/(\d+) ký tự\), đã đóng hộp soạn, không đăng$/);
      const [, held, wanted] = /\((\d+)\/(\d+)/.exec(own).map(Number);
      assert.equal(wanted, comparable(text).length);
      assert.ok(held < wanted);
      assert.deepEqual(rest.slice(0, 2), ['• bước: gõ nội dung', `• trang: ${z.page.url()}`]);
      assert.match(rest[2], /^• Facebook hiện: ".*"$/);
      assert.equal(await composerOpen(z), false);
      assert.equal(await posts(z), 0);
    });
  });

  it('attaches pictures and waits for their previews; a pending notice after the click sets pending', async () => {
    const data = scenario({ pendingNotice: true });
    await env.withPage({ clock: true, path: GROUP, scenarioData: data }, async (z) => {
      const got = await z.okFast('createPost', { text: '   ', images: [image('a.png'), { name: '', mime: '', b64: PNG }] });
      assert.deepEqual([got.posted, got.pending, got.attached, got.typedChars], [true, true, 2, 0]);
      const log = await z.log();
      const size = Buffer.from(PNG, 'base64').length;
      assert.ok(log.includes(`files:a.png/image/png/${size},photo.png/image/png/${size}`), log.join(' | '));
      assert.ok(log.includes('photo-button'));
    });
  });

  it('an emoji-only text verifies with nothing to compare and posts', async () => {
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
      const got = await z.okFast('createPost', { text: '🎉🎉 !!! 👍', profileName: 'Lan Anh', profileUrl: `${env.server.origin}/me/` });
      assert.deepEqual([got.posted, got.typedChars, got.pending], [true, 0, false]);
      assert.equal(got.postUrl, `${env.server.origin}/groups/1234567890/posts/900001/`);
    });
  });

  it('the post link is the one that was not on the page before: an older post by the same author never counts', async () => {
    const own = `${env.server.origin}/lan.anh.92/`;
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario({ noPostLink: true }) }, async (z) => {
      const older = await z.page.evaluate(() => [...document.querySelectorAll('[role=article] a[href*="/posts/"]')].length);
      assert.equal(older, 2, 'the group page shows older posts');
      const got = await z.okFast('createPost', { text: 'Bánh mới ra lò', profileUrl: own });
      assert.deepEqual([got.posted, got.postUrl], [true, null]);
    });
    for (const profileUrl of [own, `${env.server.origin}/me/`, undefined]) {
      await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
        const got = await z.okFast('createPost', { text: 'Bánh mới ra lò', profileUrl });
        assert.equal(got.postUrl, `${env.server.origin}/groups/1234567890/posts/900001/`, String(profileUrl));
      });
    }
  });

  it('stopped by the core before the press, it closes the composer and never posts', async () => {
    const text = 'Bánh bông lan trứng muối mới ra lò, giao trong ngày, đặt trước qua tin nhắn nhé. '.repeat(4);
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
      await z.pauseClock();
      const { id, answer } = await z.start('createPost', { text }, 120000);
      let done = false;
      answer.then(() => { done = true; }, () => { done = true; });
      while (!done && !(await z.log()).includes('composer-trigger')) await z.page.clock.runFor(200);
      await z.stop(id);
      const got = await z.settle(answer);
      assert.equal(got.ok, false);
      assert.equal(parts(got.data).own, 'Đã dừng: lệnh chạy quá thời gian');
      assert.equal(await posts(z), 0);
      assert.equal(await composerOpen(z), false);
      assert.deepEqual(z.errors, []);
    });
  });

  it('a composer under another name fails before anything is typed', async () => {
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
      const { own, rest } = parts(await z.failFast('createPost', { text: 'Xin chào', profileName: 'Tiệm Bánh Mây' }));
      assert.equal(own, 'hộp soạn bài không đăng dưới tên "Tiệm Bánh Mây" (đầu hộp: "Tạo bài viết Lan Anh Thành viên nhóm ' +
        'Thêm vào bài viết của bạn Đăng"); chuyển hồ sơ trong tab Facebook rồi thử lại');
      assert.equal(rest[0], '• bước: mở hộp soạn bài');
      assert.deepEqual(await z.page.evaluate(() => window.__fixture.chunks), []);
      assert.equal(await composerOpen(z), false);
    });
  });

  // [composer faults, images, failure text, step, composer left open]
  const failures = [
    [{ previews: 'never' }, 3, 'Facebook chưa hiện đủ ảnh xem trước sau 30s (0/3)', 'đính kèm 3 ảnh', true],
    [{ previews: 1 }, 2, 'Facebook chưa hiện đủ ảnh xem trước sau 30s (1/2)', 'đính kèm 2 ảnh', true],
    [{ photoInput: 'none' }, 1, 'không thấy ô chọn ảnh trong hộp soạn bài', 'đính kèm 1 ảnh', true],
    [{ postButton: 'disabled' }, 0, 'nút Đăng vẫn bị mờ sau 20s', 'chờ nút Đăng sáng', false],
    [{ postButton: 'missing' }, 0, 'không thấy nút Đăng trong hộp soạn bài', 'chờ nút Đăng sáng', false],
    [{ neverOpens: true }, 0, 'hộp soạn bài không mở', 'mở hộp soạn bài', false],
    [{ stuckAfterPost: true }, 0, 'hộp soạn bài không đóng sau khi bấm Đăng (2 phút)', 'bấm Đăng, chờ hộp soạn đóng', true],
  ];
  for (const [composer, n, text, step, open] of failures) {
    it(`fails with "${text}"`, async () => {
      await env.withPage({ clock: true, path: GROUP, scenarioData: scenario(composer) }, async (z) => {
        const images = Array.from({ length: n }, (_, i) => image(`p${i}.png`));
        const { own, rest } = parts(await z.failFast('createPost', { text: 'Bánh mới', images }));
        assert.equal(own, text);
        assert.equal(rest[0], `• bước: ${step}`);
        assert.equal(await composerOpen(z), open);
        if (!composer.stuckAfterPost) assert.equal(await posts(z), 0);
      });
    });
  }

  it('fails at once on the mobile interfaces and on an empty post', async () => {
    await env.withPage({ path: GROUP, scenarioData: { variant: 'mtouch' } }, async (z) => {
      const { own, rest } = parts(await z.fail('createPost', { text: 'x' }));
      assert.equal(own, 'Facebook đang trả giao diện mtouch, bridge chỉ làm được trên bản máy tính (Comet)');
      assert.equal(rest[0], '• bước: chuẩn bị');
    });
    await env.withPage({ path: GROUP }, async (z) => {
      assert.equal(parts(await z.fail('createPost', { text: ' \n ' })).own, 'bài trống');
    });
  });

  // Group pages without a composer: the SKIP texts, with no context lines.
  const skips = [
    ['2000000000001', 'SKIP: chưa tham gia nhóm riêng tư'],
    ['2000000000004', 'SKIP: chưa tham gia nhóm'],
    ['2000000000005', 'SKIP: đã gửi yêu cầu tham gia, chờ quản trị viên duyệt'],
    ['gone', 'SKIP: nhóm không tồn tại hoặc không xem được'],
    ['closed', 'SKIP: nhóm không cho bạn đăng bài (không có ô soạn bài)'],
  ];
  it('answers the SKIP text that the group state gives', async () => {
    const data = { groups: { closed: { name: 'Nhóm chỉ đọc', privacy: 'public', members: '1K', membership: 'joined', canPost: false } } };
    // One page after another: five fake clocks driven at once beside the
    // other suites have been too much for a loaded machine.
    for (const [id, text] of skips) {
      await env.withPage({ clock: true, path: `/groups/${id}/`, scenarioData: data }, async (z) => {
        assert.equal(await z.failFast('createPost', { text: 'Chào nhóm' }), text, `group ${id}`);
      });
    }
  });
});

describe('closeComposer', () => {
  it('confirms the discard question; false when no composer is open', async () => {
    await env.withPage({ clock: true, path: GROUP, scenarioData: scenario() }, async (z) => {
      assert.equal(await z.okFast('closeComposer'), false);
      await z.okFast('click', { selector: '.fx-trigger' });
      await z.okFast('type', { selector: '[role=textbox]', text: 'nháp' });
      assert.equal(await z.okFast('closeComposer'), true);
      assert.ok((await z.log()).includes('discard'));
      assert.equal(await composerOpen(z), false);
    });
  });
});
