// Sending to a group member through the group's member list and the
// member's profile dialog.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

// A big group: the member panel is virtualised, the last members need scrolling.
const crowd = Array.from({ length: 60 }, (_, i) => ({ id: String(410000000001 + i), name: `Thành viên ${String(i + 1).padStart(2, '0')}` }));
const scenarioData = {
  groups: [
    { id: 'g300000000001', name: 'Nhóm Bán Hàng', members: ['100000000001', '200000000001', '200000000002', ...crowd, { id: '420000000001', name: 'Minh Tuấn' }], totalMember: 64 },
  ],
  faults: { profileNoMessageButton: ['410000000003'] },
};

const viaGroup = (name, uid) => ({ query: name, targetId: uid, text: 'Chào bạn, mình ở nhóm Bán Hàng', images: null, splitImages: false,
  hidden: false, hiddenPin: null, viaGroupId: 'g300000000001', viaGroupName: 'Nhóm Bán Hàng', phone: null });

describe('sending through a group', { concurrency: 4 }, () => {
  it('opens a friend and a stranger from the member list and leaves no dialog open', async () => {
    await env.withPage({ scenarioData }, async (z) => {
      const friend = await z.ok('sendMessage', viaGroup('Thu Hà', '200000000002'));
      assert.deepEqual(friend, { opened: { via: 'group', groupId: 'g300000000001', name: 'Thu Hà', uid: '200000000002' }, sent: true, via: 'button', images: 0 });
      const far = await z.ok('sendMessage', viaGroup('Thành viên 58', '410000000058'));
      assert.equal(far.opened.uid, '410000000058');
      // Two members called Minh Tuấn: the id decides.
      await z.ok('sendMessage', viaGroup('Minh Tuấn', '420000000001'));
      assert.deepEqual(await z.fixture((f) => f.sent().map((m) => m.convId)), ['200000000002', '410000000058', '420000000001']);
      assert.equal(await z.page.locator('.zl-modal').count(), 0);
    });
  });

  it('reports a member who is gone, an id that does not match, and a profile without "Nhắn tin"', async () => {
    await env.withPage({ clock: true, scenarioData }, async (z) => {
      assert.equal(await z.failFast('sendMessage', viaGroup('Người Đã Rời', '430000000001')),
        "không thấy 'Người Đã Rời' trong nhóm Nhóm Bán Hàng (đã rời nhóm?)");
      assert.equal(await z.failFast('sendMessage', viaGroup('Thu Hà', '430000000002')),
        'có người tên này trong nhóm nhưng ID không khớp');
      assert.equal(await z.failFast('sendMessage', viaGroup('Thành viên 03', '410000000003')),
        'hồ sơ của Thành viên 03 không có nút Nhắn tin');
      assert.equal(await z.page.locator('.zl-modal').count(), 0);
      assert.deepEqual(await z.fixture((f) => f.sent()), []);
    });
  });

  it('a conversation that is not a group has no member list to open', async () => {
    await env.withPage({ clock: true }, async (z) => {
      const call = { ...viaGroup('Thu Hà', '200000000002'), viaGroupId: '200000000003', viaGroupName: 'Quốc Bảo' };
      assert.equal(await z.failFast('sendMessage', call), 'không mở được danh sách thành viên của nhóm Quốc Bảo');
    });
  });
});
