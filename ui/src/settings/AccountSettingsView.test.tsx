import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DialogProvider } from "../lib/dialogs";
import { ToastContext } from "../lib/toast";
import { account, deferred, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { AccountPane } from "./AccountPane";
import { clampNumber } from "../lib/NumberField";
import { AccountSettingsView, CAP_BOUNDS } from "./AccountSettingsView";

const PIN = "8642";
let core: FakeCore;
let stored: Record<string, unknown>;
const toasts: string[] = [];

beforeEach(() => {
  toasts.length = 0;
  stored = {
    schedulerPaused: false,
    quietEnabled: true,
    quietFrom: "23:00",
    quietTo: "06:30",
    dailyCap: 150,
    phoneDailyCap: 0,
    hiddenPin: PIN,
    autoReplyEnabled: false,
    fbUserAgent: "desktop",
    fbDailyCap: 4,
  };
  core = new FakeCore({
    scheduler_info: () => ({ accountId: "a1", paused: false, quietNow: true, dailyCap: 150, sentToday: 12, phoneDailyCap: 0, phoneSentToday: 3 }),
    account_settings: () => ({ ...stored }),
    save_account_settings: (a) => {
      stored = { ...(a.settings as Record<string, unknown>) };
      return stored;
    },
    list_templates: () => [],
    save_template: (a) => ({ ...a, id: a.id ?? "t-new" }),
  }).install();
});
afterEach(() => {
  cleanup();
  resetTransport();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

async function mount(kind = "zalo") {
  const acc = account({ id: "a1", name: "Shop A", kind, status: "logged_in" }) as never;
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <AccountSettingsView account={acc} pane={<AccountPane account={acc} live={null} refreshLive={async () => {}} />} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (label: string) =>
  screen.getByLabelText(label, { exact: label === "Từ" || label === "Đến" }) as HTMLInputElement;

describe("caps", () => {
  it.each([
    ["2.7", 2],
    ["-3", 0],
    ["", 0],
    ["abc", 0],
    ["40", 40],
  ])("%j is saved as %d", (v, want) => expect(clampNumber(v, CAP_BOUNDS)).toBe(want));
});

describe("the safe hours page", () => {
  it("saves the typed caps clamped, off quiet hours keep their times, over a record read again just before", async () => {
    await mount();
    fireEvent.click(button("Giờ gửi an toàn"));
    fireEvent.change(field("Tối đa số tin gửi trong một ngày"), { target: { value: "2.7" } });
    fireEvent.change(field("Tối đa số tin gửi theo số điện thoại"), { target: { value: "-5" } });
    fireEvent.click(screen.getByLabelText("Không gửi tin trong khung giờ im lặng"));
    // the tray pauses the account while the page is open
    stored = { ...stored, schedulerPaused: true };
    fireEvent.click(button("Lưu"));
    await flush();
    expect(core.callsOf("save_account_settings").at(-1)).toEqual({
      accountId: "a1",
      settings: { ...stored, schedulerPaused: true, quietEnabled: false, quietFrom: "23:00", quietTo: "06:30", dailyCap: 2, phoneDailyCap: 0, fbDailyCap: 4 },
    });
    expect(stored.schedulerPaused).toBe(true);
    expect(screen.getByText("Đã lưu")).toBeTruthy();
    expect(screen.getByText("Hôm nay đã gửi: 12/150")).toBeTruthy();
    expect(screen.getByText("Hôm nay đã gửi theo số điện thoại: 3 (không giới hạn)")).toBeTruthy();
  });

  it("before the first load: the defaults, and Lưu does nothing", async () => {
    const never = deferred<unknown>();
    core.answers.account_settings = () => never.promise;
    await mount();
    fireEvent.click(button("Giờ gửi an toàn"));
    expect(field("Từ").value).toBe("22:00");
    expect(field("Đến").value).toBe("07:00");
    expect(field("Từ").disabled).toBe(true);
    expect(field("Tối đa số tin gửi trong một ngày").value).toBe("0");
    expect(field("Tối đa số tin gửi theo số điện thoại").value).toBe("20");
    const reads = core.callsOf("account_settings").length;
    fireEvent.click(button("Lưu"));
    await flush();
    expect(core.callsOf("save_account_settings")).toEqual([]);
    expect(core.callsOf("account_settings").length).toBe(reads);
  });

  it("a failure shows the core's text and keeps the typed values", async () => {
    core.answers.save_account_settings = () => {
      throw "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau";
    };
    await mount();
    fireEvent.click(button("Giờ gửi an toàn"));
    fireEvent.change(field("Đến"), { target: { value: "23:00" } });
    fireEvent.click(button("Lưu"));
    await flush();
    expect(toasts.at(-1)).toBe("Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau");
    expect(field("Đến").value).toBe("23:00");
  });

  it("a Facebook account: two sub-tabs, only the Facebook cap", async () => {
    await mount("facebook");
    expect(screen.getAllByRole("button").slice(0, 2).map((b) => b.textContent)).toEqual(["Tài khoản", "Giờ đăng an toàn"]);
    expect(screen.queryByText(/Mẫu tin nhắn/)).toBeNull();
    fireEvent.click(button("Giờ đăng an toàn"));
    expect(field("Tối đa số bài đăng nhóm").value).toBe("4");
    expect(screen.queryByLabelText(/Tối đa số tin gửi/)).toBeNull();
    fireEvent.change(field("Tối đa số bài đăng nhóm"), { target: { value: "3.9" } });
    fireEvent.click(button("Lưu"));
    await flush();
    expect(core.callsOf("save_account_settings").at(-1)!.settings).toMatchObject({ fbDailyCap: 3, dailyCap: 150, phoneDailyCap: 0 });
  });
});

describe("the hidden-chat PIN", () => {
  it("is never in the page's text or markup, and is saved trimmed on leaving the field", async () => {
    await mount();
    const pin = screen.getByLabelText("Mã ẩn trò chuyện") as HTMLInputElement;
    expect(pin.type).toBe("password");
    expect(pin.value).toBe(PIN);
    expect(document.body.textContent).not.toContain(PIN);
    expect(document.body.innerHTML).not.toContain(PIN);
    fireEvent.change(pin, { target: { value: "  1357 " } });
    stored = { ...stored, schedulerPaused: true };
    fireEvent.blur(pin);
    await flush();
    expect(core.callsOf("save_account_settings").at(-1)!.settings).toEqual({ ...stored, hiddenPin: "1357" });
    expect(stored.schedulerPaused).toBe(true);
    expect(screen.getByText("✓")).toBeTruthy();
    expect(document.body.innerHTML).not.toContain("1357");
    expect(toasts).toEqual([]);
  });
});

describe("templates", () => {
  const tpl = (o: Record<string, unknown>) => ({ accountId: "a1", images: [], splitImages: false, createdAt: 1, updatedAt: 1_800_000_000, ...o });

  it("checks the name and text first; an edited template with images may have no text", async () => {
    core.answers.list_templates = () => [tpl({ id: "t1", name: "Ảnh thôi", text: "", images: ["/a.png"], splitImages: true })];
    await mount();
    fireEvent.click(button("Mẫu tin nhắn (1)"));
    fireEvent.click(button("+ Thêm mẫu"));
    fireEvent.click(button("Lưu mẫu"));
    expect(toasts.at(-1)).toBe("Nhập tên mẫu");
    fireEvent.change(screen.getByPlaceholderText("VD: Khuyến mãi cuối tuần"), { target: { value: "Mới" } });
    fireEvent.click(button("Lưu mẫu"));
    expect(toasts.at(-1)).toBe("Nhập nội dung mẫu");
    expect(core.callsOf("save_template")).toEqual([]);
    fireEvent.click(button("Huỷ"));
    fireEvent.click(button("Sửa"));
    fireEvent.change(screen.getByPlaceholderText("VD: Khuyến mãi cuối tuần"), { target: { value: "  Ảnh mới " } });
    fireEvent.click(button("Lưu mẫu"));
    await flush();
    expect(core.callsOf("save_template")).toEqual([
      { accountId: "a1", id: "t1", name: "Ảnh mới", text: "", images: ["/a.png"], splitImages: true },
    ]);
    expect(toasts.at(-1)).toBe("Đã cập nhật mẫu");
  });
});

describe("a failed load", () => {
  it.each([
    ["Giờ gửi an toàn", "account_settings"],
    [/^Mẫu tin nhắn/, "list_templates"],
  ] as Array<[string | RegExp, string]>)("%s: shown in place of the page (a failed %s) until Thử lại loads it", async (tab, cmd) => {
    let failing = true;
    const answer = core.answers[cmd];
    core.answers[cmd] = (a) => {
      if (failing) throw "Cơ sở dữ liệu đang bận";
      return answer(a);
    };
    await mount();
    fireEvent.click(button(tab));
    expect(screen.getByRole("alert").textContent).toContain("Không tải được danh sách: Cơ sở dữ liệu đang bận");
    expect(screen.queryByRole("button", { name: "Lưu" })).toBeNull();
    expect(screen.queryByText("Chưa có mẫu nào.")).toBeNull();
    failing = false;
    fireEvent.click(button("Thử lại"));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    if (cmd === "list_templates") expect(screen.getByText("Chưa có mẫu nào.")).toBeTruthy();
    else expect(field("Từ").value).toBe("23:00");
  });
});
