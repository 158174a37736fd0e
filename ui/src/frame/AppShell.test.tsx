import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../App";
import { resetTransport } from "../transport";
import { account, deferred, FakeCore } from "../test/fakeCore";
import { resetViewportRegistry } from "../lib/viewport";
import { elapsedText, shownTab, statusLine, updateTitle } from "./logic";

let core: FakeCore;
let accounts: ReturnType<typeof account>[];

beforeEach(() => {
  resetViewportRegistry();
  localStorage.clear();
  accounts = [];
  core = new FakeCore({
    app_version: () => "0.7.3",
    list_accounts: () => accounts,
    zalo_status: () => ({ windowOpen: false, loggedIn: false }),
    set_zalo_viewport: () => null,
  }).install();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetTransport();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

async function start() {
  render(<App />);
  await flush();
}

const tabButtons = () => within(screen.getByRole("tablist")).getAllByRole("tab") as HTMLButtonElement[];
const shown = () => tabButtons().find((b) => b.getAttribute("aria-selected") === "true")!.textContent;
const toastText = () => screen.queryByRole("status")?.textContent ?? null;
const changed = async () => {
  act(() => core.emit("accounts-changed"));
  await flush();
};

describe("start and the first-run card", () => {
  it("shows Đang tải… until the list arrives, then the card", async () => {
    const list = deferred<unknown>();
    core.answers.list_accounts = () => list.promise;
    render(<App />);
    expect(screen.getByText("Đang tải…")).toBeTruthy();
    list.resolve([]);
    await flush();
    expect(screen.getByText("Thêm tài khoản Zalo & đăng nhập")).toBeTruthy();
  });

  it("tells the core once, a frame after the first account list is drawn", async () => {
    const list = deferred<unknown>();
    core.answers.list_accounts = () => list.promise;
    core.answers.ui_shown = () => null;
    render(<App />);
    await flush();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(core.callsOf("ui_shown")).toHaveLength(0);
    list.resolve([account({ id: "a1", name: "Một" })]);
    await flush();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(core.callsOf("ui_shown")).toHaveLength(1);
    await changed();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(core.callsOf("ui_shown")).toHaveLength(1);
  });

  it("draws a list read before the first render at once, without asking again until it changes", async () => {
    core.answers.ui_shown = () => null;
    accounts = [account({ id: "a1", name: "Một" }), account({ id: "a2", name: "Hai" })];
    render(<App initialAccounts={accounts} />);
    expect(screen.queryByText("Đang tải…")).toBeNull();
    expect(document.querySelector(".topbar-title")?.textContent).toBe("Một");
    await flush();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(core.callsOf("list_accounts")).toHaveLength(0);
    expect(core.callsOf("ui_shown")).toHaveLength(1);
    accounts = [...accounts, account({ id: "a3", name: "Ba" })];
    await changed();
    expect(core.callsOf("list_accounts")).toHaveLength(1);
    expect([...document.querySelectorAll(".account-name")].map((e) => e.textContent)).toEqual(["Một", "Hai", "Ba"]);
  });

  it.each([
    ["Thêm tài khoản Zalo & đăng nhập", "zalo", "Zalo", "Mở tab Zalo và quét mã QR để đăng nhập."],
    [
      "Hoặc thêm tài khoản Facebook",
      "facebook",
      "Facebook",
      "Đăng nhập Facebook ngay trong tab Facebook (app không lưu mật khẩu).",
    ],
  ])("%s: sends the name as typed, then the frame opens on the new account's home tab", async (button, kind, home, toast) => {
    core.answers.add_account = (a) => {
      accounts = [account({ id: "n1", name: String(a.name) || "Tài khoản 1", kind: String(a.kind) })];
      return accounts[0];
    };
    await start();
    fireEvent.change(screen.getByPlaceholderText("Tên gợi nhớ (vd: Shop A, Cá nhân)…"), {
      target: { value: "  Shop A  " },
    });
    fireEvent.click(screen.getByText(button));
    await flush();
    expect(core.callsOf("add_account")).toEqual([{ name: "  Shop A  ", kind }]);
    expect(toastText()).toBe(toast);
    await changed();
    expect(shown()).toBe(home);
    expect(screen.getByText("Shop A", { selector: ".topbar-title" })).toBeTruthy();
  });

  it("the sidebar's prompt is trimmed, unlike the first-run card", async () => {
    accounts = [account({ id: "a1", name: "Cũ" })];
    core.answers.add_account = () => account({ id: "n1", name: "Shop B" });
    await start();
    fireEvent.click(screen.getByText("+ Thêm tài khoản Zalo"));
    fireEvent.change(within(screen.getByRole("dialog")).getByRole("textbox"), { target: { value: "  Shop B " } });
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Thêm" }));
    await flush();
    expect(core.callsOf("add_account")).toEqual([{ name: "Shop B", kind: "zalo" }]);
  });

  it("a failure shows the core's text and enables the buttons again", async () => {
    const answer = deferred();
    core.answers.add_account = () => answer.promise;
    await start();
    fireEvent.click(screen.getByText("Thêm tài khoản Zalo & đăng nhập"));
    await flush();
    expect(screen.getByText("Đang mở…").closest("button")!.disabled).toBe(true);
    answer.reject("db: disk I/O error");
    await flush();
    expect(toastText()).toBe("db: disk I/O error");
    expect(screen.getByText("Thêm tài khoản Zalo & đăng nhập").closest("button")!.disabled).toBe(false);
  });
});

describe("tabs", () => {
  it("locks what drives the page until the account logs in, without a reload", async () => {
    accounts = [account({ id: "a1", status: "new" })];
    await start();
    const locked = tabButtons().filter((b) => b.disabled);
    expect(locked.map((b) => b.textContent)).toEqual(["Danh bạ 🔒", "Gửi tin 🔒", "Kết bạn 🔒", "Trả lời tự động 🔒"]);
    expect(locked.every((b) => b.title === "Đăng nhập tài khoản này trước khi dùng")).toBe(true);
    accounts = [account({ id: "a1", status: "logged_in" })];
    await changed();
    expect(tabButtons().filter((b) => b.disabled)).toEqual([]);
  });

  it("a signed-out account's queue stays readable and cancellable", async () => {
    accounts = [
      account({ id: "a1", status: "logged_out" }),
      account({ id: "f1", kind: "facebook", status: "logged_out" }),
    ];
    core.answers.list_jobs = () => [
      { id: "j1", accountId: "a1", targetId: "u1", targetName: "An", text: "Chào", runAt: 1_800_000_000, status: "pending", result: null, sentText: null, error: null, attempts: 0, createdAt: 1, images: [], splitImages: false, batchId: null, sentAt: null, viaGroupId: null, viaGroupName: null, phone: null },
    ];
    core.answers.list_batches = () => [];
    core.answers.scheduler_info = () => ({ paused: false, quietNow: false, capped: false, dailyCap: 0, sentToday: 0 });
    core.answers.cancel_job = () => null;
    await start();
    fireEvent.click(screen.getByText("Lịch gửi"));
    await flush();
    expect(shown()).toBe("Lịch gửi");
    fireEvent.click(screen.getByRole("button", { name: "Huỷ" }));
    await flush();
    expect(core.callsOf("cancel_job")).toEqual([{ id: "j1" }]);
    fireEvent.click(screen.getByText("Tài khoản f1"));
    await flush();
    expect(tabButtons().find((b) => b.textContent?.startsWith("Lịch đăng"))!.disabled).toBe(false);
  });

  it("a sign-in the page reports unlocks the tabs and turns header and sidebar at once", async () => {
    accounts = [account({ id: "a1", name: "Shop A", status: "logged_out" })];
    await start();
    expect(tabButtons().find((b) => b.textContent?.startsWith("Kết bạn"))!.disabled).toBe(true);
    // never signed in: "Cần đăng nhập"
    expect(document.querySelector(".sidebar")!.textContent).toContain("Cần đăng nhập");
    // the page says it is signed in before the stored record changes
    core.answers.zalo_status = () => ({ windowOpen: true, loggedIn: true, host: "chat.zalo.me" });
    act(() => core.emit("bridge-event", { accountId: "a1", kind: "status", payload: { loggedIn: true }, t: 1 }));
    await flush();
    expect(tabButtons().find((b) => b.textContent?.startsWith("Kết bạn"))!.disabled).toBe(false);
    expect(document.querySelector(".sidebar")!.textContent).toContain("Đã đăng nhập");
    expect(document.querySelector(".topbar")!.textContent).toContain("Đang kết nối");
    // a page that signs out again locks them
    core.answers.zalo_status = () => ({ windowOpen: true, loggedIn: false, host: "id.zalo.me" });
    act(() => core.emit("bridge-event", { accountId: "a1", kind: "status", payload: { loggedIn: false }, t: 2 }));
    await flush();
    expect(tabButtons().find((b) => b.textContent?.startsWith("Kết bạn"))!.disabled).toBe(true);
  });

  it("falls back to the home tab on log-out and returns to the chosen tab on log-in", async () => {
    accounts = [account({ id: "a1", status: "logged_in" })];
    await start();
    fireEvent.click(screen.getByText("Kết bạn"));
    expect(shown()).toBe("Kết bạn");
    expect(screen.getByRole("heading", { name: "Kết bạn tự động" })).toBeTruthy();
    accounts = [account({ id: "a1", status: "logged_out" })];
    await changed();
    expect(shown()).toBe("Zalo");
    accounts = [account({ id: "a1", status: "logged_in" })];
    await changed();
    expect(shown()).toBe("Kết bạn");
  });

  it.each([
    ["zalo", "new", "contacts", "zalo"],
    ["zalo", "new", "settings", "settings"],
    ["zalo", "logged_in", "fbgroups", "zalo"],
    ["facebook", "new", "zalo", "facebook"],
    ["facebook", "logged_in", "fbposts", "fbposts"],
    ["facebook", "checkpoint", "fbcompose", "facebook"],
    ["facebook", "checkpoint", "fbposts", "fbposts"],
    ["zalo", "logged_out", "jobs", "jobs"],
  ])("%s account, %s: requested %s shows %s", (kind, status, requested, want) => {
    expect(shownTab(requested, { kind, status })).toBe(want);
  });

  it("clicking an account requests its home tab; the app settings page closes", async () => {
    accounts = [
      account({ id: "a1", name: "Zalo A", status: "logged_in" }),
      account({ id: "f1", name: "FB B", kind: "facebook" }),
    ];
    core.answers.app_settings = () => ({ notifications: true, preventSleep: true, closeToTray: true, autostart: false });
    await start();
    fireEvent.click(screen.getByText("Gửi tin"));
    fireEvent.click(screen.getByText("Cài đặt ứng dụng"));
    await flush();
    expect(screen.queryByRole("tablist")).toBeNull();
    fireEvent.click(screen.getByText("FB B"));
    expect(shown()).toBe("Facebook");
    fireEvent.click(screen.getByText("Zalo A"));
    expect(shown()).toBe("Zalo");
  });
});

describe("accounts", () => {
  it("removing the selected account selects the first remaining one; removing the last shows the card", async () => {
    accounts = [account({ id: "a1", name: "A" }), account({ id: "a2", name: "B" })];
    core.answers.remove_account = (a) => {
      accounts = accounts.filter((x) => x.id !== a.id);
      return null;
    };
    await start();
    fireEvent.click(screen.getByText("B"));
    fireEvent.click(screen.getByText("Xoá"));
    expect(screen.getByRole("dialog").textContent).toContain(
      'Xoá "B"? Phiên đăng nhập, danh bạ và lịch gửi của tài khoản này sẽ bị xoá.',
    );
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Xoá"));
    await flush();
    expect(core.callsOf("remove_account")).toEqual([{ id: "a2" }]);
    expect(toastText()).toBe('Đã xoá tài khoản "B"');
    await changed();
    expect(screen.getByText("A", { selector: ".topbar-title" })).toBeTruthy();
    fireEvent.click(screen.getByText("Xoá"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Xoá"));
    await flush();
    await changed();
    expect(screen.getByText("Thêm tài khoản Zalo & đăng nhập")).toBeTruthy();
  });

  it("rename sends the trimmed answer; a blank answer sends nothing; each says so", async () => {
    accounts = [account({ id: "a1", name: "Cũ" })];
    core.answers.rename_account = () => null;
    await start();
    const said: Array<string | null> = [];
    for (const typed of ["   ", "  Mới "]) {
      fireEvent.click(screen.getByText("Đổi tên"));
      const input = screen.getByRole("dialog").querySelector("input")!;
      expect(input.value).toBe("Cũ");
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.submit(input.form!);
      await flush();
      said.push(toastText());
    }
    expect(core.callsOf("rename_account")).toEqual([{ id: "a1", name: "Mới" }]);
    expect(said).toEqual(["Tên tài khoản không được để trống, tên cũ được giữ nguyên", 'Đã đổi tên thành "Mới"']);
  });

  it("the newest list answer wins, whatever order the answers come back in", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    core.answers.list_accounts = () => answers[n++].promise;
    render(<App />);
    await flush();
    answers[0].resolve([account({ id: "a1", name: "Một" })]);
    await flush();
    act(() => core.emit("accounts-changed"));
    act(() => core.emit("accounts-changed"));
    answers[2].resolve([account({ id: "a1", name: "Ba" })]);
    await flush();
    answers[1].resolve([account({ id: "a1", name: "Hai" })]);
    await flush();
    expect(screen.getByText("Ba", { selector: ".topbar-title" })).toBeTruthy();
  });

  it("a selection made after a list request was sent survives that request's answer", async () => {
    accounts = [account({ id: "a1", name: "Cũ" })];
    const slow = deferred<unknown>();
    await start();
    core.answers.list_accounts = () => slow.promise;
    act(() => core.emit("accounts-changed")); // sent before the new account exists
    core.answers.add_account = () => account({ id: "n1", name: "Mới" });
    fireEvent.click(screen.getByText("+ Thêm tài khoản Zalo"));
    fireEvent.submit(screen.getByRole("dialog").querySelector("form") ?? screen.getByRole("dialog"));
    await flush();
    slow.resolve([account({ id: "a1", name: "Cũ" })]);
    await flush();
    core.answers.list_accounts = () => [account({ id: "a1", name: "Cũ" }), account({ id: "n1", name: "Mới" })];
    await changed();
    expect(screen.getByText("Mới", { selector: ".topbar-title" })).toBeTruthy();
  });
});

describe("live status", () => {
  it("keeps the last answer until the next one arrives; drops answers for an account no longer selected", async () => {
    vi.useFakeTimers();
    accounts = [account({ id: "a1", name: "A", status: "logged_in" }), account({ id: "a2", name: "B" })];
    const pending: Array<{ id: string; d: ReturnType<typeof deferred> }> = [];
    core.answers.zalo_status = (a) => {
      const d = deferred();
      pending.push({ id: String(a.accountId), d });
      return d.promise;
    };
    await start();
    const line = () => screen.getByTestId("status-line").textContent;
    expect(line()).toBe("Zalo chưa chạy (phiên đã lưu, tự mở khi cần)");
    pending[0].d.resolve({ windowOpen: true, loggedIn: true });
    await flush();
    expect(line()).toBe("Đang kết nối");
    act(() => vi.advanceTimersByTime(5000)); // next probe in flight
    await flush();
    expect(pending.length).toBe(2);
    expect(line()).toBe("Đang kết nối");
    fireEvent.click(screen.getByText("B"));
    await flush();
    pending[1].d.resolve({ windowOpen: true, loggedIn: true }); // A's late answer
    await flush();
    expect(line()).toBe("Chưa đăng nhập");
    const forB = pending.find((p) => p.id === "a2")!;
    forB.d.resolve({ windowOpen: true, loggedIn: false, host: "id.zalo.me" });
    await flush();
    expect(line()).toBe("Zalo đang chờ quét QR (tab Zalo)");
  });

  it.each([
    [{ kind: "zalo", status: "logged_in" }, null, "warn", "Zalo chưa chạy (phiên đã lưu, tự mở khi cần)"],
    [{ kind: "facebook", status: "logged_in" }, { windowOpen: false }, "warn", "Facebook chưa chạy (phiên đã lưu, tự mở khi cần)"],
    [{ kind: "facebook", status: "new" }, { windowOpen: true, checkpoint: true }, "warn", "Facebook yêu cầu xác minh (tab Facebook)"],
    [{ kind: "facebook", status: "new" }, { windowOpen: true, loginPage: true }, "warn", "Facebook đang chờ đăng nhập (tab Facebook)"],
    [{ kind: "facebook", status: "new" }, { windowOpen: true }, "warn", "Facebook đang tải…"],
    [{ kind: "zalo", status: "new" }, { windowOpen: true, host: "chat.zalo.me" }, "warn", "Zalo đang tải…"],
    [{ kind: "zalo", status: "logged_out", zaloName: "Lan" }, { windowOpen: false }, "off", "Cần đăng nhập lại"],
    [{ kind: "zalo", status: "logged_out" }, { windowOpen: false }, "off", "Cần đăng nhập"],
    [{ kind: "zalo", status: "new" }, { windowOpen: true, loggedIn: true }, "ok", "Đang kết nối"],
  ])("%j with %j", (a, live, cls, text) => {
    expect(statusLine(account({ id: "x", ...a }) as never, live)).toEqual({ cls, text });
  });
});

describe("busy pill", () => {
  it.each([
    [0, "0s"],
    [59_999, "59s"],
    [65_000, "1m05s"],
    [3_600_000, "60m00s"],
    [-5_000, "0s"],
  ])("elapsed %d ms reads %s", (ms, want) => {
    expect(elapsedText(1_000_000 + ms, 1_000_000)).toBe(want);
  });

  it("an empty note reads Đang thao tác trong Zalo; 65 s later 1m05s; busy false removes it", async () => {
    vi.useFakeTimers();
    accounts = [account({ id: "a1" })];
    await start();
    act(() => core.emit("window-busy", { accountId: "a1", busy: true, note: "" }));
    const pill = () => screen.queryByTestId("busy-pill");
    expect(pill()!.textContent).toBe("Đang thao tác trong Zalo0s");
    act(() => vi.advanceTimersByTime(65_000));
    expect(pill()!.textContent).toContain("1m05s");
    act(() =>
      core.emit("fb-enrich-progress", { accountId: "a1", done: 2, total: 8, name: "Nhóm Chợ" }),
    );
    expect(pill()!.textContent).toContain("3/8");
    expect(pill()!.title).toBe("Đang thao tác trong Zalo · Nhóm Chợ");
    act(() => core.emit("window-busy", { accountId: "a1", busy: false, note: "" }));
    expect(pill()).toBeNull();
  });
});

describe("placement of the account window", () => {
  it("switching from A's Zalo tab to B's sends A's null before B's rectangle", async () => {
    accounts = [account({ id: "a1", name: "A" }), account({ id: "a2", name: "B" })];
    await start();
    fireEvent.click(screen.getByText("B"));
    await flush();
    const seq = core.callsOf("set_zalo_viewport").map((a) => `${a.accountId}:${a.visible}`);
    expect(seq).toEqual(["a1:true", "a1:false", "a2:true"]);
  });

  it("a confirm dialog parks the window and closing it puts it back", async () => {
    accounts = [account({ id: "a1", name: "A" })];
    await start();
    const before = core.callsOf("set_zalo_viewport").length;
    fireEvent.click(screen.getByText("Xoá"));
    await flush();
    fireEvent.click(screen.getByText("Huỷ"));
    await flush();
    const after = core.callsOf("set_zalo_viewport").slice(before).map((a) => a.visible);
    expect(after).toEqual([false, true]);
  });
});

describe("global events and updates", () => {
  it("update: the button appears, installs, shows progress, and a failure clears it", async () => {
    accounts = [account({ id: "a1" })];
    const install = deferred();
    core.answers.install_update = () => install.promise;
    await start();
    act(() => core.emit("update-available", { version: "0.8.0", current: "0.7.3", notes: "", date: null }));
    const button = () => document.querySelector<HTMLButtonElement>(".system-entry.update")!;
    expect(button().textContent).toBe("⬆Có bản 0.8.0Bấm để cập nhật");
    expect(button().title).toBe("Đang dùng bản 0.7.3");
    fireEvent.click(button());
    expect(button().textContent).toBe("⬆Đang cài bản mới…");
    expect(button().disabled).toBe(true);
    act(() => core.emit("update-progress", { downloaded: 512, total: 2048 }));
    expect(button().textContent).toBe("⬆Đang tải bản mới… 25%");
    install.reject("cài bản mới: chữ ký không khớp");
    await flush();
    expect(toastText()).toBe("cài bản mới: chữ ký không khớp");
    expect(button().disabled).toBe(false);
    expect(updateTitle({ version: "1" }, { downloaded: 1, total: null })).toEqual(["Đang cài bản mới…", null]);
  });

  it("contacts-changed with auto toasts the counts; facebook-checkpoint names the account", async () => {
    accounts = [account({ id: "f1", name: "FB Shop", kind: "facebook" })];
    await start();
    act(() => core.emit("contacts-changed", { accountId: "f1", friends: 12, groups: 3, auto: true }));
    expect(toastText()).toBe("Đã tự đồng bộ tài khoản mới: 12 bạn bè, 3 nhóm");
    act(() => core.emit("facebook-checkpoint", { accountId: "f1" }));
    expect(toastText()).toBe(
      'Facebook yêu cầu xác minh tài khoản "FB Shop": mở tab Facebook và làm theo hướng dẫn trên trang.',
    );
  });

  it("a page-initiated export asks for a folder once, remembers it, and a cancel does nothing", async () => {
    accounts = [account({ id: "a1" })];
    let picked: string[] | null = null;
    core.answers.pick_files = () => picked;
    core.answers.export_conversation = (a) => ({ dir: `${a.outDir}/An_2025`, messages: 42 });
    core.answers.zalo_call = () => null;
    await start();
    act(() => core.emit("zalo-export", { accountId: "a1", targetId: "u9", name: "An" }));
    await flush();
    expect(core.callsOf("pick_files").length).toBe(1);
    expect(core.callsOf("export_conversation")).toEqual([]);
    picked = ["/home/u/Xuất"];
    act(() => core.emit("zalo-export", { accountId: "a1", targetId: "u9", name: "An" }));
    await flush();
    act(() => core.emit("zalo-export", { accountId: "a1", targetId: "u9", name: "An" }));
    await flush();
    expect(core.callsOf("pick_files").length).toBe(2);
    expect(localStorage.getItem("vireolan:export_dir")).toBe("/home/u/Xuất");
    expect(core.callsOf("export_conversation")[1]).toEqual({
      accountId: "a1",
      targetId: "u9",
      targetName: "An",
      outDir: "/home/u/Xuất",
      maxMessages: 2000,
      withImages: true,
    });
    expect(toastText()).toBe("Đã xuất An: /home/u/Xuất/An_2025");
    expect(core.callsOf("zalo_call")[0]).toEqual({
      accountId: "a1",
      method: "toast",
      params: { text: "Đã xuất 42 tin nhắn vào /home/u/Xuất/An_2025", ok: true },
      timeoutMs: null,
    });
  });
});

describe("application settings page", () => {
  it("saves the whole record on a change and keeps the shown value when saving fails", async () => {
    accounts = [account({ id: "a1" })];
    const stored = { notifications: true, preventSleep: true, closeToTray: true, autostart: false };
    core.answers.app_settings = () => stored;
    core.answers.save_app_settings = (a) => {
      throw `không lưu được ${JSON.stringify(a.settings)}`;
    };
    await start();
    fireEvent.click(screen.getByText("Cài đặt ứng dụng"));
    await flush();
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, true, true, false]);
    fireEvent.click(boxes[3]);
    await flush();
    expect(core.callsOf("save_app_settings")).toEqual([{ settings: { ...stored, autostart: true } }]);
    expect(toastText()).toContain("không lưu được");
    expect((screen.getAllByRole("checkbox") as HTMLInputElement[])[3].checked).toBe(true);
    core.answers.check_update = () => null;
    fireEvent.click(screen.getByText("Kiểm tra bản mới"));
    await flush();
    expect(screen.getByText("Bạn đang dùng bản mới nhất.")).toBeTruthy();
  });
});
