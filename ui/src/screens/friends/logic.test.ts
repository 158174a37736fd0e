import { describe, expect, it } from "vitest";
import { todayStart } from "../../lib/format";
import { clampNumber } from "../../lib/NumberField";
import {
  bulkNotice,
  type BulkProgress,
  type FriendRow,
  type FriendSettings,
  listCountText,
  memberImportText,
  nextBulk,
  NUMBER_FIELDS,
  phoneImportText,
  pickableGroups,
  recallAllText,
  summaryText,
  timeText,
} from "./logic";

const NOW = 1_800_000_000_000;
const row = (id: string, o: Partial<FriendRow> = {}): FriendRow => ({
  id,
  uid: `45${id}`,
  name: `Người ${id}`,
  groupId: "g1",
  groupName: "Nhóm Bán Hàng",
  phone: null,
  status: "queued",
  error: null,
  message: null,
  createdAt: NOW / 1000 - 120,
  sentAt: null,
  recalledAt: null,
  updatedAt: NOW / 1000 - 120,
  ...o,
});
const settings = (o: Partial<FriendSettings> = {}): FriendSettings => ({
  enabled: true,
  autoRecall: false,
  perDay: 30,
  gapSecs: 90,
  recallDays: 7,
  message: "Chào {name}",
  phoneMessage: "Chào",
  ...o,
});

describe("number fields", () => {
  it.each([
    ["perDay", "0", 1],
    ["perDay", "", 1],
    ["perDay", "-5", 1],
    ["perDay", "35", 35],
    ["perDay", "500", 200],
    ["perDay", "12.7", 12],
    ["perDay", "abc", 1],
    ["perDay", "1e30", 200],
    ["gapSecs", "10", 20],
    ["gapSecs", "", 20],
    ["gapSecs", "20", 20],
    ["gapSecs", "45", 45],
    ["recallDays", "0", 1],
    ["recallDays", "14", 14],
  ] as const)("%s typed %j keeps %d", (field, typed, want) => {
    expect(clampNumber(typed, NUMBER_FIELDS[field])).toBe(want);
  });
});

describe("texts", () => {
  it.each([
    [{ added: 3, alreadyListed: 0, alreadyFriends: 0, me: 0, invalid: 0 }, 'Nhóm "Nhóm Bán Hàng": thêm 3 người'],
    [
      { added: 2, alreadyListed: 1, alreadyFriends: 2, me: 1, invalid: 4 },
      'Nhóm "Nhóm Bán Hàng": thêm 2 người, 1 đã có trong danh sách, 2 đã là bạn bè, bỏ qua dòng của chính bạn, 4 dòng không có ID',
    ],
    [{ added: 0, alreadyListed: 0, alreadyFriends: 5, me: 0, invalid: 0 }, 'Nhóm "Nhóm Bán Hàng": thêm 0 người, 5 đã là bạn bè'],
  ])("members import %o", (s, want) => {
    expect(memberImportText({ ...s, groupName: "Nhóm Bán Hàng" })).toBe(want);
  });

  const tail = ". Mỗi lời mời theo số tốn một lượt tìm theo SĐT của Zalo (hạn mức ở Cài đặt → Giờ gửi an toàn).";
  it.each([
    [{ added: 4, alreadyListed: 0, invalid: 0 }, "Thêm 4 số điện thoại vào hàng chờ" + tail],
    [{ added: 1, alreadyListed: 2, invalid: 3 }, "Thêm 1 số điện thoại vào hàng chờ, 2 số đã có, bỏ 3 dòng không phải số hợp lệ" + tail],
  ])("phone import %o", (s, want) => expect(phoneImportText(s)).toBe(want));

  it.each([
    [{ recalled: 0, names: [] }, "Zalo không có lời mời nào đang chờ"],
    [{ recalled: 2, names: ["An", "Bình"] }, "Đã thu hồi 2 lời mời trên Zalo: An, Bình"],
    [{ recalled: 6, names: ["A", "B", "C", "D", "E", "F"] }, "Đã thu hồi 6 lời mời trên Zalo: A, B, C, D, E…"],
  ])("zalo-wide recall %o", (s, want) => expect(recallAllText(s)).toBe(want));

  const bulk = (o: Partial<BulkProgress>): BulkProgress => ({ accountId: "a1", kind: "tool", done: 2, total: 5, running: true, ...o });
  it.each([
    [bulk({}), "Đang thu hồi lời mời do tool gửi: 2/5…"],
    [bulk({ kind: "zalo", note: "Đang mở Lời mời kết bạn trong cửa sổ Zalo…" }), "Đang mở Lời mời kết bạn trong cửa sổ Zalo…"],
    [bulk({ kind: "zalo", note: null }), "Đang thu hồi trên Zalo…"],
  ])("bulk notice %o", (p, want) => expect(bulkNotice(p)).toBe(want));

  it.each([
    [row("1", { status: "sent", sentAt: NOW / 1000 - 7200 }), "gửi 2 giờ"],
    [row("2", { status: "recalled", recalledAt: NOW / 1000 - 30 }), "thu hồi vừa xong"],
    [row("3", { status: "accepted", updatedAt: NOW / 1000 - 3 * 86400 }), "nhận 3 ngày"],
    [row("4", { status: "queued" }), "thêm 2 phút"],
    [row("5", { status: "failed" }), "thêm 2 phút"],
    [row("6", { status: "skipped" }), ""],
  ])("time of %o", (r, want) => expect(timeText(r, NOW)).toBe(want));
});

describe("counts", () => {
  const start = todayStart(NOW);
  const rows = [
    row("1", { status: "sent", sentAt: start }),
    row("2", { status: "sent", sentAt: start - 1 }),
    row("3", { status: "accepted", sentAt: start + 50 }),
    row("4"),
    row("5", { groupId: "g2" }),
    row("6", { phone: "0901234567", groupId: "" }),
  ];

  it("counts sent today from the day's start at UTC+7, whatever the status now", () => {
    expect(summaryText(rows, settings(), null, NOW)).toBe(
      "Hôm nay đã gửi 2/30 · 3 chờ gửi · 2 đang chờ trả lời · 1 đã kết bạn",
    );
  });

  it("shows 20 as the limit before settings load, and the saved switches once loaded", () => {
    expect(summaryText([], null, null, NOW)).toBe("Hôm nay đã gửi 0/20 · 0 chờ gửi · 0 đang chờ trả lời · 0 đã kết bạn");
    // the limit is the form's, the switches the saved ones
    expect(summaryText([], settings({ perDay: 50 }), settings({ enabled: false, autoRecall: true }), NOW)).toBe(
      "Hôm nay đã gửi 0/50 · 0 chờ gửi · 0 đang chờ trả lời · 0 đã kết bạn · tự động gửi tắt · tự động thu hồi đang bật",
    );
  });

  it("counts groups among rows without a phone", () => {
    expect(listCountText(rows)).toBe("Đang có 6 người trong danh sách: 5 từ 2 nhóm, 1 theo số điện thoại.");
    expect(listCountText([])).toBe("Chưa có ai trong danh sách.");
  });

  it("offers only visible groups with real ids", () => {
    const groups = [
      { id: "g1", name: "A", kind: "group", hidden: false },
      { id: "g2", name: "B", kind: "group", hidden: true },
      { id: "h:abc", name: "C", kind: "group", hidden: false },
    ];
    expect(pickableGroups(groups).map((g) => g.id)).toEqual(["g1"]);
  });
});

describe("bulk progress", () => {
  const p = (o: Partial<BulkProgress>): BulkProgress => ({ accountId: "a1", kind: "tool", done: 0, total: 3, running: true, ...o });
  it.each([
    ["own running payload is kept", null, p({ done: 1 }), p({ done: 1 })],
    ["own stop clears", p({}), p({ running: false, done: 3 }), null],
    ["another account's payload changes nothing", p({ done: 1 }), p({ accountId: "a2", running: false }), p({ done: 1 })],
    ["another account's run is not shown", null, p({ accountId: "a2" }), null],
    ["a payload that is not an object is ignored", p({}), null, p({})],
  ])("%s", (_name, cur, payload, want) => {
    expect(nextBulk(cur, payload, "a1")).toEqual(want);
  });
});
