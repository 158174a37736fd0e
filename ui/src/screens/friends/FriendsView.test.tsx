import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "../../lib/dialogs";
import { ToastContext } from "../../lib/toast";
import { account, deferred, FakeCore } from "../../test/fakeCore";
import { resetTransport } from "../../transport";
import { FriendsView } from "./FriendsView";
import { ARM_MS, type FriendRow, type FriendSettings, PREVIEW_DELAY_MS } from "./logic";

const T = 1_800_000_000;
const row = (id: string, o: Partial<FriendRow> = {}): FriendRow => ({
  id,
  accountId: "a1",
  uid: `45000000${id}`,
  name: `Người ${id}`,
  groupId: "g1",
  groupName: "Nhóm Bán Hàng",
  phone: null,
  status: "queued",
  error: null,
  message: null,
  createdAt: T,
  sentAt: null,
  recalledAt: null,
  updatedAt: T,
  ...o,
});
const SETTINGS: FriendSettings = {
  enabled: false,
  autoRecall: false,
  perDay: 20,
  gapSecs: 90,
  recallDays: 7,
  message: "Xin chào {name}",
  phoneMessage: "Chào {name}",
};
const NO_GROUP = "File này không ghi nhóm (xuất từ bản cũ). Chọn nhóm nguồn rồi nhập lại, hoặc xuất lại danh sách thành viên";

let core: FakeCore;
const toasts: string[] = [];
let rows: FriendRow[];
let stored: FriendSettings;

beforeEach(() => {
  toasts.length = 0;
  rows = [];
  stored = { ...SETTINGS };
  core = new FakeCore({
    friend_list: () => rows,
    friend_settings: () => stored,
    friend_save_settings: (a) => {
      const s = a.settings as FriendSettings;
      stored = { ...s, perDay: Math.min(200, s.perDay) };
      return stored;
    },
    friend_preview_message: (a) => `XEM: ${String(a.template)}`,
    list_contacts: () => [
      { id: "g1", name: "Nhóm Bán Hàng", kind: "group", hidden: false },
      { id: "g2", name: "Hội Chợ", kind: "group", hidden: false },
      { id: "g3", name: "Ẩn", kind: "group", hidden: true },
    ],
    pick_files: () => ["/home/u/members_old.csv"],
    friend_delete: (a) => (a.ids as string[]).length,
    friend_requeue: (a) => (a.ids as string[]).length,
    friend_recall_all_zalo: () => ({ recalled: 2, names: ["An", "Bình"], emptyAfter: true }),
    friend_recall_tool_sent: () => 2,
    friend_bulk_cancel: () => null,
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

async function mount() {
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <FriendsView account={account({ id: "a1", name: "Shop A", status: "logged_in" }) as never} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const buttonTexts = () => screen.getAllByRole("button").map((b) => b.textContent);
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
// a value typed into a field that then loses the focus
const enter = (label: string, value: string) => {
  fireEvent.change(field(label), { target: { value } });
  fireEvent.blur(field(label));
};

describe("the friends screen", () => {
  it("with no rows offers only imports and the Zalo-wide recall", async () => {
    await mount();
    expect(button("Tất cả 0")).toBeTruthy();
    expect(screen.getByText("Chưa có ai. Nhập file thành viên ở cột bên phải để bắt đầu.")).toBeTruthy();
    const texts = buttonTexts();
    expect(texts.some((t) => t?.startsWith("Thu hồi ") && t.includes("do tool gửi"))).toBe(false);
    expect(texts.some((t) => t?.startsWith("Gửi lại"))).toBe(false);
    expect(texts.some((t) => t?.startsWith("Xoá"))).toBe(false);
    expect(screen.getByText("Chưa có ai trong danh sách.")).toBeTruthy();
  });

  it("filters by status; an empty filter has no delete button", async () => {
    rows = [row("1"), row("2", { status: "sent", sentAt: T }), row("3", { status: "failed", error: "Không thấy nhóm" })];
    await mount();
    expect(button("Tất cả 3").className).toBe("active");
    fireEvent.click(button("Bỏ qua 0"));
    expect(screen.getByText("Không có ai trong mục này.")).toBeTruthy();
    expect(buttonTexts().some((t) => t?.startsWith("Xoá"))).toBe(false);
    fireEvent.click(button("Lỗi 1"));
    const table = screen.getByRole("table");
    expect(within(table).getAllByRole("row")).toHaveLength(2);
    expect(within(table).getByText("Không thấy nhóm")).toBeTruthy();
    fireEvent.click(button("Xoá 1 dòng"));
    const dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain("Xoá 1 người khỏi danh sách kết bạn?");
    fireEvent.click(within(dlg).getByRole("button", { name: "Xoá" }));
    await flush();
    expect(core.callsOf("friend_delete")).toEqual([{ ids: ["3"] }]);
    expect(toasts.at(-1)).toBe("Đã xoá 1 dòng khỏi danh sách");
  });

  it("Xoá tất cả asks first, with the count, in the danger style; Huỷ deletes nothing", async () => {
    rows = [row("1"), row("2", { status: "sent", sentAt: T }), row("3")];
    await mount();
    fireEvent.click(button("Xoá tất cả"));
    const dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain("Xoá 3 người khỏi danh sách kết bạn?");
    expect(within(dlg).getByRole("button", { name: "Xoá" }).className).toContain("danger");
    fireEvent.click(within(dlg).getByRole("button", { name: "Huỷ" }));
    await flush();
    expect(core.callsOf("friend_delete")).toEqual([]);
    fireEvent.click(button("Xoá tất cả"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Xoá" }));
    await flush();
    expect(core.callsOf("friend_delete")).toEqual([{ ids: ["1", "2", "3"] }]);
  });

  it("runs one row action at a time and reloads after it", async () => {
    rows = [row("1"), row("2", { status: "sent", sentAt: T }), row("3", { status: "recalled", recalledAt: T })];
    const pending = deferred<unknown>();
    core.answers.friend_send_now = () => pending.promise;
    await mount();
    fireEvent.click(button("Gửi ngay"));
    await flush();
    expect(button("Đang gửi…").disabled).toBe(true);
    for (const name of ["Thu hồi", "Gửi lại"]) expect(button(name).disabled).toBe(true);
    for (const b of screen.getAllByRole("button", { name: "Xoá" })) expect((b as HTMLButtonElement).disabled).toBe(true);
    const loads = core.callsOf("friend_list").length;
    pending.resolve(row("1", { status: "sent" }));
    await flush();
    expect(toasts.at(-1)).toBe("Đã gửi lời mời tới Người 1");
    expect(button("Gửi ngay").disabled).toBe(false);
    expect(core.callsOf("friend_list").length).toBe(loads + 1);

    core.answers.friend_recall_now = () => Promise.reject("Không thấy nút thu hồi");
    fireEvent.click(button("Thu hồi"));
    await flush();
    expect(toasts.at(-1)).toBe("Không thấy nút thu hồi");
    fireEvent.click(button("Gửi lại"));
    await flush();
    expect(core.callsOf("friend_requeue")).toEqual([{ ids: ["3"] }]);
    expect(toasts.at(-1)).toBe("Đã đưa về Chờ gửi");
  });

  it("a bulk recall needs a second click within 6 s", async () => {
    vi.useFakeTimers();
    rows = [row("1", { status: "sent", sentAt: T }), row("2", { status: "sent", sentAt: T })];
    await mount();
    fireEvent.click(button("Thu hồi mọi lời mời trên Zalo"));
    expect(button("Bấm lần nữa: thu hồi TẤT CẢ trên Zalo").className).toContain("danger");
    expect(core.callsOf("friend_recall_all_zalo")).toEqual([]);
    act(() => vi.advanceTimersByTime(ARM_MS - 1));
    expect(button("Bấm lần nữa: thu hồi TẤT CẢ trên Zalo")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    fireEvent.click(button("Thu hồi mọi lời mời trên Zalo"));
    expect(core.callsOf("friend_recall_all_zalo")).toEqual([]);

    // arming the other kind disarms this one, and its own 6 s start anew
    act(() => vi.advanceTimersByTime(4000));
    fireEvent.click(button("Thu hồi 2 lời mời do tool gửi"));
    expect(button("Thu hồi mọi lời mời trên Zalo")).toBeTruthy();
    act(() => vi.advanceTimersByTime(4000));
    fireEvent.click(button("Bấm lần nữa: thu hồi 2 lời mời của tool"));
    await flush();
    expect(core.callsOf("friend_recall_tool_sent")).toEqual([{ accountId: "a1" }]);
    expect(toasts.at(-1)).toBe("Bắt đầu thu hồi 2 lời mời do tool gửi, theo dõi ở bảng bên dưới");
    expect(button("Thu hồi 2 lời mời do tool gửi")).toBeTruthy();

    fireEvent.click(button("Thu hồi mọi lời mời trên Zalo"));
    fireEvent.click(button("Bấm lần nữa: thu hồi TẤT CẢ trên Zalo"));
    await flush();
    expect(core.callsOf("friend_recall_all_zalo")).toEqual([{ accountId: "a1" }]);
    expect(toasts.at(-1)).toBe("Đã thu hồi 2 lời mời trên Zalo: An, Bình");
  });

  it("shows only this account's bulk progress, with a stop button", async () => {
    rows = [row("1", { status: "sent", sentAt: T })];
    await mount();
    act(() => core.emit("friends-bulk", { accountId: "a2", kind: "tool", done: 1, total: 4, running: true, note: null }));
    expect(screen.queryByText(/Đang thu hồi/)).toBeNull();
    expect(button("Thu hồi mọi lời mời trên Zalo").disabled).toBe(false);

    act(() => core.emit("friends-bulk", { accountId: "a1", kind: "tool", done: 1, total: 3, running: true, note: null }));
    expect(screen.getByText(/Đang thu hồi lời mời do tool gửi: 1\/3…/)).toBeTruthy();
    expect(button("Thu hồi mọi lời mời trên Zalo").disabled).toBe(true);
    expect(button("Thu hồi 1 lời mời do tool gửi").disabled).toBe(true);
    // another account's run ending leaves this one's shown
    act(() => core.emit("friends-bulk", { accountId: "a2", kind: "tool", done: 4, total: 4, running: false, note: null }));
    expect(screen.getByText(/1\/3…/)).toBeTruthy();
    core.answers.friend_bulk_cancel = () => Promise.reject("lỗi");
    fireEvent.click(button("Dừng"));
    await flush();
    expect(core.callsOf("friend_bulk_cancel")).toEqual([{ accountId: "a1" }]);
    expect(toasts).toEqual([]);
    act(() => core.emit("friends-bulk", { accountId: "a1", kind: "tool", done: 3, total: 3, running: false, note: null }));
    expect(screen.queryByText(/Đang thu hồi/)).toBeNull();
    expect(button("Thu hồi mọi lời mời trên Zalo").disabled).toBe(false);
  });

  it("raises typed numbers to their minimum and saves the whole form", async () => {
    await mount();
    expect(button("Lưu cài đặt").disabled).toBe(true);
    enter("Tối đa mỗi ngày", "0");
    expect(field("Tối đa mỗi ngày").value).toBe("1");
    enter("Tối đa mỗi ngày", "");
    expect(field("Tối đa mỗi ngày").value).toBe("1");
    enter("Giãn cách (giây)", "10");
    expect(field("Giãn cách (giây)").value).toBe("20");
    enter("Thu hồi sau (ngày)", "0");
    fireEvent.click(field("Tự động gửi lời mời"));
    expect(screen.getByText("Có thay đổi chưa lưu")).toBeTruthy();

    // a reload keeps the edits
    act(() => core.emit("friends-changed"));
    await flush();
    expect(field("Giãn cách (giây)").value).toBe("20");

    fireEvent.click(button("Lưu cài đặt"));
    await flush();
    expect(core.callsOf("friend_save_settings")).toEqual([
      { accountId: "a1", settings: { ...SETTINGS, enabled: true, perDay: 1, gapSecs: 20, recallDays: 1 } },
    ]);
    expect(toasts.at(-1)).toBe("Đã lưu. Tool sẽ tự gửi lời mời theo nhịp đã đặt khi cửa sổ Zalo đang mở.");
    expect(screen.queryByText("Có thay đổi chưa lưu")).toBeNull();
    expect(screen.getByTestId("friends-summary").textContent).toBe(
      "Hôm nay đã gửi 0/1 · 0 chờ gửi · 0 đang chờ trả lời · 0 đã kết bạn · tự động gửi đang bật · tự động thu hồi tắt",
    );

    // the core's answer replaces the form
    enter("Tối đa mỗi ngày", "900");
    fireEvent.click(field("Tự động gửi lời mời"));
    fireEvent.click(button("Lưu cài đặt"));
    await flush();
    expect(field("Tối đa mỗi ngày").value).toBe("200");
    expect(toasts.at(-1)).toBe("Đã lưu, tự động gửi đang tắt.");
  });

  it("typed with keys, the two rate fields hold what was typed", async () => {
    const user = userEvent.setup();
    await mount();
    await user.click(field("Tối đa mỗi ngày"));
    await user.keyboard("{End}{Backspace}{Backspace}30");
    await user.click(field("Giãn cách (giây)"));
    await user.keyboard("{End}{Backspace}{Backspace}45");
    expect(field("Tối đa mỗi ngày").value).toBe("30");
    expect(field("Giãn cách (giây)").value).toBe("45");
    await user.click(button("Lưu cài đặt"));
    await flush();
    expect(core.callsOf("friend_save_settings")).toEqual([
      { accountId: "a1", settings: { ...SETTINGS, perDay: 30, gapSecs: 45 } },
    ]);
  });

  it("previews the greeting 300 ms after the last change", async () => {
    vi.useFakeTimers();
    await mount();
    await act(async () => {
      vi.advanceTimersByTime(PREVIEW_DELAY_MS);
    });
    await flush();
    expect(screen.getByTestId("friends-preview").textContent).toBe("Xem trước: XEM: Xin chào {name}");
    const before = core.callsOf("friend_preview_message").length;

    const box = screen.getByLabelText(/^Lời chào \(tối đa 150 ký tự/);
    fireEvent.change(box, { target: { value: "Chào" } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(box, { target: { value: "Chào {name} nhé" } });
    act(() => vi.advanceTimersByTime(PREVIEW_DELAY_MS - 1));
    expect(core.callsOf("friend_preview_message").length).toBe(before);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await flush();
    expect(core.callsOf("friend_preview_message").slice(before)).toEqual([{ accountId: "a1", template: "Chào {name} nhé" }]);
    expect(screen.getByTestId("friends-preview").textContent).toBe("Xem trước: XEM: Chào {name} nhé");

    // a failed preview keeps the last one; the phone greeting has none
    core.answers.friend_preview_message = () => Promise.reject("lỗi");
    fireEvent.change(box, { target: { value: "Khác" } });
    fireEvent.change(screen.getByLabelText(/^Lời chào cho người nhập theo số điện thoại/), { target: { value: "x" } });
    await act(async () => {
      vi.advanceTimersByTime(PREVIEW_DELAY_MS);
    });
    await flush();
    expect(core.callsOf("friend_preview_message").slice(before + 1)).toEqual([{ accountId: "a1", template: "Khác" }]);
    expect(screen.getByTestId("friends-preview").textContent).toBe("Xem trước: XEM: Chào {name} nhé");
    expect(toasts).toEqual([]);
  });

  it("a members file without a group opens the picker; the next import sends the chosen group", async () => {
    core.answers.friend_import = (a) =>
      a.groupId === null
        ? Promise.reject(NO_GROUP)
        : { added: 3, alreadyListed: 1, alreadyFriends: 2, me: 1, invalid: 0, groupName: a.groupName };
    await mount();
    expect(screen.queryByLabelText("File không ghi nhóm, chọn nhóm nguồn rồi nhập lại")).toBeNull();
    fireEvent.click(button("Nhập file thành viên…"));
    await flush();
    expect(core.callsOf("pick_files").at(-1)).toMatchObject({ title: "Chọn file members_*.csv đã xuất" });
    expect(core.callsOf("friend_import")).toEqual([
      { accountId: "a1", path: "/home/u/members_old.csv", groupId: null, groupName: null },
    ]);
    expect(toasts.at(-1)).toBe(NO_GROUP);
    const picker = screen.getByLabelText("File không ghi nhóm, chọn nhóm nguồn rồi nhập lại") as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual(["— chọn nhóm —", "Nhóm Bán Hàng", "Hội Chợ"]);

    fireEvent.change(picker, { target: { value: "g2" } });
    fireEvent.click(button("Nhập file thành viên…"));
    await flush();
    expect(core.callsOf("friend_import").at(-1)).toEqual({
      accountId: "a1",
      path: "/home/u/members_old.csv",
      groupId: "g2",
      groupName: "Hội Chợ",
    });
    expect(toasts.at(-1)).toBe(
      'Nhóm "Hội Chợ": thêm 3 người, 1 đã có trong danh sách, 2 đã là bạn bè, bỏ qua dòng của chính bạn',
    );

    // other failures do not open it; a cancelled dialog imports nothing
    cleanup();
    core.answers.friend_import = () => Promise.reject("Không đọc được file");
    await mount();
    fireEvent.click(button("Nhập file thành viên…"));
    await flush();
    expect(toasts.at(-1)).toBe("Không đọc được file");
    expect(screen.queryByLabelText("File không ghi nhóm, chọn nhóm nguồn rồi nhập lại")).toBeNull();
    core.answers.pick_files = () => null;
    const imports = core.callsOf("friend_import").length;
    fireEvent.click(button("📱 Nhập CSV số điện thoại…"));
    fireEvent.click(button("Nhập file thành viên…"));
    await flush();
    expect(core.callsOf("friend_import").length).toBe(imports);
    expect(core.callsOf("friend_import_phones")).toEqual([]);
  });

  it("imports a phone file and checks acceptances", async () => {
    core.answers.pick_files = () => ["/home/u/sdt.csv"];
    core.answers.friend_import_phones = () => ({ added: 2, alreadyListed: 1, alreadyFriends: 0, me: 0, invalid: 0, groupName: "" });
    const check = deferred<unknown>();
    core.answers.friend_check_accepted = () => check.promise;
    await mount();
    fireEvent.click(button("📱 Nhập CSV số điện thoại…"));
    await flush();
    expect(core.callsOf("friend_import_phones")).toEqual([{ accountId: "a1", path: "/home/u/sdt.csv" }]);
    expect(toasts.at(-1)).toBe(
      "Thêm 2 số điện thoại vào hàng chờ, 1 số đã có. Mỗi lời mời theo số tốn một lượt tìm theo SĐT của Zalo (hạn mức ở Cài đặt → Giờ gửi an toàn).",
    );
    fireEvent.click(button("Kiểm tra ai đã chấp nhận"));
    await flush();
    expect(button("Đang kiểm tra…").disabled).toBe(true);
    check.resolve(0);
    await flush();
    expect(toasts.at(-1)).toBe("Chưa có ai mới chấp nhận");
    expect(button("Kiểm tra ai đã chấp nhận").disabled).toBe(false);
  });
});
