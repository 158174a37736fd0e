import { clampNumber } from "../../lib/NumberField";
import { describe, expect, it } from "vitest";
import { todayStart } from "../../lib/format";
import {
  COOLDOWN_BOUNDS,
  cooldownRounded,
  deleteQuestion,
  formFromRule,
  keywordPieces,
  type LogEntry,
  newForm,
  replyPlaceholder,
  type Rule,
  ruleDetails,
  ruleToSave,
  todayCounts,
} from "./logic";

const rule = (o: Partial<Rule> = {}): Rule => ({
  id: "r1",
  accountId: "a1",
  keywords: "giá",
  matchMode: "contains",
  scope: "all",
  reply: "Dạ",
  cooldownSecs: 1800,
  enabled: true,
  ...o,
});

describe("keyword pieces", () => {
  it.each([
    ["comma, semicolon and line break with blanks", " giá , ship;bảng giá\n  size ", ["giá", "ship", "bảng giá", "size"]],
    ["Windows line breaks and empty pieces", "giá\r\n\r\n,,ship;", ["giá", "ship"]],
    ["one word", "alo", ["alo"]],
    ["only separators", " ,;\n ", []],
  ])("%s", (_, text, want) => {
    expect(keywordPieces(text)).toEqual(want);
  });

  it("the delete question names the first piece alone", () => {
    expect(deleteQuestion(rule({ keywords: "  giá ;ship\nsize, màu" }))).toBe('Xoá luật "giá"?');
  });
});

describe("cooldown between minutes and seconds", () => {
  const typed = (cooldown: string) => ({ ...newForm(), keywords: "giá", reply: "Dạ", cooldown });
  it.each([
    ["0", 0],
    ["1.5", 90],
    ["30", 1800],
    ["", 0],
    ["abc", 0],
  ])("a new rule with %j minutes is sent as %d s", (cooldown, secs) => {
    const out = ruleToSave("a1", "new", typed(cooldown), []);
    expect(out).toEqual({
      record: { accountId: "a1", id: null, keywords: "giá", matchMode: "contains", scope: "all", reply: "Dạ", cooldownSecs: secs, enabled: true },
      heldOff: null,
    });
  });

  it.each([
    [90, "2", true],
    [120, "2", false],
    [20, "0", true],
    [0, "0", false],
  ])("a stored %d s shows %j minutes (rounded note: %s), and saved untouched stays as stored", (secs, shown, note) => {
    const form = formFromRule(rule({ cooldownSecs: secs }));
    expect(form.cooldown).toBe(shown);
    expect(cooldownRounded(form)).toBe(note);
    const out = ruleToSave("a1", "r1", form, [rule({ cooldownSecs: secs })]);
    expect("record" in out && out.record.cooldownSecs).toBe(secs);
  });

  it("a changed field is what is sent", () => {
    const form = { ...formFromRule(rule({ cooldownSecs: 90 })), cooldown: "3" };
    const out = ruleToSave("a1", "r1", form, [rule()]);
    expect("record" in out && out.record.cooldownSecs).toBe(180);
    expect(cooldownRounded(form)).toBe(false);
  });

  it.each([
    ["-5", "0"],
    ["1.5", "1.5"],
    ["", "0"],
  ])("typing %j uses %j", (text, kept) => {
    expect(String(clampNumber(text, COOLDOWN_BOUNDS))).toBe(kept);
  });

  it.each([
    [0, "· Chứa từ khoá · Bạn bè và nhóm"],
    [90, "· Chứa từ khoá · Bạn bè và nhóm · nghỉ 2 phút/người"],
    [20, "· Chứa từ khoá · Bạn bè và nhóm · nghỉ 20 giây/người"],
  ])("a rule line with %d s says %j", (secs, want) => {
    expect(ruleDetails(rule({ cooldownSecs: secs }))).toBe(want);
  });

  it("an off rule says so, with its labels", () => {
    expect(ruleDetails(rule({ matchMode: "exact", scope: "group", cooldownSecs: 0, enabled: false }))).toBe(
      "· Đúng nguyên câu · Chỉ nhóm · đang tắt",
    );
  });
});

describe("saving the form", () => {
  it.each([
    ["no keywords", { keywords: " \n ", reply: "Dạ" }, "Nhập ít nhất một từ khoá"],
    ["no reply", { keywords: "giá", reply: "  " }, "Nhập nội dung trả lời"],
    ["neither: keywords first", { keywords: "", reply: "" }, "Nhập ít nhất một từ khoá"],
  ])("%s", (_, o, error) => {
    expect(ruleToSave("a1", "new", { ...newForm(), ...o }, [])).toEqual({ error });
  });

  it.each([
    ["an edited off rule stays off", [rule({ enabled: false })], false],
    ["an edited on rule stays on", [rule()], true],
    ["a rule no longer loaded is on", [], true],
  ])("%s", (_, rules, enabled) => {
    const form = { ...formFromRule(rule()), keywords: " giá " };
    const out = ruleToSave("a1", "r1", form, rules);
    expect(out).toMatchObject({ record: { id: "r1", keywords: " giá ", enabled } });
  });
});

describe("today's counts", () => {
  const now = Date.UTC(2027, 2, 1, 3, 0); // 10:00 at UTC+7, 22:00 the day before in New York
  const today = todayStart(now);
  const entry = (at: number, error: string | null): LogEntry => ({
    id: at, accountId: "a1", targetId: "u", targetName: "An", ruleId: "r1", incoming: "giá?", reply: "Dạ", error, at,
  });

  it("counts from 00:00 at UTC+7, an error row as an error only", () => {
    expect(new Date(0).getTimezoneOffset()).not.toBe(-420);
    const log = [entry(today + 60, null), entry(today, "Không gửi được"), entry(today + 5, null), entry(today - 1, null), entry(today - 1, "x")];
    expect(todayCounts(log, now)).toEqual({ replied: 2, failed: 1 });
  });
});

describe("reply placeholders", () => {
  // the same table as the core's
  it.each<[string, string | null]>([
    ["Số tài khoản: [điền STK] – [tên ngân hàng].", "[điền STK]"],
    ["Địa chỉ: [ Điền địa chỉ ]", "[ Điền địa chỉ ]"],
    ["Chào [tên], {anh/chị|mình}", "[tên]"],
    ["a [ ] b [x]", "[x]"],
    ["[a\nb] ok", null],
    ["[[điền]", "[điền]"],
    ["Chào {name}, giá 100k", null],
    ["mở [ không đóng", null],
    ["]ngược[", null],
    ["", null],
    [`[${"á".repeat(61)}]`, null],
  ])("%j gives %j", (reply, want) => {
    expect(replyPlaceholder(reply)).toBe(want);
  });
});
