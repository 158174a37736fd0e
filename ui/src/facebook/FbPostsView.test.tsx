import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "../lib/dialogs";
import { formatDateTime } from "../lib/format";
import { ToastContext } from "../lib/toast";
import { account, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { FbPostsView, POSTS_CHANGED_COALESCE_MS } from "./FbPostsView";
import { type Campaign, campaignName, campaignState, type FbPost, fbPostCampaigns, postStatusLabel } from "./posts";
import { isFacebookUrl, setFacebookSites } from "./urls";

const post = (id: string, o: Partial<FbPost> = {}): FbPost => ({
  id,
  accountId: "f1",
  groupId: `g-${id}`,
  groupName: `Nhóm ${id}`,
  groupUrl: `https://www.facebook.com/groups/${id}/`,
  text: "Chào cả nhà",
  images: [],
  status: "queued",
  postUrl: null,
  error: null,
  createdAt: 1_800_000_000,
  postedAt: null,
  runAt: 1_800_000_600,
  batchId: "b1",
  attempts: 0,
  profileId: null,
  profileName: null,
  ...o,
});

describe("campaigns", () => {
  it("groups by batch, counts, takes the earliest queued run and sorts newest first", () => {
    const cs = fbPostCampaigns([
      post("1", { status: "posted", createdAt: 100 }),
      post("2", { status: "queued", runAt: 900, createdAt: 90 }),
      post("3", { status: "queued", runAt: 700 }),
      post("4", { status: "failed" }),
      post("5", { status: "skipped" }),
      post("6", { batchId: null, status: "cancelled", createdAt: 2_000_000_000, text: "\n  \n", images: ["/a.png", "/b.png"] }),
      post("7", { batchId: null, status: "pending_approval", text: "", createdAt: 50 }),
    ]);
    expect(cs.map((c) => [c.id, c.name, c.createdAt])).toEqual([
      ["single:6", "2 ảnh", 2_000_000_000],
      ["b1", "Chào cả nhà", 90],
      ["single:7", "(trống)", 50],
    ]);
    expect(cs[1]).toMatchObject({ total: 5, done: 1, failed: 1, skipped: 1, queued: 2, posting: 0, cancelled: 0, nextRunAt: 700 });
    expect(cs[2]).toMatchObject({ total: 1, done: 1, nextRunAt: null });
  });

  it("cuts names at 60 code points without splitting an emoji", () => {
    const text = "😀".repeat(70);
    const name = campaignName({ text, images: [] });
    expect(Array.from(name)).toHaveLength(60);
    expect(name).toBe("😀".repeat(60));
    expect(campaignName({ text: "   Bài mới \nsau", images: [] })).toBe("Bài mới");
  });

  const c = (o: Partial<Campaign>): Campaign => ({
    id: "b", name: "x", createdAt: 0, total: 1, done: 0, failed: 0, skipped: 0, cancelled: 0, posting: 0, queued: 0, nextRunAt: null, ...o,
  });
  it.each<[Partial<Campaign>, string, string]>([
    [{ posting: 1, queued: 2, failed: 1 }, "Đang đăng", "warn"],
    [{ queued: 2, failed: 1, nextRunAt: 1_800_000_000 }, `Chờ · tiếp theo ${formatDateTime(1_800_000_000)}`, ""],
    [{ queued: 1 }, "Chờ", ""],
    [{ failed: 2, done: 3 }, "Xong, 2 lỗi", "err"],
    [{ done: 3, skipped: 1 }, "Đã đăng xong", "ok"],
    [{ skipped: 2, cancelled: 1 }, "Bỏ qua hết", "warn"],
    [{ cancelled: 3 }, "Đã huỷ", ""],
  ])("campaignState %o", (o, label, cls) => {
    expect(campaignState(c(o))).toEqual({ label, cls });
  });

  it("labels unknown statuses as they are", () => {
    expect(postStatusLabel("pending_approval")).toBe("chờ duyệt");
    expect(postStatusLabel("weird")).toBe("weird");
    expect(postStatusLabel("constructor")).toBe("constructor");
  });
});

describe("the address rule", () => {
  it.each<[unknown, boolean]>([
    ["https://www.facebook.com/groups/1/", true],
    ["https://m.facebook.com/groups/1/permalink/2/", true],
    ["https://facebook.com/x", true],
    ["http://www.facebook.com/groups/1/", false],
    ["javascript:alert(1)", false],
    ["https://facebook.com.evil.example/groups/1/", false],
    ["https://evilfacebook.com/", false],
    ["https://user:pw@www.facebook.com/", false],
    ["https://www.facebook.com:8443/", false],
    ["file:///etc/passwd", false],
    ["/groups/1", false],
    ["", false],
    [null, false],
  ])("isFacebookUrl(%o) = %o", (url, want) => {
    expect(isFacebookUrl(url as string)).toBe(want);
  });
});

describe("the address rule with a test site standing in for Facebook", () => {
  const fixture = { desktop: "http://127.0.0.1:41234", mobile: "http://127.0.0.1:41235" };
  afterEach(() => setFacebookSites(null));

  it.each<[unknown, boolean]>([
    ["http://127.0.0.1:41234/groups/1/", true],
    ["http://127.0.0.1:41235/groups/1/posts/2/", true],
    ["http://127.0.0.1:41234", true],
    ["https://www.facebook.com/groups/1/", true],
    ["http://127.0.0.1:41236/groups/1/", false],
    ["https://127.0.0.1:41234/groups/1/", false],
    ["http://localhost:41234/groups/1/", false],
    ["http://user@127.0.0.1:41234/groups/1/", false],
    ["http://127.0.0.1/groups/1/", false],
    ["javascript:alert(1)", false],
  ])("isFacebookUrl(%o) = %o", (url, want) => {
    setFacebookSites(fixture);
    expect(isFacebookUrl(url as string)).toBe(want);
  });

  // Only two bare http(s) origins replace the real sites.
  it.each<[unknown]>([
    [null],
    ["http://127.0.0.1:41234"],
    [{ desktop: "http://127.0.0.1:41234" }],
    [{ desktop: "http://127.0.0.1:41234/groups/", mobile: "http://127.0.0.1:41235" }],
    [{ desktop: "javascript:alert(1)", mobile: "http://127.0.0.1:41235" }],
    [{ desktop: "file:///tmp", mobile: "http://127.0.0.1:41235" }],
    [{ desktop: "http://u@127.0.0.1:41234", mobile: "http://127.0.0.1:41235" }],
  ])("keeps the real sites for the answer %o", (answer) => {
    setFacebookSites(answer);
    expect(isFacebookUrl("http://127.0.0.1:41235/groups/1/")).toBe(false);
    expect(isFacebookUrl("https://www.facebook.com/groups/1/")).toBe(true);
  });
});

let core: FakeCore;
let toasts: string[];
let posts: FbPost[];
let paused: boolean;
beforeEach(() => {
  toasts = [];
  paused = false;
  posts = [
    post("1", { status: "posted", postUrl: "https://www.facebook.com/groups/1/posts/9/", postedAt: 1_800_000_100 }),
    post("2", { status: "queued" }),
    post("3", { status: "failed", error: "Nhóm cần duyệt\nchi tiết", attempts: 2, groupUrl: "javascript:alert(1)" }),
    post("4", { batchId: null, text: "", images: ["/tmp/a.png"], status: "cancelled", createdAt: 1_800_000_500 }),
  ];
  core = new FakeCore({
    fb_list_posts: () => posts,
    fb_scheduler_info: () => ({ paused, quietNow: false, dailyCap: 50, postedToday: 3, capped: false, queued: 1, nextRunAt: 1_800_000_600, busy: false }),
    fb_post_now: () => 1,
    fb_cancel_post: () => null,
    fb_delete_post: (a) => {
      posts = posts.filter((p) => p.id !== a.id);
      return null;
    },
    account_settings: () => ({ schedulerPaused: paused, dailyCap: 7 }),
    save_account_settings: (a) => {
      paused = (a.settings as { schedulerPaused: boolean }).schedulerPaused;
      return null;
    },
    zalo_call: () => null,
    copy_text: () => null,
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

let opened = 0;
async function mount() {
  opened = 0;
  render(
    <DialogProvider>
      <ToastContext.Provider value={(t) => toasts.push(t)}>
        <FbPostsView account={account({ id: "f1", name: "FB Shop", kind: "facebook", status: "logged_in" }) as never} onOpenFacebook={() => opened++} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

async function confirm() {
  const dlg = await screen.findByRole("dialog");
  return dlg;
}

describe("FbPostsView", () => {
  it("shows campaigns, the summary, image-only posts and the paused post-now toast", async () => {
    paused = true;
    await mount();
    expect(screen.getByText("Chiến dịch (2)")).toBeTruthy();
    expect(screen.getByText("Hôm nay: 3/50")).toBeTruthy();
    expect(screen.getByText("(chỉ ảnh)")).toBeTruthy();
    expect(screen.getByText("1 ảnh")).toBeTruthy();
    expect(screen.getByText(/Lịch đăng của "FB Shop" đang tạm dừng/)).toBeTruthy();
    expect(screen.getByTestId("posts-summary").textContent).toBe("1 chờ · 1 đã đăng · 1 lỗi / bỏ qua · hôm nay 3/50 bài");
    fireEvent.click(screen.getByRole("button", { name: "Đăng ngay" }));
    await flush();
    expect(core.callsOf("fb_post_now")).toEqual([{ id: "2" }]);
    expect(toasts.at(-1)).toBe('Đã đưa 1 bài lên đầu hàng, nhưng lịch đang tạm dừng — bấm "Tiếp tục đăng" để đăng');
    fireEvent.click(screen.getByRole("button", { name: "▶ Tiếp tục đăng" }));
    await flush();
    expect(paused).toBe(false);
    expect(screen.getByRole("button", { name: "⏸ Tạm dừng đăng" })).toBeTruthy();
  });

  it("loads once for a burst of fb-posts-changed", async () => {
    vi.useFakeTimers();
    await mount();
    const before = core.callsOf("fb_list_posts").length;
    act(() => {
      for (let i = 0; i < 30; i++) core.emit("fb-posts-changed", { accountId: "f1" });
    });
    await act(async () => {
      vi.advanceTimersByTime(POSTS_CHANGED_COALESCE_MS + 1);
    });
    await flush();
    expect(core.callsOf("fb_list_posts").length).toBe(before + 1);
  });

  it("reloads once right after a delete loop, without waiting for the periodic load", async () => {
    await mount();
    const loadsBefore = core.callsOf("fb_list_posts").length;
    fireEvent.click(screen.getByRole("button", { name: "Xoá lỗi" }));
    const dlg = await confirm();
    expect(dlg.textContent).toContain("Xoá 1 bài lỗi / bỏ qua (1) khỏi lịch sử?");
    fireEvent.click(within(dlg).getByRole("button", { name: "Xoá" }));
    await flush();
    expect(core.callsOf("fb_delete_post")).toEqual([{ id: "3" }]);
    expect(core.callsOf("fb_list_posts").length).toBe(loadsBefore + 1);
    expect(screen.queryByText("Nhóm 3")).toBeNull();
    expect(toasts.at(-1)).toBe("Đã xoá 1 bài");
  });

  it("opens only Facebook addresses and copies the three error lines", async () => {
    await mount();
    fireEvent.click(screen.getByText("Nhóm 3"));
    // a non-Facebook group address is text, not a link
    expect(screen.queryByRole("button", { name: "mở nhóm" })).toBeNull();
    expect(screen.getAllByText("javascript:alert(1)").length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "sao chép" }));
    await flush();
    expect(core.callsOf("copy_text")).toEqual([{ text: "Nhóm 3\njavascript:alert(1)\nNhóm cần duyệt\nchi tiết" }]);
    expect(toasts.at(-1)).toBe("Đã sao chép lỗi");

    fireEvent.click(screen.getByRole("button", { name: "Xem bài" }));
    await flush();
    expect(core.callsOf("zalo_call")).toEqual([
      { accountId: "f1", method: "navigate", params: { url: "https://www.facebook.com/groups/1/posts/9/" }, timeoutMs: null },
    ]);
    expect(opened).toBe(1);
  });
});
