import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastContext } from "../../lib/toast";
import { account, FakeCore } from "../../test/fakeCore";
import { resetTransport } from "../../transport";
import { AccountOverviewPane, windowState, type Overview } from "./AccountOverviewPane";
import { PIN_FORM_TEXT, PIN_HINT } from "../../settings/HiddenPinField";
import { JOBS_CHANGED_COALESCE_MS } from "../../jobs/JobsView";

let core: FakeCore;
let toasts: string[];
let stored: Record<string, unknown>;
const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const overview = (o: Partial<Overview> = {}): Overview => ({
  sentToday: 12,
  pending: 3,
  running: 1,
  doneTotal: 40,
  failed7d: 0,
  lastSentAt: null,
  nextRunAt: null,
  batchesActive: 1,
  friends: 306,
  groups: 43,
  unread: 2,
  pinned: 1,
  syncedAt: null,
  quietNow: false,
  paused: false,
  dailyCap: 0,
  ...o,
});

beforeEach(() => {
  toasts = [];
  stored = { schedulerPaused: false, dailyCap: 50, hiddenPin: "4821" };
  core = new FakeCore({
    account_overview: () => overview(),
    account_settings: () => ({ ...stored }),
    save_account_settings: (a) => {
      stored = a.settings as Record<string, unknown>;
      return stored;
    },
  }).install();
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.restoreAllMocks();
});

async function show(refreshLive = vi.fn(async () => {}), acc: Record<string, unknown> = { status: "logged_in" }) {
  render(
    <ToastContext.Provider value={(t) => toasts.push(t)}>
      <AccountOverviewPane
        account={account({ id: "a1", ...acc }) as never}
        connected
        live={{ windowOpen: true, loggedIn: true, host: "chat.zalo.me" }}
        refreshLive={refreshLive}
      />
    </ToastContext.Provider>,
  );
  await flush();
  return refreshLive;
}

describe("the Zalo account pane", () => {
  it.each([
    [{ status: "logged_out", zaloName: null, avatar: null }, "Cần đăng nhập"],
    [{ status: "logged_out", zaloName: "Lan" }, "Cần đăng nhập lại"],
    [{ status: "logged_in", zaloName: "Lan" }, "Đã đăng nhập"],
  ])("the account's status of %j reads %s", async (acc, text) => {
    await show(undefined, acc);
    const row = [...document.querySelectorAll(".overview-grid *")].find((e) => e.textContent === "Trạng thái tài khoản");
    expect(row?.parentElement?.textContent).toContain(text);
    if (text === "Cần đăng nhập") expect(row?.parentElement?.textContent).not.toContain("lại");
  });
  it.each([
    [null, "Chưa chạy", "muted"],
    [{ windowOpen: false, loggedIn: true }, "Chưa chạy", "muted"],
    [{ windowOpen: true, loggedIn: true, host: "id.zalo.me" }, "Đang chạy, đã đăng nhập", "ok"],
    [{ windowOpen: true, loggedIn: false, host: "id.zalo.me" }, "Đang chờ quét mã QR", "err"],
    [{ windowOpen: true, loggedIn: false, host: "chat.zalo.me" }, "Đang tải…", "err"],
  ])("window state of %j", (live, text, cls) => {
    expect(windowState(live)).toEqual({ text, cls });
  });

  it("a daily cap of 0 shows the figure without a cap or a bar; a burst of jobs changes refreshes once", async () => {
    const live = await show();
    expect(screen.getByText("12 tin đã gửi")).toBeTruthy();
    expect(document.querySelector("progress")).toBeNull();
    expect(live).toHaveBeenCalledTimes(1);
    core.answers.account_overview = () => overview({ dailyCap: 40, sentToday: 50 });
    act(() => {
      for (let i = 0; i < 10; i++) core.emit("jobs-changed");
    });
    await act(() => new Promise((r) => setTimeout(r, JOBS_CHANGED_COALESCE_MS + 20)));
    await flush();
    expect(screen.getByText("50 / 40 tin đã gửi")).toBeTruthy();
    expect(document.querySelector("progress")?.getAttribute("value")).toBe("100");
    expect(live).toHaveBeenCalledTimes(2);
  });

  it("the PIN: masked, saved trimmed into the stored record, never in a toast or the console", async () => {
    const logs = [vi.spyOn(console, "log"), vi.spyOn(console, "error"), vi.spyOn(console, "warn")];
    await show();
    const field = screen.getByLabelText("Mã ẩn trò chuyện") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.value).toBe("4821");
    fireEvent.change(field, { target: { value: " 9377 " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(stored).toEqual({ schedulerPaused: false, dailyCap: 50, hiddenPin: "9377" });
    expect(screen.getByText("✓")).toBeTruthy();
    core.answers.save_account_settings = () => Promise.reject("Mã ẩn 9377 không hợp lệ");
    fireEvent.blur(field);
    await flush();
    expect(toasts).toEqual([]);
    for (const l of logs) expect(JSON.stringify(l.mock.calls)).not.toContain("9377");
    expect(document.body.textContent).not.toContain("9377");
  });

  it("the PIN: only digits are saved; the hint says which form", async () => {
    await show();
    const field = screen.getByLabelText("Mã ẩn trò chuyện") as HTMLInputElement;
    expect(screen.getByText(PIN_HINT)).toBeTruthy();
    for (const bad of ["abc!", "12 34", "123", "1234567"]) {
      fireEvent.change(field, { target: { value: bad } });
      fireEvent.blur(field);
      await flush();
      expect(screen.getByRole("alert").textContent).toBe(PIN_FORM_TEXT);
      expect(document.body.textContent).not.toContain(bad);
    }
    expect(stored).toEqual({ schedulerPaused: false, dailyCap: 50, hiddenPin: "4821" });
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(stored).toEqual({ schedulerPaused: false, dailyCap: 50, hiddenPin: "" });
  });
});
