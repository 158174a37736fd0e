import { beforeEach, describe, expect, it } from "vitest";
import {
  filterContacts,
  importedRecipients,
  isAvatarAddress,
  kindSegments,
  recipientSummary,
  sendHandOver,
  type Recipient,
} from "../../lib/recipients";
import { membersToAdd, phonesToAdd } from "./imports";
import { rec } from "./testRecipients";


const ids = (l: Recipient[]) => l.map((r) => r.id);
const base = { filter: "", kind: "all", tag: "", sort: "name" as "name" | "recent" };

describe("filterContacts", () => {
  const list = [
    rec({ id: "f1", name: "Nguyễn  Văn   An", tags: ["khách"] }),
    rec({ id: "f2", name: "Trần Thị Ánh", excluded: true }),
    rec({ id: "g1", kind: "group", name: "Nhóm Chợ Đêm", tags: ["khách", "sỉ"] }),
    rec({ id: "m1", kind: "member", name: "Lê Văn Ân" }),
    rec({ id: "p:0901234567", kind: "phone", name: "0901234567" }),
  ];
  it.each([
    ["white space folded, case ignored", { filter: "  văn an " }, ["f1"]],
    ["diacritics kept: an is not ân", { filter: "văn ân" }, ["m1"]],
    ["a tab and a newline fold like blanks", { filter: "nguyễn\tvăn\nan" }, ["f1"]],
    ["kind", { kind: "group" }, ["g1"]],
    ["imported kinds", { kind: "phone" }, ["p:0901234567"]],
    ["a label", { tag: "khách" }, ["f1", "g1"]],
    ["the excluded filter", { tag: "__excluded" }, ["f2"]],
    ["a label nobody has", { tag: "__none" }, []],
    ["kind and label together", { kind: "friend", tag: "khách" }, ["f1"]],
    ["name sort keeps the given order", {}, ["f1", "f2", "g1", "m1", "p:0901234567"]],
  ])("%s", (_, o, want) => {
    expect(ids(filterContacts(list, { ...base, ...o }))).toEqual(want);
  });

  it("recent: pinned first, then newest message, then the vi comparison of names", () => {
    const names = ["Đào", "Dũng", "Ánh", "Bình", "Ân"];
    const l = [
      rec({ id: "old", name: "Zed", lastMsgAt: 100 }),
      ...names.map((n) => rec({ id: n, name: n })),
      rec({ id: "pin-old", name: "Yến", pinned: true, lastMsgAt: 50 }),
      rec({ id: "new", name: "Xuân", lastMsgAt: 900 }),
      rec({ id: "pin-new", name: "Vy", pinned: true, lastMsgAt: 60 }),
    ];
    const out = ids(filterContacts(l, { ...base, sort: "recent" as const }));
    expect(out.slice(0, 4)).toEqual(["pin-new", "pin-old", "new", "old"]);
    // The rest have no time: ordered as the platform's Vietnamese collation orders them.
    expect(out.slice(4)).toEqual([...names].sort(new Intl.Collator("vi").compare));
    expect(l.map((r) => r.id)[0]).toBe("old"); // the input list is left as it was
  });
});

describe("kinds and summaries", () => {
  it("adds the imported kinds with their counts", () => {
    expect(kindSegments([])).toEqual([
      ["all", "Tất cả"],
      ["friend", "Bạn bè"],
      ["group", "Nhóm"],
    ]);
    const imported = [rec({ id: "1", kind: "member" }), rec({ id: "2", kind: "member" }), rec({ id: "p:1", kind: "phone" })];
    expect(kindSegments(imported).slice(3)).toEqual([
      ["member", "Thành viên nhóm (2)"],
      ["phone", "Số điện thoại (1)"],
    ]);
  });
  it.each([
    [[], "0 người nhận"],
    [["friend", "member", "phone"], "3 người"],
    [["group"], "1 nhóm"],
    [["friend", "group", "group"], "1 người, 2 nhóm"],
  ])("%j -> %s", (kinds, want) => {
    expect(recipientSummary(kinds.map((kind) => ({ kind })))).toBe(want);
  });
  it.each([
    ["https://s120.zalo.me/a.jpg", true],
    ["HTTP://x/a.png", true],
    ["data:image/png;base64,AAAA", true],
    ["data:text/html,<b>x</b>", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["//evil/a.png", false],
    [null, false],
  ])("avatar %s shown: %s", (url, shown) => {
    expect(isAvatarAddress(url)).toBe(shown);
  });
});

describe("imports", () => {
  const row = (uid: string, name = "") => ({ uid, name, groupId: "g9", groupName: "Chợ Đêm" });
  it("skips ids already listed and ids repeated inside the file, keeping file order", () => {
    const first = membersToAdd("a1", [row("200000000001", "An"), row("200000000002"), row("200000000001", "An lần 2")], [
      "200000000009",
    ]);
    expect(ids(first.added)).toEqual(["200000000001", "200000000002"]);
    expect(first.skipped).toBe(1);
    expect(first.added[1]).toEqual({
      accountId: "a1",
      id: "200000000002",
      kind: "member",
      name: "200000000002",
      avatar: null,
      source: "csv",
      hidden: false,
      raw: null,
      pinned: false,
      unread: 0,
      lastMsgAt: null,
      excluded: false,
      tags: [],
      viaGroupId: "g9",
      viaGroupName: "Chợ Đêm",
    });
    // The same file again adds nothing.
    const again = membersToAdd("a1", [row("200000000001"), row("200000000002")], ids(first.added));
    expect(again).toEqual({ added: [], skipped: 2 });
  });
  it("phones get the p: id, the number as name when there is none", () => {
    const got = phonesToAdd("a1", [{ phone: "0901234567", name: "" }, { phone: "0907654321", name: "Chị Hoa" }], [
      "p:0907654321",
    ]);
    expect(got.skipped).toBe(1);
    expect(got.added.map((r: Recipient) => [r.id, r.name, r.phone, r.kind])).toEqual([
      ["p:0901234567", "0901234567", "0901234567", "phone"],
    ]);
  });
});

describe("stores", () => {
  beforeEach(() => localStorage.clear());
  it("keeps imported recipients per account; an empty list removes the key", () => {
    importedRecipients.save("a1", [rec({ id: "200000000001", kind: "member" })]);
    expect(ids(importedRecipients.load("a1"))).toEqual(["200000000001"]);
    expect(importedRecipients.load("a2")).toEqual([]);
    importedRecipients.save("a1", []);
    expect(localStorage.getItem("vireolan:imported_members:a1")).toBeNull();
    localStorage.setItem("vireolan:imported_members:a1", "{not json");
    expect(importedRecipients.load("a1")).toEqual([]);
  });
  it("the hand-over is taken once", () => {
    sendHandOver.give("a1", ["x", "y"]);
    expect(sendHandOver.take("a2")).toBeUndefined();
    expect(sendHandOver.take("a1")).toEqual(["x", "y"]);
    expect(sendHandOver.take("a1")).toBeUndefined();
  });
});
