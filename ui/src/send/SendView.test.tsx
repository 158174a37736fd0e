import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../App";
import { DialogProvider } from "../lib/dialogs";
import { draftValue } from "../lib/drafts";
import { importedRecipients, sendHandOver } from "../lib/recipients";
import { ToastContext } from "../lib/toast";
import { resetViewportRegistry } from "../lib/viewport";
import { account, deferred, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { SendView } from "./SendView";

let core: FakeCore;
const toasts: string[] = [];

const contact = (id: string, o: Record<string, unknown> = {}) => ({
  accountId: "a1",
  id,
  kind: "friend",
  name: `Bạn ${id}`,
  avatar: null,
  source: "dom",
  hidden: false,
  raw: null,
  pinned: false,
  unread: 0,
  lastMsgAt: null,
  excluded: false,
  tags: [],
  ...o,
});

beforeEach(() => {
  resetViewportRegistry();
  localStorage.clear();
  toasts.length = 0;
  core = new FakeCore({
    list_contacts: () => [
      contact("u1", { name: "An" }),
      contact("u2", { name: "Bình" }),
      contact("u3", { name: "Chi", excluded: true }),
      contact("g1", { name: "Nhóm Một", kind: "group" }),
    ],
    list_templates: () => [],
    add_jobs: (a) => (a.targets as unknown[]).map((_, i) => ({ id: `j${i}` })),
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

let counter = 0;
async function mount(id?: string, onQueued = () => {}) {
  const acc = account({ id: id ?? `s${++counter}`, name: "Shop A", status: "logged_in" });
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <SendView account={acc as never} onQueued={onQueued} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
  return acc.id;
}

const pick = (name: string) => fireEvent.click(screen.getByRole("checkbox", { name }));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the send screen", () => {
  it("sends every selected recipient though a search hides some of them; excluded ones are skipped", async () => {
    const onQueued = vi.fn();
    const id = await mount(undefined, onQueued);
    pick("An");
    pick("Bình");
    pick("Chi");
    fireEvent.change(screen.getByPlaceholderText("🔍 Tìm theo tên…"), { target: { value: "bình" } });
    expect(screen.queryByRole("checkbox", { name: "An" })).toBeNull();
    expect(screen.getByTestId("send-summary").textContent).toBe(
      "4 người nhận trong danh bạ · đã chọn 3 người · 1 loại trừ sẽ bị bỏ qua",
    );
    type("Nội dung tin nhắn", "{Chào|Hi} {name}");
    fireEvent.click(button("Gửi ngay"));
    await flush();
    const [args] = core.callsOf("add_jobs");
    expect(args.targets).toEqual([
      { id: "u1", name: "An" },
      { id: "u2", name: "Bình" },
    ]);
    expect(args).toMatchObject({ accountId: id, runAt: null, gapSecs: 8, repeat: 1, roundStarts: null });
    expect(toasts.at(-1)).toBe("Đã tạo 2 lệnh gửi, bỏ qua 1 liên hệ loại trừ. Theo dõi ở tab Lịch gửi.");
    expect(onQueued).toHaveBeenCalledTimes(1);
    // the form and its drafts are gone: the screen opens again empty
    cleanup();
    await mount(id);
    expect((screen.getByLabelText("Nội dung tin nhắn") as HTMLTextAreaElement).value).toBe("");
    expect(screen.getByRole("heading").textContent).toBe('Gửi từ "Shop A" tới 0 người nhận');
  });

  it("number fields typed with keys hold what was typed, and whole numbers reach the core", async () => {
    const user = userEvent.setup();
    await mount();
    pick("An");
    type("Nội dung tin nhắn", "Chào");
    type("Lặp lại", "count");
    const retype = async (label: string | RegExp, keys: string) => {
      await user.click(screen.getByLabelText(label));
      await user.keyboard(`{End}{Backspace}{Backspace}{Backspace}${keys}`);
    };
    await retype("Số lần lặp lại (gửi lại toàn bộ danh sách)", "5");
    await retype(/^Cách nhau giữa mỗi lần lặp \(phút\)/, "30");
    await retype(/^Cách nhau giữa mỗi người nhận \(giây\)/, "2.5");
    expect((screen.getByLabelText("Số lần lặp lại (gửi lại toàn bộ danh sách)") as HTMLInputElement).value).toBe("5");
    expect((screen.getByLabelText(/^Cách nhau giữa mỗi lần lặp/) as HTMLInputElement).value).toBe("30");
    await user.click(button("Gửi ngay"));
    await flush();
    const [args] = core.callsOf("add_jobs");
    expect(args).toMatchObject({ repeat: 5, repeatEverySecs: 1800, gapSecs: 2 });
    expect((screen.getByLabelText(/^Cách nhau giữa mỗi người nhận/) as HTMLInputElement).value).toBe("2");
  });

  it("the day of the month typed as 15 stays 15", async () => {
    const user = userEvent.setup();
    await mount();
    type("Lặp lại", "monthly");
    const day = screen.getByLabelText("Ngày trong tháng (1–31)") as HTMLInputElement;
    await user.click(day);
    await user.keyboard("{End}{Backspace}15");
    await user.tab();
    expect(day.value).toBe("15");
    expect(screen.getByText(/vào ngày 15 /)).toBeTruthy();
  });

  it("keeps the unsent form across leaving the tab", async () => {
    const id = await mount();
    pick("Bình");
    type("Nội dung tin nhắn", "Nháp");
    type("Lặp lại", "monthly");
    type("Ngày trong tháng (1–31)", "");
    cleanup();
    await mount(id);
    expect((screen.getByLabelText("Nội dung tin nhắn") as HTMLTextAreaElement).value).toBe("Nháp");
    expect((screen.getByLabelText("Ngày trong tháng (1–31)") as HTMLInputElement).value).toBe("1");
    expect(screen.getByRole("heading").textContent).toBe('Gửi từ "Shop A" tới 1 người');
  });

  it("keeps the form when add_jobs fails, with the core's text", async () => {
    core.answers.add_jobs = () => {
      throw "Quá nhiều lệnh trong một lần (tối đa 20000)";
    };
    const onQueued = vi.fn();
    await mount(undefined, onQueued);
    pick("An");
    type("Nội dung tin nhắn", "Xin chào");
    fireEvent.click(button("Gửi ngay"));
    await flush();
    expect(toasts.at(-1)).toBe("Quá nhiều lệnh trong một lần (tối đa 20000)");
    expect((screen.getByLabelText("Nội dung tin nhắn") as HTMLTextAreaElement).value).toBe("Xin chào");
    expect(onQueued).not.toHaveBeenCalled();
  });

  it("refuses a picked file that is no picture, and keeps the real ones", async () => {
    const refusal = "Tệp không dùng được làm ảnh: /u/fake.jpg (không phải ảnh JPEG, PNG, GIF hay WebP)";
    core.answers.pick_files = () => ["/u/a.png"];
    core.answers.check_images = (a) => {
      if ((a.paths as string[]).includes("/u/fake.jpg")) throw refusal;
      return null;
    };
    await mount();
    fireEvent.click(button("🖼 Thêm ảnh"));
    await flush();
    core.answers.pick_files = () => ["/u/b.png", "/u/fake.jpg"];
    fireEvent.click(button("🖼 Thêm ảnh"));
    await flush();
    expect(toasts.at(-1)).toBe(refusal);
    expect(button("Xoá ảnh (1)")).toBeTruthy();
    expect(screen.queryByText("fake.jpg")).toBeNull();
  });

  it("weekdays mode: the description, and no ticked day disables the button", async () => {
    await mount();
    pick("An");
    pick("Nhóm Một");
    type("Nội dung tin nhắn", "Chào");
    type("Lặp lại", "weekdays");
    type("Ngày bắt đầu", "2027-03-01");
    type("Ngày kết thúc", "2027-03-14");
    expect(screen.getByTestId("schedule-text").textContent).toBe(
      "Gửi lúc 08:00 vào T2, T4, T6 hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc. Sẽ gửi 6 lượt × 2 người nhận = 12 tin.",
    );
    expect(button("Lên lịch lặp").disabled).toBe(false);
    for (const d of ["T2", "T4", "T6"]) pick(d);
    expect(button("Lên lịch lặp").disabled).toBe(true);
    expect(screen.getByTestId("schedule-text").textContent).toContain("(chưa chọn thứ)");
  });

  it("per member: the group's members replace it, progress of another account is not shown", async () => {
    const members = deferred<unknown>();
    core.answers.list_group_members = () => members.promise;
    const id = await mount();
    pick("An");
    pick("Nhóm Một");
    type("Nội dung tin nhắn", "Chào");
    fireEvent.click(screen.getByRole("checkbox", { name: /Gửi riêng cho từng thành viên/ }));
    fireEvent.click(button("Gửi ngay"));
    await flush();
    act(() => {
      core.emit("bridge-event", { accountId: "other", kind: "members-progress", payload: { phase: "", done: 9, total: 99 } });
      core.emit("bridge-event", { accountId: id, kind: "members-progress", payload: { phase: "", done: 3, total: 0 } });
    });
    expect(screen.getByText('Đang đọc thành viên "Nhóm Một": 3…')).toBeTruthy();
    members.resolve([
      { uid: "u1", name: "An" },
      { uid: "x9", name: "Xuân" },
    ]);
    await flush();
    expect(core.callsOf("list_group_members")).toEqual([{ accountId: id, groupId: "g1", groupName: "Nhóm Một" }]);
    expect(core.callsOf("add_jobs")[0].targets).toEqual([
      { id: "u1", name: "An" },
      { id: "x9", name: "Xuân", viaGroupId: "g1", viaGroupName: "Nhóm Một" },
    ]);
    expect(screen.queryByText(/Đang đọc thành viên/)).toBeNull();
  });

  it("takes the contacts screen's hand-over once, imported recipients included", async () => {
    const id = `h${++counter}`;
    importedRecipients.save(id, [
      { ...contact("p:0901", { kind: "phone", name: "Số 0901", phone: "0901", source: "csv" }), accountId: id },
    ]);
    sendHandOver.give(id, ["u2", "p:0901"]);
    await mount(id);
    expect(screen.getByRole("heading").textContent).toBe('Gửi từ "Shop A" tới 2 người');
    expect(sendHandOver.take(id)).toBeUndefined();
    type("Nội dung tin nhắn", "Chào");
    fireEvent.click(button("Gửi ngay"));
    await flush();
    expect(core.callsOf("add_jobs")[0].targets).toEqual([
      { id: "u2", name: "Bình" },
      { id: "p:0901", name: "Số 0901", phone: "0901" },
    ]);
  });

  it("Lên lịch queues the typed wall-clock time at UTC+7", async () => {
    await mount();
    pick("An");
    type("Nội dung tin nhắn", "Chào");
    type("Hẹn giờ bắt đầu (cho nút Lên lịch)", "2027-03-01T08:00");
    fireEvent.click(button("Lên lịch"));
    await flush();
    // 08:00 at UTC+7 is 01:00 UTC
    expect(core.callsOf("add_jobs")[0].runAt).toBe(Date.UTC(2027, 2, 1, 1, 0) / 1000);
  });

  it.each([
    ["a past start time", "once"],
    ["past rounds of a daily schedule", "daily"],
  ])("%s is said before anything is queued, and Huỷ goes back", async (_, mode) => {
    await mount();
    pick("An");
    type("Nội dung tin nhắn", "Chào");
    type("Lặp lại", mode);
    if (mode === "daily") {
      type("Ngày bắt đầu", "2020-03-01");
      type("Ngày kết thúc", "2020-03-03");
    } else type("Hẹn giờ bắt đầu (cho nút Lên lịch)", "2020-03-01T08:00");
    fireEvent.click(button(mode === "daily" ? "Lên lịch lặp" : "Lên lịch"));
    let dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain("Thời điểm đã qua — gửi ngay?");
    if (mode === "daily") expect(dlg.textContent).toContain("3 lượt đã qua giờ hẹn sẽ được gửi ngay.");
    fireEvent.click(within(dlg).getByRole("button", { name: "Huỷ" }));
    await flush();
    expect(core.callsOf("add_jobs")).toEqual([]);
    expect((screen.getByLabelText("Nội dung tin nhắn") as HTMLTextAreaElement).value).toBe("Chào");
    fireEvent.click(button(mode === "daily" ? "Lên lịch lặp" : "Lên lịch"));
    dlg = await screen.findByRole("dialog");
    fireEvent.click(within(dlg).getByRole("button", { name: "Gửi ngay" }));
    await flush();
    expect(core.callsOf("add_jobs")).toHaveLength(1);
  });

  it("a template without images keeps the split flag; one with images sets it", async () => {
    localStorage.setItem("vireolan:splitImages", "1");
    core.answers.list_templates = () => [
      { id: "t1", accountId: "x", name: "Chữ", text: "Chào {name}", images: [], splitImages: false, createdAt: 1, updatedAt: 1 },
      { id: "t2", accountId: "x", name: "Ảnh", text: "Xem", images: ["/p/a.png"], splitImages: false, createdAt: 1, updatedAt: 1 },
    ];
    await mount();
    const choice = screen.getByTitle("Chọn mẫu tin đã lưu");
    fireEvent.change(choice, { target: { value: "t1" } });
    expect((screen.getByLabelText("Nội dung tin nhắn") as HTMLTextAreaElement).value).toBe("Chào {name}");
    expect(localStorage.getItem("vireolan:splitImages")).toBe("1");
    fireEvent.change(choice, { target: { value: "t2" } });
    expect(screen.getByTitle("/p/a.png").textContent).toContain("a.png");
    expect(localStorage.getItem("vireolan:splitImages")).toBe("0");
  });
});

describe("a batch that finishes after the user moved to another account", () => {
  it("leaves the new account's tab and drafts alone", async () => {
    const accounts = [
      account({ id: "A", name: "Shop A", status: "logged_in" }),
      account({ id: "B", name: "Shop B", status: "logged_in" }),
    ];
    const add = deferred<unknown>();
    core.answers = {
      ...core.answers,
      app_version: () => "1",
      list_accounts: () => accounts,
      zalo_status: () => ({ windowOpen: false }),
      set_zalo_viewport: () => null,
      add_jobs: () => add.promise,
    };
    render(<App />);
    await flush();
    const tabs = () => within(screen.getByRole("tablist"));
    fireEvent.click(tabs().getByText("Gửi tin"));
    await flush();
    pick("An");
    type("Nội dung tin nhắn", "Tin của A");
    fireEvent.click(button("Gửi ngay"));
    await flush();
    // to B, whose send form gets a draft of its own
    fireEvent.click(screen.getByText("Shop B"));
    await flush();
    fireEvent.click(tabs().getByText("Gửi tin"));
    await flush();
    type("Nội dung tin nhắn", "Nháp của B");
    add.resolve([{ id: "j1" }]);
    await flush();
    expect(tabs().getByRole("tab", { selected: true }).textContent).toBe("Gửi tin");
    expect(draftValue("send:B:text")).toBe("Nháp của B");
    expect(draftValue("send:A:text")).toBeUndefined();
    expect(screen.getByRole("status").textContent).toBe("Đã tạo 1 lệnh gửi. Theo dõi ở tab Lịch gửi.");
  });
});

describe("one press of a send button", () => {
  const sendNow = () => screen.getByTestId("send-now") as HTMLButtonElement;

  it("makes one add_jobs call: the buttons wait, busy, until the answer", async () => {
    const add = deferred<unknown>();
    core.answers.add_jobs = () => add.promise;
    await mount();
    pick("An");
    type("Nội dung tin nhắn", "Chào");
    type("Hẹn giờ bắt đầu (cho nút Lên lịch)", "2027-03-01T08:00");
    // Two clicks of one moment, before the screen could draw the busy state.
    act(() => {
      sendNow().click();
      sendNow().click();
    });
    await flush();
    expect(sendNow().disabled).toBe(true);
    expect(sendNow().textContent).toBe("Đang tạo lệnh…");
    expect((screen.getByTestId("send-schedule") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(sendNow());
    fireEvent.click(screen.getByTestId("send-schedule"));
    await flush();
    expect(core.callsOf("add_jobs")).toHaveLength(1);
    add.resolve([{ id: "j1" }]);
    await flush();
    expect(sendNow().textContent).toBe("Gửi ngay");
    expect(core.callsOf("add_jobs")).toHaveLength(1);
  });

  it("holds the buttons while the members of a group are read, and lists them once", async () => {
    const members = deferred<unknown>();
    core.answers.list_group_members = () => members.promise;
    await mount();
    pick("Nhóm Một");
    type("Nội dung tin nhắn", "Chào");
    fireEvent.click(screen.getByRole("checkbox", { name: /Gửi riêng cho từng thành viên/ }));
    fireEvent.click(sendNow());
    await flush();
    expect(sendNow().disabled).toBe(true);
    expect(sendNow().textContent).toBe("Đang tạo lệnh…");
    fireEvent.click(sendNow());
    members.resolve([{ uid: "u1", name: "An" }]);
    await flush();
    expect(core.callsOf("list_group_members")).toHaveLength(1);
    expect(core.callsOf("add_jobs")).toHaveLength(1);
    expect(sendNow().disabled).toBe(true); // the form was sent and cleared: nothing picked
  });

  it("gives each press its own request key, and a failed press frees the buttons", async () => {
    let fail = true;
    core.answers.add_jobs = (a) => {
      if (fail) throw "db: ổ đĩa đầy";
      return (a.targets as unknown[]).map((_, i) => ({ id: `j${i}` }));
    };
    await mount();
    pick("An");
    type("Nội dung tin nhắn", "Chào");
    fireEvent.click(sendNow());
    await flush();
    expect(toasts.at(-1)).toBe("db: ổ đĩa đầy");
    expect(sendNow().disabled).toBe(false);
    fail = false;
    fireEvent.click(sendNow());
    await flush();
    const keys = core.callsOf("add_jobs").map((a) => a.requestKey);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toMatch(/^[0-9a-f]{32}$/);
    expect(keys[1]).toMatch(/^[0-9a-f]{32}$/);
    expect(keys[0]).not.toBe(keys[1]);
  });
});
