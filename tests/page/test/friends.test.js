// Friend requests through the page: to a group member from the profile
// dialog, to a phone number's owner from the conversation's strip, their
// recalls, and the recall of every waiting request from the contacts tab.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from '../harness.js';

const env = pageEnv();

const GROUP = { groupQuery: 'Nhóm Bán Hàng', groupId: 'g300000000001' };
const member = (name, uid, extra) => ({ ...GROUP, name, uid, phone: null, ...extra });
const scenario = (extra) => ({ extends: 'friends', ...extra });
const invites = (z) => z.fixture((f) => f.invites());
const dialogs = (z) => z.page.locator('.zl-modal').count();

describe('friend requests to group members', { concurrency: 4 }, () => {
  it('sends with the greeting cut to 150 characters, then finds the request waiting', async () => {
    await env.withPage({ clock: true, scenarioData: scenario() }, async (z) => {
      const long = 'Chào {name} ' + 'ư'.repeat(200);
      const sent = await z.okFast('addFriend', member('Khách Một', '450000000011', { message: long }));
      assert.equal(sent.sent, true);
      assert.deepEqual(sent.buttons, ['Thu hồi lời mời', 'Nhắn tin']);
      const [first] = (await invites(z)).filter((i) => i.id === '450000000011');
      assert.equal(first.message, Array.from(long).slice(0, 150).join(''));
      assert.equal(await dialogs(z), 0);

      const again = await z.okFast('addFriend', member('Khách Một', '450000000011', { message: 'x' }));
      assert.deepEqual(again, { sent: false, already: 'pending', buttons: ['Thu hồi lời mời', 'Nhắn tin'] });
      assert.equal((await invites(z)).filter((i) => i.id === '450000000011').length, 1);
    });
  });

  it('an empty greeting keeps the page\'s own; a friend and a profile without either button send nothing', async () => {
    const data = scenario({ faults: { profileNoMessageButton: ['200000000002'] } });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      assert.equal((await z.okFast('addFriend', member('Khách Hai', '450000000012', { message: '' }))).sent, true);
      const [hai] = (await invites(z)).filter((i) => i.id === '450000000012');
      assert.equal(hai.message, 'Xin chào, mình là Lan Anh. Kết bạn với mình nhé!');

      assert.deepEqual(await z.okFast('addFriend', member('Minh Tuấn', '200000000001', { message: 'x' })),
        { sent: false, already: 'friend', buttons: ['Gọi điện', 'Nhắn tin'] });
      assert.deepEqual(await z.okFast('addFriend', member('Thu Hà', '200000000002', { message: 'x' })),
        { sent: false, already: 'none', buttons: ['Gọi điện'] });
      assert.deepEqual((await invites(z)).map((i) => i.id).sort(), ['400000000003', '450000000012']);
      assert.equal(await dialogs(z), 0);
    });
  });

  it('fails when the greeting box does not open, has no send button, or stays open', async () => {
    const data = scenario({
      faults: { greetingNoOpen: ['450000000011'], greetingNoSend: ['450000000012'], greetingStaysOpen: ['450000000013'] },
    });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      const cases = [
        ['Khách Một', '450000000011', 'Zalo không mở hộp lời mời kết bạn'],
        ['Khách Hai', '450000000012', 'không thấy nút gửi lời mời'],
        ['Khách Ba', '450000000013', 'Zalo không nhận lời mời (hộp vẫn mở)'],
      ];
      for (const [name, uid, text] of cases) {
        assert.equal(await z.failFast('addFriend', member(name, uid, { message: 'Chào' })), text, name);
        assert.equal(await dialogs(z), 0, name);
      }
      assert.deepEqual(await invites(z), [{ id: '400000000003', message: '' }]);
    });
  });

  it('recalls a waiting request; tells a stranger without one, a friend, and a profile that closed', async () => {
    const data = scenario({
      invites: ['450000000011', '450000000012', '450000000013'],
      faults: { recallClosesProfile: ['450000000012'], recallIgnored: ['450000000013'] },
    });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      assert.deepEqual(await z.okFast('recallFriendRequest', member('Khách Một', '450000000011')),
        { recalled: true, state: 'not_pending', buttons: ['Kết bạn', 'Nhắn tin'] });
      assert.deepEqual(await z.okFast('recallFriendRequest', member('Khách Một', '450000000011')),
        { recalled: false, state: 'not_pending', buttons: ['Kết bạn', 'Nhắn tin'] });
      assert.deepEqual(await z.okFast('recallFriendRequest', member('Minh Tuấn', '200000000001')),
        { recalled: false, state: 'friend', buttons: ['Gọi điện', 'Nhắn tin'] });
      // The request went, but nothing was left to show it: never claimed.
      assert.deepEqual(await z.okFast('recallFriendRequest', member('Khách Hai', '450000000012')),
        { recalled: false, state: 'unknown', buttons: [] });
      assert.deepEqual(await z.okFast('recallFriendRequest', member('Khách Ba', '450000000013')),
        { recalled: false, state: 'pending', buttons: ['Thu hồi lời mời', 'Nhắn tin'] });
      assert.deepEqual((await invites(z)).map((i) => i.id), ['450000000013']);
      assert.equal(await dialogs(z), 0);
    });
  });
});

describe('friend requests by phone number', { concurrency: 4 }, () => {
  it('sends from the stranger\'s strip, then finds it waiting; a friend\'s number and a missing strip send nothing', async () => {
    await env.withPage({ clock: true, scenarioData: scenario({ faults: { noStrip: ['400000000001'] } }) }, async (z) => {
      assert.deepEqual(await z.okFast('addFriendByPhone', { phone: '0987654321', message: 'Chào {name}' }),
        { sent: true, matched: 'Khách Số' });
      const [so] = (await invites(z)).filter((i) => i.id === '400000000002');
      assert.equal(so.message, 'Chào {name}');
      assert.deepEqual(await z.okFast('addFriendByPhone', { phone: '0987654321', message: 'x' }),
        { sent: false, already: 'pending', matched: 'Khách Số' });
      assert.deepEqual(await z.okFast('addFriendByPhone', { phone: '0901234567', message: 'x' }),
        { sent: false, already: 'friend', matched: 'Minh Tuấn' });
      assert.deepEqual(await z.okFast('addFriendByPhone', { phone: '0912345678', message: 'x' }),
        { sent: false, already: 'none', matched: 'Khách Lạ' });
      assert.equal(await z.failFast('addFriendByPhone', { phone: '0999999999', message: 'x' }),
        'không tìm thấy tài khoản Zalo cho số 0999999999 (không có Zalo, hoặc Zalo đã chặn tìm theo số hôm nay)');
      assert.equal(await dialogs(z), 0);
    });
  });

  it('recalls a waiting request; tells a number without one, a friend\'s number, and a strip that went away', async () => {
    const data = scenario({ invites: ['400000000001', '400000000003'], faults: { stripGoneAfterRecall: ['400000000001'] } });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      assert.deepEqual(await z.okFast('recallFriendRequestByPhone', { phone: '0977000111' }), { recalled: true, state: 'not_pending' });
      assert.deepEqual(await z.okFast('recallFriendRequestByPhone', { phone: '0977000111' }), { recalled: false, state: 'not_pending' });
      assert.deepEqual(await z.okFast('recallFriendRequestByPhone', { phone: '0901234567' }), { recalled: false, state: 'friend' });
      assert.deepEqual(await z.okFast('recallFriendRequestByPhone', { phone: '0912345678' }), { recalled: false, state: 'unknown' });
      assert.deepEqual(await invites(z), []);
      assert.equal(await dialogs(z), 0);
    });
  });
});

describe('recalling every waiting request', { concurrency: 4 }, () => {
  it('recalls them one by one in list order and goes back to the messages tab', async () => {
    const data = scenario({ invites: ['450000000011', '400000000002', '400000000003'] });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      // A cancel left over from an earlier task does not stop this one.
      await z.ok('cancelTask', null);
      assert.deepEqual(await z.okFast('recallAllPending', null),
        { recalled: 3, names: ['Khách Một', 'Khách Số', 'Khách Chờ'], emptyAfter: true });
      assert.deepEqual(await invites(z), []);
      assert.equal((await z.fixture((f) => f.state())).tab, 'messages');
      assert.deepEqual(await z.okFast('recallAllPending', null), { recalled: 0, names: [], emptyAfter: true });
    });
  });

  it('stops at a cancel between two invitations, and names the one that would not go', async () => {
    const data = scenario({ invites: ['450000000011', '400000000002'] });
    await env.withPage({ clock: true, scenarioData: data }, async (z) => {
      // Page time stands still between the steps: on a loaded machine it ran
      // on to the second recall before the cancel got there.
      await z.pauseClock();
      const { answer } = await z.start('recallAllPending', null, 120000);
      for (let i = 0; i < 400 && (await invites(z)).length !== 1; i++) await z.page.clock.runFor(100);
      await z.ok('cancelTask', null);
      const a = await z.settle(answer);
      assert.deepEqual([a.ok, a.data], [false, 'Đã huỷ']);
      assert.deepEqual((await invites(z)).map((i) => i.id), ['400000000002']);
    });
    await env.withPage({ clock: true, scenarioData: scenario({ faults: { recallIgnored: ['400000000003'] } }) }, async (z) => {
      assert.equal(await z.failFast('recallAllPending', null), 'Zalo không thu hồi được lời mời của Khách Chờ (đã thu hồi 0)');
    });
  });
});
