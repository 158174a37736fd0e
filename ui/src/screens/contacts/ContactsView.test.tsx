import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "../../lib/dialogs";
import { ToastContext } from "../../lib/toast";
import { resetViewportRegistry } from "../../lib/viewport";
import { account, FakeCore } from "../../test/fakeCore";
import { resetTransport } from "../../transport";
import { resetExportResults } from "../export/runner";
import { ContactsView, resetThreadsRefreshed } from "./ContactsView";
import { rec } from "./testRecipients";
import { sendHandOver, type Recipient } from "../../lib/recipients";

let core: FakeCore;
let contacts: Recipient[];
let toasts: string[];
let onSend: ReturnType<typeof vi.fn>;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

beforeEach(() => {
  localStorage.clear();
  resetViewportRegistry();
  resetThreadsRefreshed();
  resetExportResults();
  sendHandOver.take("a1");
  toasts = [];
  onSend = vi.fn();
  contacts = [
    rec({ id: "f1", name: "An", lastMsgAt: 300, tags: ["khách"] }),
    rec({ id: "f2", name: "Bình", lastMsgAt: 200, excluded: true }),
    rec({ id: "g1", kind: "group", name: "Nhóm Chợ", lastMsgAt: 100 }),
  ];
  core = new FakeCore({
    list_contacts: () => contacts,
    account_overview: () => ({ syncedAt: null }),
    refresh_threads: () => contacts,
    set_zalo_viewport: () => null,
  }).install();
});
afterEach(() => {
  cleanup();
  resetTransport();
});

async function show(status = "logged_in") {
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <ContactsView
          account={account({ id: "a1", status }) as never}
          syncNonce={0}
          syncing={false}
          onSync={() => {}}
          onSend={onSend}
        />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

const row = (id: string) => document.querySelector(`.contact-row[data-id="${id}"]`) as HTMLElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await flush();
};
const picked = () => click(button(/^Đã chọn \(/));

describe("the contacts screen", () => {
  it("refreshes the conversation list once per account and page load, silently", async () => {
    core.answers.refresh_threads = () => Promise.reject("Cửa sổ Zalo chưa mở");
    await show();
    cleanup();
    await show();
    expect(core.callsOf("refresh_threads")).toEqual([{ accountId: "a1" }]);
    expect(toasts).toEqual([]);
  });

  it("a failed overview still lists the contacts and shows the failure once", async () => {
    core.answers.account_overview = () => Promise.reject("Không tìm thấy tài khoản");
    await show();
    expect(document.querySelectorAll(".contact-row")).toHaveLength(3);
    expect(toasts).toEqual(["Không tìm thấy tài khoản"]);
  });

  it.each([
    ["nothing", [], { send: true, export: true, members: true, tag: true, exclude: true, unexclude: false }],
    ["a friend", ["f1"], { send: false, export: false, members: true, tag: false, exclude: false, unexclude: false }],
    ["an excluded friend", ["f2"], { send: false, export: false, members: true, tag: false, exclude: false, unexclude: true }],
    ["a group", ["g1"], { send: false, export: false, members: false, tag: false, exclude: false, unexclude: false }],
    ["an imported member only", ["200000000001"], { send: false, export: true, members: true, tag: true, exclude: true, unexclude: false }],
  ])("picked panel with %s selected", async (_, sel, want) => {
    localStorage.setItem(
      "vireolan:imported_members:a1",
      JSON.stringify([rec({ id: "200000000001", kind: "member", name: "Khách", viaGroupName: "Chợ" })]),
    );
    await show();
    for (const id of sel) await click(row(id));
    await picked();
    const disabled = (name: RegExp) => button(name).disabled;
    expect({
      send: disabled(/^✉ Gửi tin cho/),
      export: disabled(/Xuất hội thoại/),
      members: disabled(/Xuất thành viên nhóm/),
      tag: disabled(/Gán nhãn/),
      exclude: disabled(/^⛔ Loại trừ$/),
      unexclude: screen.queryByRole("button", { name: "Bỏ loại trừ" }) !== null,
    }).toEqual(want);
  });

  it("the label prompt starts from the label filter; Bỏ nhãn removes it without asking", async () => {
    core.answers.set_contacts_tag = (a) => (a.ids as string[]).length;
    await show();
    fireEvent.change(screen.getByTitle("Lọc theo nhãn"), { target: { value: "khách" } });
    await flush();
    await click(row("f1"));
    await picked();
    await click(button("🏷 Gán nhãn…"));
    const input = within(screen.getByRole("dialog")).getByRole("textbox") as HTMLInputElement;
    expect(input.value).toBe("khách");
    fireEvent.change(input, { target: { value: "  VIP  " } });
    fireEvent.submit(input.form!);
    await flush();
    await click(button('Bỏ nhãn "khách"'));
    expect(core.callsOf("set_contacts_tag")).toEqual([
      { accountId: "a1", ids: ["f1"], tag: "VIP", add: true },
      { accountId: "a1", ids: ["f1"], tag: "khách", add: false },
    ]);
    expect(toasts).toEqual(['Đã gán nhãn "VIP" cho 1 liên hệ', 'Đã bỏ nhãn "khách" khỏi 1 liên hệ']);
  });

  it("labels and exclusion touch only loaded contacts, then reload", async () => {
    localStorage.setItem("vireolan:imported_members:a1", JSON.stringify([rec({ id: "p:0901234567", kind: "phone" })]));
    core.answers.set_contacts_excluded = () => 2;
    await show();
    await click(button(/^Chọn 4 đang hiện/));
    await picked();
    const before = core.callsOf("list_contacts").length;
    await click(button("⛔ Loại trừ"));
    expect(core.callsOf("set_contacts_excluded")).toEqual([
      { accountId: "a1", ids: ["f1", "f2", "g1"], excluded: true },
    ]);
    expect(core.callsOf("list_contacts").length).toBe(before + 1);
    expect(toasts).toEqual(["Đã loại trừ 2 liên hệ: không bao giờ gửi tin hay trả lời tự động"]);
  });

  it("a members file twice: the second time adds nothing and says how many were skipped", async () => {
    core.answers.pick_files = () => ["/home/u/members_Chợ.csv"];
    core.answers.import_member_targets = () => [
      { uid: "200000000001", name: "Khách", groupId: "g9", groupName: "Chợ" },
      { uid: "f1", name: "An", groupId: "g9", groupName: "Chợ" },
      { uid: "200000000001", name: "Khách", groupId: "g9", groupName: "Chợ" },
    ];
    await show();
    const add = button(/Thêm thành viên nhóm từ file/);
    await click(add);
    expect(toasts.at(-1)).toBe("Đã thêm 1 thành viên từ file, bỏ qua 2 người đã có trong danh sách");
    // Switched to the members filter, picked mode, the new one selected.
    expect(button("Thành viên nhóm (1)").className).toBe("active");
    expect(button("Đã chọn (1)").className).toBe("active");
    await click(button("Thêm người nhận"));
    await click(button(/Thêm thành viên nhóm từ file/));
    expect(toasts.at(-1)).toBe("Đã thêm 0 thành viên từ file, bỏ qua 3 người đã có trong danh sách");
    expect(JSON.parse(localStorage.getItem("vireolan:imported_members:a1")!).map((r: Recipient) => r.id)).toEqual([
      "200000000001",
    ]);
  });

  it("phones: counts skipped and invalid rows; removing every imported one clears the key and the filter", async () => {
    core.answers.pick_files = () => ["/home/u/so.csv"];
    core.answers.import_phone_targets = () => ({
      targets: [
        { phone: "0901234567", name: "" },
        { phone: "0901234567", name: "lặp" },
      ],
      invalid: 2,
    });
    await show();
    await click(button(/Thêm người nhận theo số điện thoại/));
    expect(toasts.at(-1)).toBe(
      "Đã thêm 1 số điện thoại từ file, 1 số đã có, bỏ 2 dòng không phải số hợp lệ. Zalo giới hạn tìm theo số, xem mục Giờ gửi an toàn.",
    );
    await click(button("Xoá tất cả 1 người từ file"));
    expect(screen.getByRole("dialog").textContent).toContain("Xoá 1 người từ file khỏi danh sách?");
    await click(within(screen.getByRole("dialog")).getByRole("button", { name: "Xoá" }));
    expect(localStorage.getItem("vireolan:imported_members:a1")).toBeNull();
    expect(button("Tất cả").className).toBe("active");
    expect(toasts.at(-1)).toBe("Đã xoá 1 người từ file");
  });

  it("hands every selected recipient over, under any filter, imported ones included", async () => {
    localStorage.setItem("vireolan:imported_members:a1", JSON.stringify([rec({ id: "p:0901234567", kind: "phone" })]));
    await show();
    await click(row("g1"));
    await click(button(/^Số điện thoại/));
    await click(row("p:0901234567"));
    await picked();
    await click(button("✉ Gửi tin cho 1 người, 1 nhóm"));
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(sendHandOver.take("a1")).toEqual(["g1", "p:0901234567"]);
  });

  it("the summary line and the selection buttons follow the filter", async () => {
    await show();
    await click(button("Nhóm"));
    await click(button("Chọn 1 đang hiện"));
    expect(button("Chọn 1 đang hiện").disabled).toBe(true);
    await click(button("Tất cả"));
    expect(button("Bỏ chọn 1").disabled).toBe(false);
    expect(screen.getByTestId("contacts-summary").textContent).toBe(
      "2 bạn bè · 1 nhóm · 1 loại trừ · đã chọn 1 nhóm · chưa đồng bộ lần nào",
    );
  });
});
