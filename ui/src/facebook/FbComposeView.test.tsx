import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "../lib/dialogs";
import { clearDrafts } from "../lib/drafts";
import { formatDateTime } from "../lib/format";
import { ToastContext } from "../lib/toast";
import { account, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { clampNumber } from "../lib/NumberField";
import { addImages, confirmText, GAP_BOUNDS, gapSummary, imageFileName, JITTER_BOUNDS } from "./compose";
import { FbComposeView } from "./FbComposeView";
import {
  type FbGroup,
  fbComposeHandOver,
  filterGroups,
  fromDateTimeInput,
  groupTags,
  isOtherProfile,
  skippedBySchedule,
  toDateTimeInput,
} from "./groups";

const group = (id: string, o: Partial<FbGroup> = {}): FbGroup => ({
  id,
  accountId: "f1",
  fbId: `10${id}`,
  name: `Nhóm ${id}`,
  url: `https://www.facebook.com/groups/10${id}/`,
  note: null,
  syncedAt: 1_800_000_000,
  lastPostedAt: null,
  createdAt: 1_800_000_000,
  privacy: "public",
  joined: true,
  source: "joined",
  members: null,
  postable: null,
  profileId: null,
  ...o,
});

describe("group rules", () => {
  it.each<[Partial<FbGroup>, string | null, boolean, boolean]>([
    [{}, "p1", false, false],
    [{ profileId: "p1" }, "p1", false, false],
    [{ profileId: "p2" }, "p1", true, true],
    [{ profileId: "p2" }, null, false, false],
    [{ profileId: null }, "p1", false, false],
    [{ privacy: "private", joined: false }, "p1", false, true],
    [{ privacy: "private", joined: true }, "p1", false, false],
    [{ privacy: "unknown", joined: false }, "p1", false, false],
    [{ postable: false }, "p1", false, true],
  ])("%o under %o: other %o, skipped %o", (o, pid, other, skipped) => {
    expect(isOtherProfile(group("1", o), pid)).toBe(other);
    expect(skippedBySchedule(group("1", o), pid)).toBe(skipped);
  });

  it.each<[string, string, string[]]>([
    ["", "all", ["1", "2", "3"]],
    ["  spa   HÀ ", "all", ["1"]],
    ["103", "all", ["3"]],
    ["", "search", ["2"]],
    ["spa", "import", []],
  ])("filterGroups(%o, %o)", (text, source, want) => {
    const gs = [
      group("1", { name: "Spa  Hà Nội" }),
      group("2", { name: "Chợ đồ cũ", source: "search" }),
      group("3", { name: "Nấu ăn", source: "import" }),
    ];
    expect(filterGroups(gs, text, source as never).map((g) => g.id)).toEqual(want);
  });

  it("tags in order", () => {
    const now = 1_800_000_000_000;
    const g = group("1", { profileId: "p2", privacy: "private", members: "12K", source: "search", joined: false, postable: false, lastPostedAt: 1_800_000_000 - 3600 });
    expect(groupTags(g, now, "p1").map((t) => [t.text, t.cls ?? ""])).toEqual([
      ["hồ sơ khác", "warn"], ["riêng tư", ""], ["12K tv", ""], ["tìm được", ""], ["chưa tham gia", ""], ["⛔ không đăng được", "warn"], ["1 giờ", "warn"],
    ]);
    const old = groupTags(group("2", { privacy: "unknown", lastPostedAt: 1_800_000_000 - 8 * 86400 }), now, "p1");
    expect(old.map((t) => t.cls ?? "")).toEqual([""]);
    expect(old[0].title).toBe(`Đăng lần cuối ${formatDateTime(1_800_000_000 - 8 * 86400)}`);
    expect(groupTags(group("3"), now, null).at(-1)).toEqual({ text: "", title: "Chưa đăng bài nào qua tool" });
  });

  // The test runner's zone is America/New_York: the start field must still be
  // written and read at UTC+7.
  it("writes and reads the start field at UTC+7", () => {
    const t = Date.UTC(2027, 0, 15, 2, 30) / 1000; // 09:30 at UTC+7
    expect(toDateTimeInput(t)).toBe("2027-01-15T09:30");
    expect(fromDateTimeInput("2027-01-15T09:30")).toBe(t);
    expect(fromDateTimeInput("")).toBeNaN();
  });
});

describe("compose rules", () => {
  it("summarises gaps and estimates", () => {
    expect(gapSummary(3, 45, 5)).toBe("Mỗi nhóm cách nhau 45–50 phút; 3 nhóm xong sau khoảng 95 phút.");
    expect(gapSummary(1, 45, 0)).toBe("Mỗi nhóm cách nhau 45 phút.");
    expect(gapSummary(2, 1, 3)).toBe("Mỗi nhóm cách nhau 1–4 phút; 2 nhóm xong sau khoảng 2.5 phút.");
  });

  it("caps pictures at ten, first ones kept, repeats dropped", () => {
    const eight = Array.from({ length: 8 }, (_, i) => `/p/${i}.png`);
    const five = ["/p/0.png", "/n/a.png", "/n/b.png", "/n/c.png", "/n/d.png"];
    expect(addImages(eight, five)).toEqual([...eight, "/n/a.png", "/n/b.png"]);
    expect(imageFileName("C:\\Ảnh\\x.jpg")).toBe("x.jpg");
    expect(imageFileName("/tmp/dir/")).toBe("/tmp/dir/");
  });

  it.each<[string, number, number]>([
    ["0", 1, 0],
    ["", 1, 0],
    ["abc", 1, 0],
    ["12.9", 12, 12],
    ["-4", 1, 0],
  ])("number field %o: gap %o, extra %o", (v, gap, jitter) => {
    expect(clampNumber(v, GAP_BOUNDS)).toBe(gap);
    expect(clampNumber(v, JITTER_BOUNDS)).toBe(jitter);
  });

  it("builds the confirmation", () => {
    expect(confirmText("schedule", { n: 3, recent: 1, skip: 1, join: 1 }, 45, 5, "X")).toBe(
      "Lên lịch đăng vào 3 nhóm, bắt đầu X, mỗi nhóm cách 45–50 phút (xong sau khoảng 95 phút).\n\nLưu ý: 1 nhóm đã được đăng trong 7 ngày gần đây.\nBỏ qua 1 nhóm riêng tư chưa tham gia / không cho đăng.\n1 nhóm công khai chưa tham gia: tool bấm Tham gia trước khi đăng; nhóm cần duyệt thì bỏ qua.?",
    );
    expect(confirmText("now", { n: 1, recent: 0, skip: 0, join: 0 }, 45, 20, "X")).toBe("Đăng ngay vào 1 nhóm?");
  });
});

let core: FakeCore;
let toasts: string[];
let groups: FbGroup[];
beforeEach(() => {
  toasts = [];
  clearDrafts("fbcompose:");
  groups = [group("1"), group("2", { privacy: "private", joined: false }), group("3", { privacy: "unknown", joined: false })];
  core = new FakeCore({
    fb_list_groups: () => groups,
    fb_schedule_posts: (a) => (a.groupIds as string[]).filter((id) => id !== "2").map((id) => ({ id: `p${id}` })),
    fb_create_post: () => ({ id: "d", error: null }),
    pick_files: () => ["/a.png"],
    check_images: () => null,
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

let queued = 0;
function view() {
  return (
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <FbComposeView
          account={account({ id: "f1", name: "FB Shop", kind: "facebook", status: "logged_in" }) as never}
          onOpenFacebook={() => {}}
          onQueued={() => queued++}
        />
      </ToastContext.Provider>
    </DialogProvider>
  );
}

describe("FbComposeView", () => {
  it("warns about the skipped group, confirms, counts the stored posts and resets the form", async () => {
    queued = 0;
    fbComposeHandOver.set("f1", ["1", "2", "3"]);
    render(view());
    await flush();
    expect(fbComposeHandOver.has("f1")).toBe(false);
    expect(screen.getByTestId("compose-notice").textContent).toContain(
      "1 nhóm sẽ bị bỏ qua (riêng tư chưa tham gia / không cho đăng).",
    );
    fireEvent.change(screen.getByLabelText("Nội dung"), { target: { value: "Chào {name}" } });
    fireEvent.change(screen.getByLabelText("Cách nhau giữa mỗi nhóm (phút)"), { target: { value: "0" } });
    expect(screen.getByTestId("compose-summary").textContent).toBe("Mỗi nhóm cách nhau 1–21 phút; 3 nhóm xong sau khoảng 22 phút.");
    fireEvent.click(screen.getByRole("button", { name: "Lên lịch" }));
    const dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toContain("Bỏ qua 1 nhóm riêng tư chưa tham gia / không cho đăng.");
    fireEvent.click(within(dlg).getByRole("button", { name: "Lên lịch" }));
    await flush();
    const call = core.callsOf("fb_schedule_posts")[0];
    expect(call).toMatchObject({ accountId: "f1", groupIds: ["1", "2", "3"], text: "Chào {name}", images: [], gapMin: 1, jitterMin: 20 });
    expect(toasts.at(-1)).toBe("Đã xếp 2 bài vào lịch. Theo dõi ở tab Lịch đăng.");
    expect(queued).toBe(1);

    // Opened again: empty form, defaults back.
    cleanup();
    render(view());
    await flush();
    expect((screen.getByLabelText("Nội dung") as HTMLTextAreaElement).value).toBe("");
    expect((screen.getByLabelText("Cách nhau giữa mỗi nhóm (phút)") as HTMLInputElement).value).toBe("45");
    expect(screen.getByText("Đăng từ \"FB Shop\" vào 0 nhóm")).toBeTruthy();
  });

  it("the gap typed with keys holds what was typed", async () => {
    const user = userEvent.setup();
    fbComposeHandOver.set("f1", ["1"]);
    render(view());
    await flush();
    fireEvent.change(screen.getByLabelText("Nội dung"), { target: { value: "Chào" } });
    const gap = screen.getByLabelText("Cách nhau giữa mỗi nhóm (phút)") as HTMLInputElement;
    await user.click(gap);
    await user.keyboard("{End}{Backspace}{Backspace}30");
    expect(gap.value).toBe("30");
    await user.click(screen.getByRole("button", { name: "Đăng ngay" }));
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Đăng" }));
    await flush();
    expect(core.callsOf("fb_schedule_posts")[0]).toMatchObject({ gapMin: 30, jitterMin: 20 });
    clearDrafts("fbcompose:f1:");
  });

  it("a past start time is said before posts are queued, and Huỷ goes back", async () => {
    fbComposeHandOver.set("f1", ["1"]);
    render(view());
    await flush();
    fireEvent.change(screen.getByLabelText("Nội dung"), { target: { value: "Chào" } });
    fireEvent.change(screen.getByLabelText("Hẹn giờ bắt đầu (cho nút Lên lịch)"), { target: { value: "2020-03-01T08:00" } });
    fireEvent.click(screen.getByRole("button", { name: "Lên lịch" }));
    let dlg = await screen.findByRole("dialog");
    expect(dlg.textContent).toMatch(/^Thời điểm đã qua — gửi ngay\?/);
    expect(dlg.textContent).toContain(`Giờ đã hẹn: ${formatDateTime(Date.UTC(2020, 2, 1, 1, 0) / 1000)}.`);
    fireEvent.click(within(dlg).getByRole("button", { name: "Huỷ" }));
    await flush();
    expect(core.callsOf("fb_schedule_posts")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Lên lịch" }));
    dlg = await screen.findByRole("dialog");
    fireEvent.click(within(dlg).getByRole("button", { name: "Đăng ngay" }));
    await flush();
    expect(core.callsOf("fb_schedule_posts")).toHaveLength(1);
    clearDrafts("fbcompose:f1:");
  });

  it("refuses a picked file that is no picture", async () => {
    const refusal = "Tệp không dùng được làm ảnh: /fake.jpg (không phải ảnh JPEG, PNG, GIF hay WebP)";
    core.answers.pick_files = () => ["/fake.jpg"];
    core.answers.check_images = () => {
      throw refusal;
    };
    render(view());
    await flush();
    fireEvent.click(screen.getByRole("button", { name: /Thêm ảnh/ }));
    await flush();
    expect(toasts.at(-1)).toBe(refusal);
    expect(screen.getByRole("button", { name: "🖼 Thêm ảnh (0/10)" })).toBeTruthy();
  });

  it("keeps the form across visits and offers the dry run only with one group", async () => {
    render(view());
    await flush();
    fireEvent.click(screen.getByText("Nhóm 1"));
    fireEvent.click(screen.getByRole("button", { name: /Thêm ảnh/ }));
    await flush();
    cleanup();
    render(view());
    await flush();
    expect(screen.getByRole("button", { name: "🖼 Thêm ảnh (1/10)" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Thử khô" }));
    await flush();
    expect(core.callsOf("fb_create_post")).toEqual([{ accountId: "f1", groupId: "1", text: "", images: ["/a.png"], dryRun: true }]);
    expect(toasts.at(-1)).toBe("Thử khô xong: điền được vào ô soạn bài rồi đóng lại, không đăng.");
    fireEvent.click(screen.getByText("Nhóm 3"));
    expect(screen.queryByRole("button", { name: "Thử khô" })).toBeNull();
  });
});
