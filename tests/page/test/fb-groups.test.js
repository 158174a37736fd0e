// Facebook bridge: the joined-groups list, group search, group state, joining
// and leaving, on the fixture's pages. The waits of several seconds run on the
// fake clock (callFast), so the slow paths take moments.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv({ site: 'facebook' });
const url = (id) => `${env.server.origin}/groups/${id}/`;

describe('myGroups', { concurrency: 4 }, () => {
  it('stops scrolling once the heading count is listed, skipping feed, discovery and duplicates', async () => {
    const joins = { heading: true, total: 32, generate: 48, batch: 8, extras: true };
    await env.withPage({ clock: true, path: '/groups/joins/', scenarioData: { joins } }, async (z) => {
      const rows = await z.okFast('myGroups');
      const log = await z.log();
      // Batches of 8 items with 4 fixture extras in the first: 36 groups at 40 items.
      assert.equal(log.filter((l) => l.startsWith('joins-loaded')).at(-1), 'joins-loaded:40');
      assert.equal(rows.length, 36);
      assert.equal(new Set(rows.map((r) => r.fbId)).size, 36);
      assert.ok(rows.every((r) => /^3\d{12}$/.test(r.fbId)), 'no feed, discover or other reserved entry');
      assert.deepEqual(rows[0], {
        fbId: '3000000000001', url: url('3000000000001'), name: 'Nhóm số 1', note: 'Lần hoạt động gần nhất: 1 giờ trước', total: 32,
      });
      assert.equal(await z.page.evaluate(() => window.scrollY), 0);
    });
  });

  it('without a count in the heading scrolls until three passes bring nothing new', async () => {
    const joins = { heading: false, generate: 20, batch: 8, extras: false };
    await env.withPage({ clock: true, path: '/groups/joins/', scenarioData: { joins } }, async (z) => {
      const rows = await z.okFast('myGroups');
      assert.deepEqual(rows.map((r) => r.name), Array.from({ length: 20 }, (_, i) => `Nhóm số ${i + 1}`));
      assert.ok(rows.every((r) => r.total === 0));
      const [row] = rows;
      assert.equal(row.note, 'Lần hoạt động gần nhất: 1 giờ trước');
    });
  });

  it('a group without note lines gets note null; a page without the list fails naming its path', async () => {
    const joins = { groups: [{ id: 'hoibanh', name: 'Hội bánh' }, { id: '55', name: 'Năm lăm', note: 'Một', note2: 'Hai' }], extras: false };
    await env.withPage({ clock: true, path: '/groups/joins/', scenarioData: { joins } }, async (z) => {
      const rows = await z.okFast('myGroups');
      assert.deepEqual(rows.map((r) => [r.fbId, r.note, r.total]), [['hoibanh', null, 2], ['55', 'Một Hai', 2]]);
      await z.goto('/');
      assert.equal(await z.failFast('myGroups'), 'không thấy danh sách nhóm trên trang (/)');
    });
  });
});

describe('searchGroups', { concurrency: 4 }, () => {
  it('reads privacy, member counts and join state of each result', async () => {
    await env.withPage({ clock: true, path: '/groups/search/groups/?q=b%C3%A1nh' }, async (z) => {
      const rows = await z.okFast('searchGroups', {});
      assert.deepEqual(rows.map((r) => [r.fbId, r.name, r.privacy, r.members, r.joined, r.pending]), [
        ['banhmay.hanoi', 'Hội làm bánh Hà Nội', 'public', '3,6K', false, false],
        ['1111000000001', 'Chợ đồ cũ Cầu Giấy', 'private', '1,3 triệu', false, true],
        ['1111000000002', 'Bakers of Hanoi', 'public', '2.1M', true, false],
        ['1111000000003', 'Yêu mèo Sài Gòn', 'private', '850', false, false],
      ]);
      assert.equal(rows[0].url, url('banhmay.hanoi'));
      assert.equal(rows[0].meta, 'Công khai · 3,6K thành viên · 12 bài viết mỗi ngày');
    });
  });

  it('scrolls the end marker into view for more and stops at the limit', async () => {
    const search = { results: [], generate: 100, batch: 9 };
    await env.withPage({ clock: true, path: '/groups/search/groups/?q=x', scenarioData: { search } }, async (z) => {
      const rows = await z.okFast('searchGroups', { limit: 30 });
      assert.equal(rows.length, 30);
      assert.deepEqual(rows.map((r) => r.name), Array.from({ length: 30 }, (_, i) => `Kết quả ${i + 1}`));
      // 30 wanted: four batches of nine, never the whole hundred.
      assert.equal((await z.log()).filter((l) => l.startsWith('search-loaded')).at(-1), 'search-loaded:36');
      assert.equal(await z.page.evaluate(() => window.scrollY), 0);
    });
  });

  it('an empty search answers an empty list; a page that is no results page fails', async () => {
    await env.withPage({ clock: true, path: '/groups/search/groups/?q=zz', scenarioData: { search: { noResults: true } } }, async (z) => {
      assert.deepEqual(await z.okFast('searchGroups', { limit: 10 }), []);
      await z.goto('/');
      assert.equal(await z.failFast('searchGroups', {}), 'không thấy kết quả tìm nhóm trên trang (/)');
    });
  });

  it('privacy and member count come from the lines after the name, whatever the name says', async () => {
    const results = [
      { id: '9101', name: 'Public Speaking Việt Nam', meta: 'Riêng tư · 1,2K thành viên', membership: 'none' },
      { id: '9102', name: 'Góc riêng tư của mẹ bỉm', meta: 'Công khai · 850 thành viên', membership: 'none' },
      { id: '9103', name: 'Private 1000 members club', meta: 'Công khai', about: '12 nghìn thành viên · 3 bài viết mỗi ngày', membership: 'none' },
      // The name is no line of its own: its line is left out all the same.
      { id: '9104', name: 'Nhóm riêng tư 500 thành viên', badge: 'Đã xác minh', meta: 'Công khai · 2K thành viên', membership: 'none' },
    ];
    await env.withPage({ clock: true, path: '/groups/search/groups/?q=p', scenarioData: { search: { results } } }, async (z) => {
      const rows = await z.okFast('searchGroups', {});
      assert.deepEqual(rows.map((r) => [r.name, r.privacy, r.members, r.meta]), [
        ['Public Speaking Việt Nam', 'private', '1,2K', 'Riêng tư · 1,2K thành viên'],
        ['Góc riêng tư của mẹ bỉm', 'public', '850', 'Công khai · 850 thành viên'],
        ['Private 1000 members club', 'public', '12 nghìn', 'Công khai'],
        ['Nhóm riêng tư 500 thành viên', 'public', '2K', 'Công khai · 2K thành viên'],
      ]);
    });
  });

  it('member counts as the page writes them', async () => {
    const metas = [
      ['Công khai · 3,6K thành viên', '3,6K'], ['Riêng tư · 1,3 triệu thành viên', '1,3 triệu'], ['Public · 2.1M members', '2.1M'],
      ['Công khai · 850 thành viên', '850'], ['Private · 1 member', '1'], ['Công khai · 12 nghìn thành viên', '12 nghìn'],
      ['Công khai · 5 bài viết mỗi ngày', null],
    ];
    const search = { results: metas.map(([meta], i) => ({ id: `9${i}`, name: `Nhóm ${i}`, meta, membership: 'none' })) };
    await env.withPage({ clock: true, path: '/groups/search/groups/?q=m', scenarioData: { search } }, async (z) => {
      const rows = await z.okFast('searchGroups', {});
      assert.deepEqual(rows.map((r) => r.members), metas.map(([, m]) => m));
    });
  });
});

describe('groupState', () => {
  it('reads each group page', async () => {
    await env.withPage({}, async (z) => {
      const cases = [
        ['1234567890', { privacy: 'public', members: '3,6K', joined: true, pending: false, canPost: true, unavailable: false }],
        ['2000000000001', { privacy: 'private', members: '1,3 triệu', joined: false, pending: false, canPost: false, unavailable: false }],
        ['2000000000005', { privacy: 'private', members: '2,4K', joined: false, pending: true, canPost: false, unavailable: false }],
        ['2000000000006', { privacy: 'private', members: '900', joined: true, pending: false, canPost: true, unavailable: false }],
        ['gone', { privacy: 'unknown', members: null, joined: false, pending: false, canPost: false, unavailable: true }],
      ];
      for (const [id, want] of cases) {
        await z.goto(`/groups/${id}/`);
        assert.deepEqual(await z.ok('groupState'), { url: url(id), ...want }, id);
      }
    });
  });
});

describe('joinGroup', { concurrency: 4 }, () => {
  // [group, answer, what the fixture saw]
  const cases = [
    ['2000000000002', 'joined', ['join']],
    ['2000000000001', 'pending', ['join']],
    ['2000000000003', 'questions', ['join', 'questions-closed']],
    ['2000000000004', 'failed', ['join']],
    ['1234567890', 'joined', []],
  ];
  for (const [id, want, seen] of cases) {
    it(`answers ${want} on group ${id}`, async () => {
      await env.withPage({ clock: true, path: `/groups/${id}/` }, async (z) => {
        assert.equal(await z.okFast('joinGroup'), want);
        assert.deepEqual((await z.log()).filter((l) => l === 'join' || l === 'questions-closed'), seen);
        if (want === 'questions') assert.equal(await z.page.evaluate(() => document.querySelectorAll('[role=dialog]').length), 0);
      });
    });
  }
});

describe('leaveGroup', { concurrency: 4 }, () => {
  const group = (over) => ({ groups: { 1234567890: { name: 'Hội làm bánh Hà Nội', privacy: 'public', members: '3,6K', membership: 'joined', ...over } } });

  it('leaves through the menu and the confirmation, and then counts as not joined', async () => {
    await env.withPage({ clock: true, path: '/groups/1234567890/' }, async (z) => {
      assert.deepEqual(await z.okFast('leaveGroup', {}), { left: true });
      assert.deepEqual((await z.log()).filter((l) => l.startsWith('leave')), ['leave-item', 'leave-confirm']);
      const st = await z.ok('groupState');
      assert.equal(st.joined, false);
      assert.deepEqual(await z.okFast('leaveGroup', {}), { left: true, already: true });
    });
  });

  it('a dry run opens the menu, finds the item and never clicks it', async () => {
    await env.withPage({ clock: true, path: '/groups/1234567890/' }, async (z) => {
      assert.deepEqual(await z.okFast('leaveGroup', { dryRun: true }), { dryRun: true, menuHasLeave: true });
      const log = await z.log();
      assert.deepEqual(log.filter((l) => l.startsWith('leave')), []);
      assert.ok(log.includes('escape'));
      assert.equal(await z.page.evaluate(() => document.querySelectorAll('[role=menu]').length), 0);
      assert.equal((await z.ok('groupState')).joined, true);
    });
  });

  // [fixture leave variant, membership, failure text, what the fixture saw]
  const failures = [
    ['noItem', 'joined', 'menu của nút Đã tham gia không có mục Rời nhóm', ['escape']],
    ['noDialog', 'joined', 'không thấy hộp xác nhận "Rời nhóm?"', ['leave-item']],
    ['stuck', 'joined', 'đã bấm "Rời khỏi nhóm" nhưng trang vẫn hiện Đã tham gia sau 20s', ['leave-item', 'leave-confirm']],
    ['ok', 'pending', 'không thấy nút "Đã tham gia" trên trang nhóm', []],
  ];
  for (const [leave, membership, text, seen] of failures) {
    it(`fails with "${text}"`, async () => {
      await env.withPage({ clock: true, path: '/groups/1234567890/', scenarioData: group({ leave, membership }) }, async (z) => {
        assert.equal(await z.failFast('leaveGroup', {}), text);
        const log = await z.log();
        assert.deepEqual(log.filter((l) => l.startsWith('leave') || l === 'escape'), seen);
        assert.equal(await z.page.evaluate(() => document.querySelectorAll('[role=menu], [role=dialog]').length), 0, 'nothing left open');
      });
    });
  }
});
