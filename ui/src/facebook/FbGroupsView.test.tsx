import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DialogProvider } from "../lib/dialogs";
import { ToastContext } from "../lib/toast";
import { account, deferred, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { FbGroupsView } from "./FbGroupsView";
import { type FbGroup, fbComposeHandOver } from "./groups";
import { groupSearchMemory } from "./search";

const group = (id: string, o: Partial<FbGroup> = {}): FbGroup => ({
  id, accountId: "f1", fbId: `10${id}`, name: `Nhóm ${id}`, url: `https://www.facebook.com/groups/10${id}/`, note: null,
  syncedAt: 1_800_000_000, lastPostedAt: null, createdAt: 1_800_000_000, privacy: "public", joined: true, source: "joined",
  members: "1K", postable: null, profileId: "p1", ...o,
});

let core: FakeCore;
let toasts: string[];
let groups: FbGroup[];
beforeEach(() => {
  toasts = [];
  groupSearchMemory.clear();
  fbComposeHandOver.clear();
  groups = [group("1"), group("2"), group("3", { profileId: "p9" }), group("4", { joined: false, source: "search" })];
  core = new FakeCore({
    fb_list_groups: () => groups,
    fb_delete_group: (a) => {
      groups = groups.filter((g) => g.id !== a.id);
      return null;
    },
    fb_leave_group: () => ({ left: true }),
    fb_add_groups: (a) => ({ found: (a.groups as unknown[]).length, added: 1, ids: ["9"] }),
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

let composed = 0;
const view = (id = "f1") => (
  <DialogProvider>
    <ToastContext.Provider value={(t) => toasts.push(t)}>
      <FbGroupsView
        account={account({ id, name: "FB Shop", kind: "facebook", status: "logged_in", fbProfileId: "p1", fbProfileName: "Lan" }) as never}
        onOpenFacebook={() => {}}
        onCompose={() => composed++}
      />
    </ToastContext.Provider>
  </DialogProvider>
);

describe("FbGroupsView", () => {
  it("hides other-profile groups but counts them, and leaves only this profile's joined groups", async () => {
    render(view());
    await flush();
    expect(screen.queryByText("Nhóm 3")).toBeNull();
    expect(screen.getByTestId("groups-summary").textContent).toContain("3 đã tham gia · 1 tìm được · đã tích 0");
    expect(screen.getByTestId("groups-summary").textContent).toContain("1 nhóm đọc dưới hồ sơ khác");
    fireEvent.click(screen.getByLabelText(/hiện cả nhóm của hồ sơ khác/));
    fireEvent.click(screen.getByRole("button", { name: "Chọn 4 đang hiện" }));
    fireEvent.click(screen.getByRole("button", { name: "Đã tích (4)" }));
    fireEvent.click(screen.getByRole("button", { name: "Rời 2 nhóm trên Facebook" }));
    const dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain("Rời 2 nhóm trên Facebook?");
    fireEvent.click(within(dlg).getByRole("button", { name: "Rời nhóm" }));
    await flush();
    expect(core.callsOf("fb_leave_group").map((a) => a.groupId)).toEqual(["1", "2"]);
    expect(toasts.at(-1)).toBe("Đã rời 2/2 nhóm");

    fireEvent.click(screen.getByRole("button", { name: "✍ Soạn bài cho 4 nhóm này" }));
    expect(fbComposeHandOver.get("f1")).toEqual(["1", "2", "3", "4"]);
    expect(composed).toBe(1);
  });

  it("asks with the extra line when removing joined groups", async () => {
    render(view());
    await flush();
    fireEvent.click(screen.getByText("Nhóm 1"));
    fireEvent.click(screen.getByText("Nhóm 2"));
    fireEvent.click(screen.getByRole("button", { name: "Đã tích (2)" }));
    fireEvent.click(screen.getByRole("button", { name: "Xoá 2 nhóm khỏi danh sách" }));
    const dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain('Xoá 2 nhóm đã tích khỏi danh sách?');
    expect(dlg.textContent).toContain('2 nhóm trong đó là nhóm đã tham gia: lần "Đọc từ Facebook" sau sẽ xuất hiện lại.');
    fireEvent.click(within(dlg).getByRole("button", { name: "Xoá" }));
    await flush();
    expect(core.callsOf("fb_delete_group").map((a) => a.id)).toEqual(["1", "2"]);
    expect(toasts.at(-1)).toBe("Đã xoá 2 nhóm khỏi danh sách");
  });

  it("keeps a search going while the tab is closed and brings its results back preselected", async () => {
    const answer = deferred<unknown>();
    core.answers.fb_search_groups = () => answer.promise;
    render(view());
    await flush();
    fireEvent.change(screen.getByLabelText("Từ khoá"), { target: { value: " spa " } });
    fireEvent.click(screen.getByRole("button", { name: "Tìm nhóm" }));
    await flush();
    expect(core.callsOf("fb_search_groups")).toEqual([{ accountId: "f1", keyword: "spa", limit: 100 }]);
    cleanup();
    answer.resolve([
      { fbId: "101", name: "Nhóm 1", url: "https://www.facebook.com/groups/101/", privacy: "public" },
      { fbId: "501", name: "Spa mới", url: "https://www.facebook.com/groups/501/", privacy: "unknown" },
      { fbId: "502", name: "Spa kín", url: "javascript:void(0)", privacy: "private" },
    ]);
    await flush();
    render(view());
    await flush();
    expect(screen.getByTestId("results-info").textContent).toBe("3 kết quả · 2 công khai · 1 riêng tư · 1 đã có trong danh sách · đã tích 1");
    expect((screen.getByLabelText("Chọn Spa mới") as HTMLInputElement).checked).toBe(true);
    // a non-Facebook address gets no open button
    expect(screen.getAllByRole("button", { name: "Mở trang nhóm" })).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Bỏ chọn" }));
    fireEvent.click(screen.getByRole("button", { name: "Chọn công khai" }));
    expect(screen.getByTestId("results-info").textContent).toContain("đã tích 2");
    fireEvent.click(screen.getByRole("button", { name: "Thêm 2 nhóm vào danh sách" }));
    await flush();
    expect(toasts.at(-1)).toBe("Đã thêm 1 nhóm mới vào danh sách (1 nhóm đã có).");
    expect(screen.getByRole("button", { name: "Đã tích (1)" })).toBeTruthy();
  });

  it("shows a search failure that arrived while the tab was closed once", async () => {
    const answer = deferred<unknown>();
    core.answers.fb_search_groups = () => answer.promise;
    render(view());
    await flush();
    fireEvent.change(screen.getByLabelText("Từ khoá"), { target: { value: "spa" } });
    fireEvent.click(screen.getByRole("button", { name: "Tìm nhóm" }));
    cleanup();
    answer.reject("Facebook chưa sẵn sàng");
    await flush();
    expect(toasts).toEqual([]);
    render(view());
    await flush();
    expect(toasts).toEqual(["Facebook chưa sẵn sàng"]);
    cleanup();
    render(view());
    await flush();
    expect(toasts).toEqual(["Facebook chưa sẵn sàng"]);
  });
});
