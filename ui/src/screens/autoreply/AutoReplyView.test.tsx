import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DialogProvider } from "../../lib/dialogs";
import { ToastContext } from "../../lib/toast";
import { resetViewportRegistry } from "../../lib/viewport";
import { account, FakeCore } from "../../test/fakeCore";
import { resetTransport } from "../../transport";
import { AutoReplyView, NO_RULE_HINT } from "./AutoReplyView";
import type { LogEntry, Override, Rule } from "./logic";

let core: FakeCore;
let toasts: string[];
let rules: Rule[];
let log: LogEntry[];
let overrides: Override[];
let settings: Record<string, unknown>;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const rule = (id: string, o: Partial<Rule> = {}): Rule => ({
  id,
  accountId: "a1",
  keywords: "giá",
  matchMode: "contains",
  scope: "all",
  reply: "Dạ {name}",
  cooldownSecs: 1800,
  enabled: true,
  createdAt: 1,
  updatedAt: 1,
  ...o,
});

beforeEach(() => {
  resetViewportRegistry();
  toasts = [];
  rules = [];
  log = [];
  overrides = [];
  settings = { schedulerPaused: false, quietEnabled: false, dailyCap: 150, autoReplyEnabled: false };
  core = new FakeCore({
    account_settings: () => ({ ...settings }),
    save_account_settings: (a) => {
      settings = a.settings as Record<string, unknown>;
      return settings;
    },
    list_auto_replies: () => rules,
    auto_reply_log: () => log,
    list_thread_autoreply: () => overrides,
    save_auto_reply: (a) => ({ ...rule("new1"), ...a, id: (a.id as string | null) ?? "new1" }),
    delete_auto_reply: () => 1,
    clear_thread_autoreply: () => null,
    set_zalo_viewport: () => null,
  }).install();
});
afterEach(() => {
  cleanup();
  resetTransport();
});

async function show() {
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <AutoReplyView account={account({ id: "a1", status: "logged_in" }) as never} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await flush();
};
const type = async (el: HTMLElement, value: string) => {
  fireEvent.change(el, { target: { value } });
  await flush();
};
const theSwitch = () => screen.getByRole("checkbox") as HTMLInputElement;
const item = (id: string) => document.querySelector(`.rule-item[data-id="${id}"]`) as HTMLElement;
const form = () => screen.getByTestId("rule-form");
const field = (label: RegExp) => within(form()).getByLabelText(label) as HTMLInputElement;

describe("the on/off switch", () => {
  it.each([
    ["no rule", [], true, [NO_RULE_HINT]],
    ["only disabled rules", [rule("r1", { enabled: false })], true, [NO_RULE_HINT]],
    ["an enabled rule", [rule("r1")], true, []],
    ["switching off with no rule", [], false, []],
  ])("saved, with %s", async (_, list, on, want) => {
    rules = list;
    settings.autoReplyEnabled = !on;
    await show();
    // A pause set from the tray after the screen loaded.
    settings = { ...settings, schedulerPaused: true };
    await click(theSwitch());
    expect(core.callsOf("save_account_settings")).toEqual([
      {
        accountId: "a1",
        settings: { schedulerPaused: true, quietEnabled: false, dailyCap: 150, autoReplyEnabled: on },
      },
    ]);
    expect(theSwitch().checked).toBe(on);
    expect(screen.getByText(on ? "Đang bật" : "Đang tắt")).toBeTruthy();
    expect(toasts).toEqual(want);
  });

  it.each([
    ["reading", "account_settings", [], "Không lưu được cài đặt — " + NO_RULE_HINT],
    ["saving", "save_account_settings", [], "Không lưu được cài đặt — " + NO_RULE_HINT],
    ["saving, with an enabled rule", "save_account_settings", [rule("r1")], "Không lưu được cài đặt"],
  ])("a failure while %s keeps the new state until the next load, with the hint", async (_, cmd, list, want) => {
    rules = list as never[];
    await show();
    const saved = core.answers[cmd];
    core.answers[cmd] = () => Promise.reject("Không lưu được cài đặt");
    await click(theSwitch());
    expect(toasts).toEqual([want]);
    expect(theSwitch().checked).toBe(true);
    expect(screen.getByText("Đang bật")).toBeTruthy();
    // the next load shows what is stored
    core.answers[cmd] = saved;
    act(() => core.emit("auto-reply"));
    await flush();
    expect(theSwitch().checked).toBe(false);
  });
});

describe("the rules", () => {
  it("lists the pieces and details; deletes after the question naming the first piece", async () => {
    rules = [
      rule("r1", { keywords: "giá , ship;bảng giá\n size", cooldownSecs: 0 }),
      rule("r2", { keywords: "alo", cooldownSecs: 90, enabled: false, scope: "friend" }),
    ];
    await show();
    expect(screen.getByText("Luật trả lời (2)")).toBeTruthy();
    expect(item("r1").querySelector("strong")!.textContent).toBe("giá · ship · bảng giá · size");
    expect(item("r1").textContent).not.toContain("nghỉ");
    expect(item("r2").className).toContain("faded");
    expect(item("r2").textContent).toContain("· Chứa từ khoá · Chỉ bạn bè · nghỉ 2 phút/người · đang tắt");
    expect(within(item("r2")).getByRole("button", { name: "Bật" })).toBeTruthy();
    expect(screen.getByTestId("autoreply-summary").textContent).toContain("· 1/2 luật đang bật ·");

    await click(within(item("r1")).getByRole("button", { name: "Xoá" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain('Xoá luật "giá"?');
    const loads = core.callsOf("list_auto_replies").length;
    rules = [rules[1]];
    await click(within(dialog).getByRole("button", { name: "Xoá" }));
    expect(core.callsOf("delete_auto_reply")).toEqual([{ id: "r1" }]);
    expect(core.callsOf("list_auto_replies").length).toBe(loads + 1);
    expect(item("r1")).toBeNull();
  });

  it("a new rule: the empty checks send nothing; 1.5 minutes goes as 90 s, on, as typed", async () => {
    await show();
    expect(screen.getByText("Chưa có luật nào.")).toBeTruthy();
    await click(button("+ Thêm luật"));
    expect(button("+ Thêm luật").disabled).toBe(true);
    expect(screen.queryByText("Chưa có luật nào.")).toBeNull();
    expect(field(/^Không trả lời lại/).value).toBe("30");
    await click(button("Lưu luật"));
    await type(field(/^Từ khoá/), " giá, ship ");
    await type(field(/^Nội dung trả lời/), "   ");
    await click(button("Lưu luật"));
    expect(toasts).toEqual(["Nhập ít nhất một từ khoá", "Nhập nội dung trả lời"]);
    expect(core.callsOf("save_auto_reply")).toEqual([]);

    await type(field(/^Nội dung trả lời/), "Dạ");
    await click(within(form()).getByRole("button", { name: "{name}" }));
    await click(within(form()).getByTitle("Mỗi lần chọn ngẫu nhiên một cách viết"));
    fireEvent.change(field(/^Cách so khớp/), { target: { value: "starts" } });
    fireEvent.change(field(/^Áp dụng cho/), { target: { value: "group" } });
    await type(field(/^Không trả lời lại/), "-4");
    fireEvent.blur(field(/^Không trả lời lại/));
    expect(field(/^Không trả lời lại/).value).toBe("0");
    await type(field(/^Không trả lời lại/), "1.5");
    rules = [rule("new1")];
    await click(button("Lưu luật"));
    expect(core.callsOf("save_auto_reply")).toEqual([
      {
        accountId: "a1",
        id: null,
        keywords: " giá, ship ",
        matchMode: "starts",
        scope: "group",
        reply: "Dạ {name} {Chào|Hi|Xin chào}",
        cooldownSecs: 90,
        enabled: true,
      },
    ]);
    expect(screen.queryByTestId("rule-form")).toBeNull();
    expect(item("new1")).toBeTruthy();
  });

  it("editing: 90 s shows 2 minutes and is kept when untouched; the off state is kept; a failure keeps the form", async () => {
    rules = [rule("r1", { cooldownSecs: 90, enabled: false, matchMode: "exact" })];
    await show();
    await click(within(item("r1")).getByRole("button", { name: "Sửa" }));
    expect(field(/^Không trả lời lại/).value).toBe("2");
    expect(field(/^Cách so khớp/).value).toBe("exact");
    expect(form().textContent).toContain("Đang lưu 90 giây");
    core.answers.save_auto_reply = () => Promise.reject("Cách so khớp không hợp lệ");
    await click(button("Lưu luật"));
    expect(toasts).toEqual(["Cách so khớp không hợp lệ"]);
    expect(screen.getByTestId("rule-form")).toBeTruthy();
    expect(core.callsOf("save_auto_reply")[0]).toMatchObject({ id: "r1", cooldownSecs: 90, enabled: false });

    core.answers.save_auto_reply = (a) => a;
    await type(field(/^Không trả lời lại/), "0");
    await click(button("Lưu luật"));
    expect(core.callsOf("save_auto_reply")[1]).toMatchObject({ id: "r1", cooldownSecs: 0, enabled: false });
    expect(screen.queryByTestId("rule-form")).toBeNull();
  });

  it("a rule gone from the list while open stays in the form and is saved on", async () => {
    rules = [rule("r1", { enabled: false })];
    await show();
    await click(within(item("r1")).getByRole("button", { name: "Sửa" }));
    rules = [];
    core.emit("auto-reply", { accountId: "a1", target: "An" });
    await flush();
    expect(screen.queryByText("Chưa có luật nào.")).toBeNull();
    await click(button("Lưu luật"));
    expect(core.callsOf("save_auto_reply")).toEqual([expect.objectContaining({ id: "r1", enabled: true })]);
  });

  it("a reply with a gap to fill is marked, cannot be switched on, and a new one is saved off", async () => {
    rules = [
      rule("r1", { reply: "Số tài khoản: [điền STK] – [tên ngân hàng]", enabled: false }),
      rule("r2", { reply: "Địa chỉ: [điền địa chỉ]", enabled: true }),
      rule("r3", { reply: "Dạ {anh/chị|mình}", enabled: false }),
    ];
    await show();
    expect(within(item("r1")).getByTestId("rule-gap").textContent).toBe(
      "⚠ Còn chỗ chưa điền [điền STK]: sửa câu trả lời rồi mới bật được",
    );
    const on = within(item("r1")).getByRole("button", { name: "Bật" }) as HTMLButtonElement;
    expect(on.disabled).toBe(true);
    await click(on);
    expect(core.callsOf("save_auto_reply")).toEqual([]);
    // a rule stored on is marked and can still be switched off
    expect(within(item("r2")).getByTestId("rule-gap")).toBeTruthy();
    expect((within(item("r2")).getByRole("button", { name: "Tắt" }) as HTMLButtonElement).disabled).toBe(false);
    expect(within(item("r3")).queryByTestId("rule-gap")).toBeNull();
    expect((within(item("r3")).getByRole("button", { name: "Bật" }) as HTMLButtonElement).disabled).toBe(false);

    await click(button("+ Thêm luật"));
    await type(field(/^Từ khoá/), "stk");
    await type(field(/^Nội dung trả lời/), "STK: [điền STK]");
    await click(button("Lưu luật"));
    expect(core.callsOf("save_auto_reply")).toEqual([expect.objectContaining({ id: null, enabled: false })]);
    expect(toasts.at(-1)).toBe("Đã lưu, luật để tắt. Còn chỗ chưa điền [điền STK]: sửa câu trả lời rồi mới bật được");

    // filled in: saved as it was (on)
    await click(within(item("r2")).getByRole("button", { name: "Sửa" }));
    await type(field(/^Nội dung trả lời/), "Địa chỉ: 12 Hàng Bạc");
    await click(button("Lưu luật"));
    expect(core.callsOf("save_auto_reply").at(-1)).toMatchObject({ id: "r2", enabled: true });
  });

  it("Tắt sends every stored value with enabled inverted, then reloads", async () => {
    const r = rule("r1", { keywords: "giá", scope: "friend", cooldownSecs: 20 });
    rules = [r];
    await show();
    await click(within(item("r1")).getByRole("button", { name: "Tắt" }));
    expect(core.callsOf("save_auto_reply")).toEqual([
      { accountId: "a1", id: "r1", keywords: "giá", matchMode: "contains", scope: "friend", reply: "Dạ {name}", cooldownSecs: 20, enabled: false },
    ]);
    expect(core.callsOf("list_auto_replies").length).toBe(2);
  });
});

describe("the log and the overrides", () => {
  const entry = (id: number, at: number, o: Partial<LogEntry> = {}): LogEntry => ({
    id, accountId: "a1", targetId: "u" + id, targetName: "Khách " + id, ruleId: "r1", incoming: "giá?", reply: "Dạ 100k", error: null, at, ...o,
  });

  it("an error row shows its error and counts as an error, not a reply", async () => {
    const now = Math.floor(Date.now() / 1000);
    log = [entry(3, now - 30), entry(2, now - 60, { error: "Không gửi được tin" }), entry(1, now - 3 * 86400)];
    await show();
    expect(screen.getByTestId("autoreply-summary").textContent).toBe(
      "Hôm nay đã trả lời 1 tin, 1 lỗi · 0/0 luật đang bật · bật công tắc để bắt đầu trả lời",
    );
    const bad = document.querySelector('.log-row[data-id="2"]') as HTMLElement;
    expect(bad.className).toContain("err");
    expect(bad.lastElementChild!.textContent).toBe("Lỗi: Không gửi được tin");
    expect(bad.lastElementChild!.getAttribute("title")).toBe("Không gửi được tin");
    expect(document.querySelector('.log-row[data-id="3"]')!.lastElementChild!.textContent).toBe("Dạ 100k");
    expect(core.callsOf("auto_reply_log")).toEqual([{ accountId: "a1", limit: 200 }]);
  });

  it("without entries or overrides: the empty text, no override section", async () => {
    settings.autoReplyEnabled = true;
    await show();
    expect(screen.getByText(/^Chưa trả lời ai\./)).toBeTruthy();
    expect(screen.queryByTestId("overrides")).toBeNull();
    expect(screen.getByTestId("autoreply-summary").textContent).toBe(
      "Hôm nay đã trả lời 0 tin · 0/0 luật đang bật · tool đọc tin chưa đọc mỗi 5 giây khi cửa sổ Zalo đang mở",
    );
  });

  it("lists overrides; Bỏ clears one silently and the core's event reloads", async () => {
    overrides = [
      { targetId: "u1", targetName: "", mode: "off", label: "", updatedAt: 1 },
      { targetId: "u2", targetName: "Thu Hà", mode: "on", label: 'mẫu "Chào khách"', updatedAt: 2 },
    ];
    await show();
    const box = screen.getByTestId("overrides");
    expect(box.textContent).toContain("Cài riêng theo hội thoại (2)");
    const rows = [...box.querySelectorAll(".override-row")].map((r) => r.textContent);
    expect(rows).toEqual(["u1TắtBỏ", 'Thu HàBật · mẫu "Chào khách"Bỏ']);
    await click(within(box).getAllByRole("button", { name: "Bỏ" })[0]);
    expect(core.callsOf("clear_thread_autoreply")).toEqual([{ accountId: "a1", targetId: "u1" }]);
    expect(toasts).toEqual([]);
    overrides = [overrides[1]];
    core.emit("thread-autoreply", { accountId: "a1" });
    await flush();
    expect(screen.getByTestId("overrides").textContent).toContain("Cài riêng theo hội thoại (1)");
  });

  it("a failed part of the load shows once; the rest is shown", async () => {
    rules = [rule("r1")];
    core.answers.auto_reply_log = () => Promise.reject("Lỗi cơ sở dữ liệu");
    await show();
    expect(toasts).toEqual(["Lỗi cơ sở dữ liệu"]);
    expect(item("r1")).toBeTruthy();
  });
});
