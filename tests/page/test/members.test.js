// Reading a group's member list from its virtualised member panel, with and
// without ids, the ids the page stores, and the friend ids.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sleep } from '../harness.js';

const env = pageEnv();

const B64 = 'QUJDREVGR0hJSktMTU5PUA==';
const call = (extra) => ({ query: 'Hội Chợ Xuân', targetId: 'g300000000020', hidden: false, hiddenPin: null, withIds: false, maxMembers: 5000, ...extra });
const avatarPath = (url) => new URL(url).pathname;

// A few hundred members: owner, deputies, the user, friends (every fifth of
// the crowd) and strangers; the control shows "1.234 thành viên".
const big = {
  groups: [{
    id: 'g300000000020', name: 'Hội Chợ Xuân', avatar: '/avatars/g300000000020.png', totalMember: 1234,
    members: [
      { id: '200000000003', role: 'owner' },
      { id: '200000000001', role: 'admin' },
      '100000000001',
      { id: '440000000001', name: 'Khách Phó', role: 'admin' },
    ],
    crowd: { count: 300, friendEvery: 5 },
    extraStoredIds: ['460000000001'],
  }],
};
const crowdId = (n) => String(700000000000 + 20 * 10000 + n);

// The page's timers run on the fake clock, in steps shorter than the
// script's wait after a scroll. The panel renders its rows on scroll events,
// which come with the browser's real frames: after each step the test waits,
// in real time, until the page has rendered what the script scrolled to.
async function step(z) {
  await z.page.clock.runFor(100);
  for (let i = 0; i < 200 && !(await z.fixture((f) => f.rendered())); i++) await sleep(5);
}

async function paced(z, method, params) {
  const { answer } = await z.start(method, params, 120000);
  let done = false;
  answer.then(() => { done = true; });
  while (!done) await step(z);
  return answer;
}

async function membersOf(z, params) {
  const a = await paced(z, 'groupMembers', call(params));
  if (!a.ok) throw new Error(`groupMembers failed: ${a.data}`);
  return a.data;
}

describe('groupMembers', { concurrency: 4 }, () => {
  it('reads every member of a long virtualised panel once, in order, with roles, friends and stored ids', async () => {
    await env.withPage({ clock: true, scenarioData: big }, async (z) => {
      const answer = await membersOf(z);
      const { members } = answer;
      assert.equal(members.length, 304);
      assert.equal(new Set(members.map((m) => m.name)).size, 304);
      assert.deepEqual(members.slice(0, 5).map((m) => [m.name, m.role, m.me, m.isFriend, m.uid]), [
        ['Quốc Bảo', 'owner', false, true, null],
        ['Minh Tuấn', 'admin', false, true, null],
        ['Lan Anh', 'member', true, true, null],
        ['Khách Phó', 'admin', false, false, null],
        ['Thành viên 001', 'member', false, false, null],
      ]);
      assert.deepEqual(members.slice(8, 10).map((m) => [m.name, m.isFriend]), [['Thành viên 005', true], ['Thành viên 006', false]]);
      assert.equal(members[303].name, 'Thành viên 300');
      assert.equal(avatarPath(members[0].avatar), '/avatars/200000000003.png');
      assert.ok(members.every((m) => m.uid === null));
      assert.equal(answer.total, 1234);
      assert.equal(answer.restricted, false);
      assert.equal(answer.groupId, 'g300000000020');
      assert.equal(answer.name, 'Hội Chợ Xuân');
      assert.equal(answer.me, 'Lan Anh');
      assert.equal(answer.opened.via, 'search');
      assert.deepEqual(answer.memberIds, ['200000000003', '200000000001', '100000000001', '440000000001',
        ...Array.from({ length: 300 }, (_, i) => crowdId(i + 1)), '460000000001']);
      const friends = ['200000000001', '200000000002', '200000000003', '200000000004', '200000000005', '200000000006',
        ...Array.from({ length: 60 }, (_, i) => crowdId(5 * (i + 1)))];
      assert.deepEqual([...answer.friendIds].sort(), friends.sort());

      const progress = z.events('members-progress').map((e) => e.payload);
      assert.equal(progress.length, 61);
      assert.deepEqual(progress[0], { phase: 'names', done: 5, total: 1234 });
      assert.deepEqual(progress.at(-1), { phase: 'done', done: 304, total: 1234 });
      // The panel stays open, back at its top.
      assert.equal(await z.page.evaluate(() => document.querySelector('.member-list-scroll').scrollTop), 0);
      assert.ok(await z.page.evaluate(() => document.querySelectorAll('.chat-box-member__info').length < 40));
    });
  });

  it('with ids reads each profile and keeps one of identical rows', async () => {
    const same = '/avatars/same.png';
    await env.withPage({
      clock: true,
      scenarioData: {
        groups: [{
          id: 'g300000000020', name: 'Hội Chợ Xuân',
          members: [
            '200000000001',
            { id: '440000000001', name: 'Trùng Tên', avatar: same },
            { id: '440000000002', name: 'Trùng Tên', avatar: same },
            { id: '440000000003', name: 'Trùng Tên', avatar: '/avatars/other.png' },
            { id: '440000000004', name: B64 },
            { id: '440000000005', name: 'Không Mở' },
            '100000000001',
          ],
          crowd: 12,
        }],
        faults: { profileNoDialog: ['440000000005'] },
      },
    }, async (z) => {
      const all = await membersOf(z, { withIds: true });
      assert.deepEqual(all.members.slice(0, 5).map((m) => [m.uid, m.name, m.role, m.me]), [
        ['200000000001', 'Minh Tuấn', 'owner', false],
        ['440000000001', 'Trùng Tên', 'member', false],
        ['440000000003', 'Trùng Tên', 'member', false],
        [null, 'Không Mở', 'member', false],
        ['100000000001', 'Lan Anh', 'member', true],
      ]);
      assert.equal(all.members.length, 17);
      assert.equal(all.members[16].uid, crowdId(12));
      assert.equal(all.total, 19);
      assert.equal(await z.page.locator('.zl-modal').count(), 0);
      assert.ok(z.events('members-progress').slice(0, -1).every((e) => e.payload.phase === 'ids'));
    });
  });

  it('a restricted list gives what the page shows, and the stored ids of every member', async () => {
    await env.withPage({
      clock: true,
      scenarioData: {
        groups: [{ id: 'g300000000020', name: 'Hội Chợ Xuân', restricted: true,
          members: ['200000000003', { id: '440000000001', name: 'Khách Phó', role: 'admin' }, '100000000001'], crowd: 20 }],
      },
    }, async (z) => {
      const answer = await membersOf(z);
      assert.equal(answer.restricted, true);
      assert.deepEqual(answer.members.map((m) => [m.name, m.role]), [['Quốc Bảo', 'owner'], ['Khách Phó', 'admin'], ['Lan Anh', 'member']]);
      assert.equal(answer.memberIds.length, 23);
    });
  });

  it('a conversation that is not a group, and a page without its database', async () => {
    await env.withPage({ clock: true }, async (z) => {
      assert.equal(await z.failFast('groupMembers', call({ query: 'Quốc Bảo', targetId: '200000000003' })),
        'đây không phải nhóm (không thấy nút thành viên)');
      await z.page.evaluate(() => window.__fixture.dbReady);
      assert.equal((await z.okFast('friendIds')).length, 6);
      await z.page.evaluate(() => new Promise((resolve) => { indexedDB.deleteDatabase('zdb_100000000001').onsuccess = resolve; }));
      assert.deepEqual(await z.okFast('friendIds'), []);
      const answer = await z.okFast('groupMembers', call({ query: 'Nhóm Bán Hàng', targetId: 'g300000000001' }));
      assert.deepEqual(answer.members.map((m) => m.name), ['Lan Anh', 'Minh Tuấn', 'Thu Hà']);
      assert.deepEqual([answer.memberIds, answer.friendIds, answer.total], [[], [], 3]);
    });
  });

  it('cancelTask stops a running read at its next scroll step; the next read runs normally, up to its limit', async () => {
    await env.withPage({ clock: true, scenarioData: big }, async (z) => {
      const { answer } = await z.start('groupMembers', call({ withIds: true }), 120000);
      while (!z.events('members-progress').length) await step(z);
      await z.call('cancelTask');
      let a = null;
      answer.then((v) => { a = v; });
      while (!a) await step(z);
      assert.deepEqual([a.ok, a.data], [false, 'Đã huỷ']);
      const next = await membersOf(z, { maxMembers: 20 });
      assert.equal(next.members.length, 20);
      assert.deepEqual(z.events('members-progress').at(-1).payload, { phase: 'done', done: 20, total: 20 });
    });
  });

  it('after a read the member list still opens a member\'s conversation for sending', async () => {
    await env.withPage({ clock: true, scenarioData: big }, async (z) => {
      await membersOf(z, { maxMembers: 10 });
      const out = await z.okFast('sendMessage', { query: 'Thành viên 287', targetId: crowdId(287), text: 'Chào bạn', images: null,
        splitImages: false, hidden: false, hiddenPin: null, viaGroupId: 'g300000000020', viaGroupName: 'Hội Chợ Xuân', phone: null });
      assert.deepEqual(out.opened, { via: 'group', groupId: 'g300000000020', name: 'Thành viên 287', uid: crowdId(287) });
      assert.deepEqual(await z.fixture((f) => f.sent().map((m) => m.convId)), [crowdId(287)]);
    });
  });
});
