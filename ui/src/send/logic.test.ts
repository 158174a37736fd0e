import { describe, expect, it, vi } from "vitest";
import { localToUnix } from "../lib/format";
import type { Recipient } from "../lib/recipients";
import {
  expandGroups,
  NUMBER_BOUNDS,
  planBatch,
  roundStarts,
  scheduleText,
  selectedRecipients,
  type SendForm,
  successText,
  targetOf,
  weekdayOf,
} from "./logic";
import { clampNumber } from "../lib/NumberField";

// Wall-clock text at UTC+7 of Unix seconds, to read the tables.
const at7 = (t: number) => new Date((t + 25200) * 1000).toISOString().slice(0, 16).replace("T", " ");

const sched = (o: Partial<SendForm>) => ({
  mode: "daily",
  startDate: "2027-03-01",
  endDate: "2027-03-01",
  sendTime: "08:00",
  weekdays: [1, 3, 5],
  monthDay: 1,
  ...o,
});

describe("round start times (machine in New York, times at UTC+7)", () => {
  it("runs in another zone than the schedule's", () => {
    expect(new Date(0).getTimezoneOffset()).not.toBe(-420);
  });

  it.each([
    ["daily 1 Mar → 1 Mar", { mode: "daily" }, ["2027-03-01 08:00"]],
    ["daily over three days", { mode: "daily", endDate: "2027-03-03" }, ["2027-03-01 08:00", "2027-03-02 08:00", "2027-03-03 08:00"]],
    ["end before start", { mode: "daily", startDate: "2027-03-02" }, []],
    [
      "monthly 31 from 15 Jan to 15 May",
      { mode: "monthly", monthDay: 31, startDate: "2027-01-15", endDate: "2027-05-15", sendTime: "09:30" },
      ["2027-01-31 09:30", "2027-02-28 09:30", "2027-03-31 09:30", "2027-04-30 09:30"],
    ],
    [
      "monthly 31 in a leap year",
      { mode: "monthly", monthDay: 31, startDate: "2028-01-15", endDate: "2028-05-15" },
      ["2028-01-31 08:00", "2028-02-29 08:00", "2028-03-31 08:00", "2028-04-30 08:00"],
    ],
    [
      "monthly on a day before the start day begins next month",
      { mode: "monthly", monthDay: 10, startDate: "2027-01-15", endDate: "2027-03-09" },
      ["2027-02-10 08:00"],
    ],
    [
      "monthly across the year's end",
      { mode: "monthly", monthDay: 5, startDate: "2027-12-01", endDate: "2028-01-31" },
      ["2027-12-05 08:00", "2028-01-05 08:00"],
    ],
    [
      // 4 March 2027 is a Thursday: every round is a Thursday whatever is ticked
      "weekly from a Thursday",
      { mode: "weekly", startDate: "2027-03-04", endDate: "2027-03-25", weekdays: [1] },
      ["2027-03-04 08:00", "2027-03-11 08:00", "2027-03-18 08:00", "2027-03-25 08:00"],
    ],
    [
      "weekdays Mon, Wed, Fri over a week",
      { mode: "weekdays", startDate: "2027-03-01", endDate: "2027-03-07" },
      ["2027-03-01 08:00", "2027-03-03 08:00", "2027-03-05 08:00"],
    ],
    [
      // 23:30 at UTC+7 is still the same day there while it is the day before in UTC
      "weekdays late at night count the day at UTC+7",
      { mode: "weekdays", startDate: "2027-03-01", endDate: "2027-03-02", sendTime: "06:30", weekdays: [1] },
      ["2027-03-01 06:30"],
    ],
    ["weekdays with none ticked", { mode: "weekdays", endDate: "2027-03-31", weekdays: [] }, []],
  ])("%s", (_name, over, want) => {
    expect((roundStarts(sched(over)) ?? []).map(at7)).toEqual(want);
  });

  it("has no list without a start date, an end date or a time", () => {
    for (const o of [{ startDate: "" }, { endDate: "" }, { sendTime: "" }]) expect(roundStarts(sched(o))).toBeNull();
  });

  it.each([
    ["daily", { mode: "daily", endDate: "2033-12-31" }],
    ["weekdays", { mode: "weekdays", endDate: "2040-12-31", weekdays: [0, 1, 2, 3, 4, 5, 6] }],
    ["monthly", { mode: "monthly", endDate: "2300-12-31" }],
  ])("%s stops at 2,000 rounds", (_m, over) => {
    const r = roundStarts(sched(over))!;
    expect(r.length).toBe(2000);
    expect(scheduleText(sched(over), r, 3)).toContain(" Sẽ gửi 2000 lượt × 3 người nhận = 6000 tin.");
  });

  it("reads weekdays at UTC+7", () => {
    // 2027-03-01 00:30 at UTC+7 is a Monday, though still Sunday in UTC and in New York
    expect(weekdayOf(localToUnix("2027-03-01", "00:30"))).toBe(1);
  });
});

describe("the schedule description", () => {
  it("weekdays: ticked days Monday first, the round count", () => {
    const s = sched({ mode: "weekdays", weekdays: [5, 1, 3], endDate: "2027-03-14" });
    expect(scheduleText(s, roundStarts(s), 4)).toBe(
      "Gửi lúc 08:00 vào T2, T4, T6 hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Sẽ gửi 6 lượt × 4 người nhận = 24 tin.",
    );
  });
  it("weekdays with none ticked, and an empty list", () => {
    const s = sched({ mode: "weekdays", weekdays: [] });
    expect(scheduleText(s, roundStarts(s), 1)).toBe(
      "Gửi lúc 08:00 vào (chưa chọn thứ) hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Chưa tạo ra lượt gửi nào.",
    );
  });
  it("without dates, no count", () => {
    expect(scheduleText(sched({ mode: "daily", startDate: "" }), null, 1)).toBe(
      "Mỗi ngày gửi một lần lúc 08:00, từ ngày bắt đầu đến hết ngày kết thúc.",
    );
  });
});

describe("number fields", () => {
  it.each([
    ["repeat", "1", 2],
    ["repeat", "", 2],
    ["repeat", "5", 5],
    ["repeat", "2.5", 2],
    ["repeatEvery", "0", 1],
    ["repeatEvery", "90", 90],
    ["repeatEvery", "1.5", 1.5],
    ["monthDay", "", 1],
    ["monthDay", "abc", 1],
    ["monthDay", "40", 31],
    ["monthDay", "0", 1],
    ["gap", "", 2],
    ["gap", "12", 12],
    ["gap", "2.5", 2],
  ] as Array<[keyof typeof NUMBER_BOUNDS, string, number]>)("%s field: %j is used as %d", (field, v, want) => {
    expect(clampNumber(v, NUMBER_BOUNDS[field])).toBe(want);
  });
});

const r = (id: string, o: Partial<Recipient> = {}): Recipient => ({
  accountId: "a1",
  id,
  kind: "friend",
  name: `Tên ${id}`,
  avatar: null,
  source: null,
  hidden: false,
  raw: null,
  pinned: false,
  unread: 0,
  lastMsgAt: null,
  excluded: false,
  tags: [],
  ...o,
});

describe("recipients", () => {
  it("the selection is every selected id of the whole list, in its order, whatever is shown", () => {
    const all = [r("u1"), r("g1", { kind: "group" }), r("u2"), r("m1", { kind: "member" })];
    // ids selected in another order, one of them no longer listed
    expect(selectedRecipients(all, ["m1", "gone", "u1", "g1"]).map((x) => x.id)).toEqual(["u1", "g1", "m1"]);
  });

  it.each([
    [r("u1"), { id: "u1", name: "Tên u1" }],
    [r("m1", { kind: "member", viaGroupId: "g9", viaGroupName: "Nhóm 9" }), { id: "m1", name: "Tên m1", viaGroupId: "g9", viaGroupName: "Nhóm 9" }],
    [r("p:0901", { kind: "phone", phone: "0901" }), { id: "p:0901", name: "Tên p:0901", phone: "0901" }],
  ])("target of %o", (rec, want) => {
    expect(targetOf(rec)).toEqual(want);
  });

  it("member expansion adds each member once, to the first group that lists it, never a selected recipient again", async () => {
    const g1 = r("g1", { kind: "group", name: "Nhóm A" });
    const g2 = r("g2", { kind: "group", name: "Nhóm B" });
    const g3 = r("g3", { kind: "group", name: "Nhóm C" });
    const members: Record<string, Array<{ uid: string | null; name: string }>> = {
      g1: [{ uid: "x1", name: "X1" }, { uid: "u1", name: "U1" }, { uid: null, name: "không id" }],
      g2: [{ uid: "x1", name: "X1" }, { uid: "x2", name: "X2" }],
      g3: [{ uid: "x2", name: "X2" }],
    };
    const warn = vi.fn();
    const out = await expandGroups(
      [targetOf(r("u1")), targetOf(g1), targetOf(g2), targetOf(g3)],
      [g1, g2, g3],
      async (g) => members[g.id],
      warn,
    );
    expect(out).toEqual([
      { id: "u1", name: "Tên u1" },
      { id: "x1", name: "X1", viaGroupId: "g1", viaGroupName: "Nhóm A" },
      { id: "x2", name: "X2", viaGroupId: "g2", viaGroupName: "Nhóm B" },
    ]);
    expect(warn.mock.calls).toEqual([["Nhóm C"]]);
  });

  it("a member listing failure ends the expansion", async () => {
    const g1 = r("g1", { kind: "group" });
    await expect(expandGroups([], [g1], () => Promise.reject("Zalo không mở được nhóm"), () => {})).rejects.toBe(
      "Zalo không mở được nhóm",
    );
  });
});

const form = (o: Partial<SendForm>): SendForm => ({
  ...sched({ mode: "once" }),
  text: "{Chào|Hi} {name}",
  when: "",
  gap: 5,
  repeat: 2,
  repeatEvery: 60,
  images: ["/home/u/a.png"],
  batchName: "",
  split: true,
  ...o,
});
const T = [{ id: "u1", name: "An" }];

describe("add_jobs arguments", () => {
  it.each([
    [
      "once, now",
      form({}),
      true,
      { runAt: null, repeat: 1, repeatEverySecs: 3600, roundStarts: null },
      1,
    ],
    [
      "once, scheduled: the typed time read at UTC+7",
      form({ when: "2027-03-01T08:15" }),
      false,
      { runAt: localToUnix("2027-03-01", "08:15"), repeat: 1, repeatEverySecs: 3600, roundStarts: null },
      1,
    ],
    [
      "count: rounds and minutes",
      form({ mode: "count", repeat: 3, repeatEvery: 1.5 }),
      true,
      { runAt: null, repeat: 3, repeatEverySecs: 90, roundStarts: null },
      3,
    ],
    [
      "recurring: the round list, one repeat",
      form({ mode: "daily", startDate: "2027-03-01", endDate: "2027-03-02", batchName: "KM" }),
      false,
      {
        runAt: null,
        repeat: 1,
        repeatEverySecs: 0,
        roundStarts: [localToUnix("2027-03-01", "08:00"), localToUnix("2027-03-02", "08:00")],
        batchName: "KM",
      },
      2,
    ],
  ])("%s", (_n, f, now, want, rounds) => {
    const plan = planBatch("a1", T, f, now);
    expect(plan).toEqual({
      args: {
        accountId: "a1",
        targets: T,
        text: "{Chào|Hi} {name}",
        gapSecs: 5,
        images: ["/home/u/a.png"],
        splitImages: true,
        batchName: "",
        ...want,
      },
      rounds,
    });
  });

  it.each([
    [form({ mode: "daily", startDate: "" }), "Chọn ngày bắt đầu cho lịch lặp"],
    [form({ mode: "daily", endDate: "" }), "Chọn ngày kết thúc cho lịch lặp"],
    [form({ mode: "daily", sendTime: "" }), "Chọn giờ gửi"],
    [form({ mode: "daily", startDate: "2027-03-05" }), "Ngày kết thúc phải từ ngày bắt đầu trở đi"],
    [form({ mode: "weekdays", weekdays: [] }), "Chọn ít nhất một thứ trong tuần"],
    // 1 March 2027 is a Monday
    [form({ mode: "weekdays", weekdays: [0] }), "Khoảng thời gian không tạo ra lượt gửi nào"],
    [form({ when: "" }), "Chọn thời gian gửi"],
  ])("refuses %#: %s", (f, text) => {
    expect(planBatch("a1", T, f, false)).toEqual({ error: text });
  });

  it.each([
    ["once", 3, 1, 0, "Đã tạo 3 lệnh gửi. Theo dõi ở tab Lịch gửi."],
    ["count", 6, 2, 2, "Đã tạo 6 lệnh gửi (2 lần), bỏ qua 2 liên hệ loại trừ. Theo dõi ở tab Lịch gửi."],
    ["weekdays", 9, 3, 0, "Đã tạo 9 lệnh gửi (3 lượt theo thứ đã chọn)"],
    ["monthly", 4, 4, 1, "Đã tạo 4 lệnh gửi (4 lượt hằng tháng, bỏ qua 1 liên hệ loại trừ)"],
  ])("success toast %s", (mode, jobs, rounds, excluded, want) => {
    expect(successText(mode, jobs, rounds, excluded)).toBe(want);
  });
});
