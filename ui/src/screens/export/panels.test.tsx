import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../App";
import { ToastContext } from "../../lib/toast";
import { resetViewportRegistry } from "../../lib/viewport";
import { account, deferred, FakeCore, type Deferred } from "../../test/fakeCore";
import { resetTransport } from "../../transport";
import { rec } from "../contacts/testRecipients";
import type { Recipient } from "../../lib/recipients";
import { resetThreadsRefreshed } from "../contacts/ContactsView";
import { ConversationExportPanel, MembersExportPanel } from "./panels";
import { resetExportResults } from "./runner";

let core: FakeCore;
let toasts: string[];

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await flush();
};
const progressText = () => screen.queryByTestId("export-progress")?.textContent ?? null;

const summary = (name: string) => ({
  dir: `/out/${name}_2025-06-01_1200`,
  html: `/out/${name}_2025-06-01_1200/conversation.html`,
  messages: 20,
  images: 4,
  failedImages: 1,
  firstTs: 1741390200000,
  lastTs: 1741390260000,
});

beforeEach(() => {
  localStorage.clear();
  resetViewportRegistry();
  resetExportResults();
  resetThreadsRefreshed();
  toasts = [];
  core = new FakeCore({ set_zalo_viewport: () => null }).install();
});
afterEach(() => {
  cleanup();
  resetTransport();
});

const targets: Recipient[] = [
  rec({ id: "f1", name: "An" }),
  rec({ id: "g1", kind: "group", name: "Chợ Đêm" }),
  rec({ id: "g2", kind: "group", name: "Sỉ" }),
];

async function showPanel(which: "conversation" | "members", list = targets) {
  const Panel = which === "conversation" ? ConversationExportPanel : MembersExportPanel;
  render(
    <ToastContext.Provider value={(t) => toasts.push(t)}>
      <Panel account={account({ id: "a1", status: "logged_in" }) as never} targets={list} />
    </ToastContext.Provider>,
  );
  await flush();
}

describe("the export runner", () => {
  it("no folder: the start button waits for one; the chosen folder is kept", async () => {
    core.answers.pick_files = () => ["/home/u/Xuất"];
    await showPanel("conversation");
    expect(button("Xuất 3 hội thoại").disabled).toBe(true);
    await click(button("Chọn…"));
    expect(core.callsOf("pick_files")[0]).toMatchObject({ title: "Chọn thư mục lưu hội thoại", folder: true });
    expect(localStorage.getItem("vireolan:export_dir")).toBe("/home/u/Xuất");
    expect(button("Xuất 3 hội thoại").disabled).toBe(false);
  });

  it("cancel during the first of three ends the run after it: Đã dừng sau 0 hội thoại", async () => {
    localStorage.setItem("vireolan:export_dir", "/out");
    const first: Deferred = deferred();
    core.answers.export_conversation = () => first.promise;
    core.answers.cancel_export = () => {
      first.reject("Đã huỷ xuất hội thoại");
      return null;
    };
    await showPanel("conversation");
    await click(button("Xuất 3 hội thoại"));
    expect(button("Đang xuất…").disabled).toBe(true);
    expect(progressText()).toBe("An: Đang mở cửa sổ Zalo…");
    await click(button("Huỷ"));
    expect(core.callsOf("export_conversation")).toEqual([
      { accountId: "a1", targetId: "f1", targetName: "An", outDir: "/out", maxMessages: 2000, withImages: true },
    ]);
    expect(toasts).toEqual(["Đã dừng sau 0 hội thoại"]);
    expect(screen.getByText("An: Đã huỷ xuất hội thoại")).toBeTruthy();
    expect(progressText()).toBeNull();
  });

  it("the history load counts the messages the page has scrolled in, with the time taken", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    try {
      localStorage.setItem("vireolan:export_dir", "/out");
      const first: Deferred = deferred();
      core.answers.export_conversation = () => first.promise;
      await showPanel("conversation", [targets[0]]);
      await click(button("Xuất hội thoại"));
      const page = (accountId: string, payload: unknown) =>
        act(() => core.emit("bridge-event", { accountId, kind: "export-progress", payload }));
      act(() => core.emit("export-progress", { accountId: "a1", phase: "load", done: 0, total: 0, note: "Đang tải lịch sử tin nhắn…" }));
      expect(progressText()).toBe("Đang tải lịch sử tin nhắn…");
      page("a1", { phase: "load", count: 40 });
      page("other", { phase: "load", count: 999 });
      expect(progressText()).toBe("Đã tải 40 tin…");
      page("a1", { phase: "load", count: 120 });
      expect(progressText()).toBe("Đã tải 120 tin…");
      expect(document.querySelector("progress")).toBeNull();
      act(() => vi.advanceTimersByTime(65_000));
      expect(screen.getByTestId("export-elapsed").textContent).toBe("Đã chạy 1:05");
      // once the pictures are being saved, a late page count changes nothing
      act(() => core.emit("export-progress", { accountId: "a1", phase: "images", done: 1, total: 4, note: null }));
      page("a1", { phase: "load", count: 130 });
      expect(progressText()).toBe("Đang lưu ảnh 1/4…");
      first.resolve(summary("An"));
      await flush();
      expect(screen.queryByTestId("export-elapsed")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failure does not stop the run; results open through the opener", async () => {
    localStorage.setItem("vireolan:export_dir", "/out");
    core.answers.export_conversation = (a) => {
      if (a.targetId === "g1") throw "Hội thoại không có tin nhắn nào (hoặc chưa tải được)";
      return summary(String(a.targetName));
    };
    core.answers.open_path = () => null;
    core.answers.reveal_path = () => Promise.reject("Không mở được đường dẫn này");
    await showPanel("conversation");
    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "0" } });
    await click(button("Xuất 3 hội thoại"));
    expect(core.callsOf("export_conversation").map((c) => [c.targetId, c.maxMessages])).toEqual([
      ["f1", 1],
      ["g1", 1],
      ["g2", 1],
    ]);
    expect(toasts).toEqual(["Đã xuất 2/3 hội thoại"]);
    expect(screen.getByText("Chợ Đêm: Hội thoại không có tin nhắn nào (hoặc chưa tải được)")).toBeTruthy();
    const opens = screen.getAllByRole("button", { name: "Mở conversation.html" });
    expect(opens).toHaveLength(2);
    await click(opens[1]);
    await click(screen.getAllByRole("button", { name: "Mở thư mục" })[0]);
    expect(core.callsOf("open_path")).toEqual([{ path: "/out/Sỉ_2025-06-01_1200/conversation.html" }]);
    expect(core.callsOf("reveal_path")).toEqual([{ path: "/out/An_2025-06-01_1200/conversation.html" }]);
    expect(toasts.at(-1)).toBe("Không mở được đường dẫn này");
    expect(document.body.textContent).toContain(" · 20 tin nhắn, 4 ảnh, 1 ảnh lỗi");
  });

  it("the message limit typed with keys holds what was typed", async () => {
    const user = userEvent.setup();
    localStorage.setItem("vireolan:export_dir", "/out");
    core.answers.export_conversation = (a) => summary(String(a.targetName));
    await showPanel("conversation", targets.slice(0, 1));
    const limit = screen.getByLabelText("Tối đa số tin (mới nhất)") as HTMLInputElement;
    await user.click(limit);
    await user.keyboard("{End}{Backspace}{Backspace}{Backspace}{Backspace}500");
    expect(limit.value).toBe("500");
    await user.click(button("Xuất hội thoại"));
    await flush();
    expect(core.callsOf("export_conversation").map((c) => c.maxMessages)).toEqual([500]);
  });

  it("progress of another account, or outside a run, is ignored", async () => {
    localStorage.setItem("vireolan:export_dir", "/out");
    const one: Deferred = deferred();
    core.answers.export_group_members = () => one.promise;
    await showPanel("members");
    const members = (accountId: string, payload: unknown) =>
      act(() => core.emit("bridge-event", { accountId, kind: "members-progress", payload, t: 1 }));
    members("a1", { phase: "ids", done: 3, total: 9 });
    expect(progressText()).toBeNull();
    await click(button("Xuất thành viên 2 nhóm"));
    expect(progressText()).toBe("Chợ Đêm: Đang đọc tên…");
    members("a2", { phase: "ids", done: 5, total: 9 });
    expect(progressText()).toBe("Chợ Đêm: Đang đọc tên…");
    members("a1", { phase: "ids", done: 3, total: 9 });
    expect(progressText()).toBe("Chợ Đêm: Đang đọc tên và ID 3/9 thành viên…");
    expect(document.querySelector("progress")?.getAttribute("value")).toBe("33");
    // The members panel skips the friend and names how many.
    expect(screen.getByText("Đang bỏ qua 1 bạn bè đã chọn (chỉ nhóm mới có danh sách thành viên).")).toBeTruthy();
    expect(core.callsOf("export_group_members")).toEqual([
      { accountId: "a1", targetId: "g1", targetName: "Chợ Đêm", outDir: "/out", withIds: true },
    ]);
  });

  it("conversation progress names its account when the core sends one", async () => {
    localStorage.setItem("vireolan:export_dir", "/out");
    core.answers.export_conversation = () => new Promise(() => {});
    await showPanel("conversation", [targets[0]]);
    await click(button("Xuất hội thoại"));
    act(() => core.emit("export-progress", { phase: "images", done: 2, total: 5, note: null, accountId: "a2" }));
    expect(progressText()).toBe("Đang mở cửa sổ Zalo…");
    act(() => core.emit("export-progress", { phase: "images", done: 2, total: 5, note: null, accountId: "a1" }));
    expect(progressText()).toBe("Đang lưu ảnh 2/5…");
    act(() => core.emit("export-progress", { phase: "load", done: 0, total: 120, note: null }));
    expect(progressText()).toBe("Đã tải 120 tin…");
  });
});

describe("the export the page's thread bar asks for", () => {
  it("ends in the contacts screen's export panel result", async () => {
    localStorage.setItem("vireolan:export_dir", "/out");
    core.answers.app_version = () => "0.7.3";
    core.answers.list_accounts = () => [account({ id: "a1", name: "Shop A", status: "logged_in" })];
    core.answers.zalo_status = () => ({ windowOpen: true, loggedIn: true });
    core.answers.list_contacts = () => [rec({ id: "200000000004", name: "Hoàng Yến" })];
    core.answers.refresh_threads = () => [rec({ id: "200000000004", name: "Hoàng Yến" })];
    core.answers.account_overview = () => ({ syncedAt: null });
    core.answers.zalo_call = () => null;
    core.answers.export_conversation = (a) => summary(String(a.targetName));
    render(<App />);
    await flush();
    act(() => core.emit("zalo-export", { accountId: "a1", targetId: "200000000004", name: "Hoàng Yến" }));
    await flush();
    expect(core.callsOf("export_conversation")).toEqual([
      { accountId: "a1", targetId: "200000000004", targetName: "Hoàng Yến", outDir: "/out", maxMessages: 2000, withImages: true },
    ]);
    await click(screen.getByRole("tab", { name: "Danh bạ" }));
    await click(document.querySelector(".contact-row") as HTMLElement);
    await click(button("Đã chọn (1)"));
    await click(button("📤 Xuất hội thoại…"));
    expect(button("Mở conversation.html")).toBeTruthy();
    expect(screen.getByText("/out/Hoàng Yến_2025-06-01_1200/conversation.html")).toBeTruthy();
  });
});
