import { describe, expect, it } from "vitest";
import {
  accountStatusLabel,
  errorText,
  formatAgo,
  formatDateTime,
  kindLabel,
  localToUnix,
  statusDot,
  statusLabel,
  todayStart,
} from "./format";

// The suite runs with TZ=America/New_York: every result below must be the
// Vietnam wall clock, never the machine's.
describe("the machine's zone", () => {
  it("is not Vietnam's in this suite", () => {
    expect(new Date(Date.UTC(2025, 0, 1)).getTimezoneOffset()).toBe(300);
  });
});

describe("localToUnix reads typed times at UTC+7", () => {
  it.each([
    ["2025-03-09", "00:00", Date.UTC(2025, 2, 8, 17, 0) / 1000], // New York's DST starts that day
    ["2025-03-09", "02:30", Date.UTC(2025, 2, 8, 19, 30) / 1000], // a wall time New York skips
    ["2025-11-02", "01:30", Date.UTC(2025, 10, 1, 18, 30) / 1000], // one New York has twice
    ["2024-02-29", "23:59", Date.UTC(2024, 1, 29, 16, 59) / 1000],
    ["2025-01-01", "07:00", Date.UTC(2025, 0, 1, 0, 0) / 1000],
  ])("%s %s", (d, t, want) => {
    expect(localToUnix(d, t)).toBe(want);
  });

  it.each([
    ["2025-1-01", "07:00"],
    ["2025-01-01", "7h"],
    ["", ""],
  ])("gives NaN for %j %j", (d, t) => {
    expect(localToUnix(d, t)).toBeNaN();
  });
});

describe("todayStart", () => {
  it.each([
    // 16:59:59 UTC is 23:59:59 in Vietnam: still that day.
    [Date.UTC(2025, 5, 10, 16, 59, 59), Date.UTC(2025, 5, 9, 17) / 1000],
    // 17:00 UTC is already the next day in Vietnam, still the same day in New York.
    [Date.UTC(2025, 5, 10, 17, 0, 0), Date.UTC(2025, 5, 10, 17) / 1000],
    [Date.UTC(2025, 5, 10, 3, 0, 0), Date.UTC(2025, 5, 9, 17) / 1000],
  ])("at %d", (now, want) => {
    expect(todayStart(now)).toBe(want);
  });
});

describe("formatDateTime", () => {
  it("shows Vietnam's wall clock on a 24-hour clock", () => {
    const t = Date.UTC(2025, 6, 4, 15, 5, 9) / 1000; // 22:05:09 on 4 July in Vietnam
    const s = formatDateTime(t);
    expect(s).toContain("22:05:09");
    expect(s).toMatch(/4\/7\/2025|04\/07\/2025/);
  });
});

describe("formatAgo", () => {
  const now = Date.UTC(2025, 6, 4, 15, 0, 0);
  const ago = (s: number) => now / 1000 - s;
  it.each([
    [0, ""],
    [null, ""],
    [ago(0), "vừa xong"],
    [ago(-30), "vừa xong"], // a time in the future counts as now
    [ago(59), "vừa xong"],
    [ago(60), "1 phút"],
    [ago(3599), "59 phút"],
    [ago(3600), "1 giờ"],
    [ago(86399), "23 giờ"],
    [ago(86400), "1 ngày"],
    [ago(604799), "6 ngày"],
    // 17:30 UTC on 26 June is 00:30 on 27 June in Vietnam
    [Date.UTC(2025, 5, 26, 17, 30) / 1000, "27/06"],
  ])("%s -> %j", (s, want) => {
    expect(formatAgo(s as number | null, now)).toBe(want);
  });
});

describe("labels and error texts", () => {
  it.each([
    ["logged_in", "Đã đăng nhập", "ok"],
    ["logged_out", "Cần đăng nhập lại", "err"],
    ["checkpoint", "Facebook yêu cầu xác minh", "err"],
    ["new", "Chưa đăng nhập", "off"],
    [undefined, "Chưa đăng nhập", "off"],
  ])("%s", (s, label, dot) => {
    expect(statusLabel(s)).toBe(label);
    expect(statusDot(s)).toBe(dot);
  });

  it("an account never signed in needs signing in, not signing in again", () => {
    expect(accountStatusLabel({ status: "logged_out", zaloName: null, avatar: null })).toBe("Cần đăng nhập");
    expect(accountStatusLabel({ status: "logged_out", zaloName: "Lan", avatar: null })).toBe("Cần đăng nhập lại");
    expect(accountStatusLabel({ status: "logged_out", zaloName: null, fbProfileId: "1000" })).toBe("Cần đăng nhập lại");
    expect(accountStatusLabel({ status: "new", zaloName: null })).toBe("Chưa đăng nhập");
  });

  it("names the kinds", () => {
    expect(kindLabel("facebook")).toBe("Facebook");
    expect(kindLabel("zalo")).toBe("Zalo");
    expect(kindLabel("other")).toBe("Zalo");
  });

  it.each([
    ["db: disk I/O error", "db: disk I/O error"],
    [new Error("hỏng"), "hỏng"],
    [{ code: 3 }, '{"code":3}'],
    [undefined, "undefined"],
  ])("errorText(%j)", (v, want) => {
    expect(errorText(v)).toBe(want);
  });
});
