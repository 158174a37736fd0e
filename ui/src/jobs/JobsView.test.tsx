import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "../lib/dialogs";
import { formatDateTime } from "../lib/format";
import { ToastContext } from "../lib/toast";
import { account, deferred, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { JOBS_CHANGED_COALESCE_MS, JobsView } from "./JobsView";
import { type Batch, batchPercent, batchState, countText, type Job, jobResultText, resultFields } from "./logic";

const job = (id: string, o: Partial<Job> = {}): Job => ({
  id,
  accountId: "a1",
  targetId: `u-${id}`,
  targetName: `Người ${id}`,
  text: "Chào {name}",
  runAt: 1_800_000_000,
  status: "pending",
  result: null,
  sentText: null,
  error: null,
  attempts: 0,
  createdAt: 1_799_999_000,
  images: [],
  splitImages: false,
  batchId: null,
  sentAt: null,
  viaGroupId: null,
  viaGroupName: null,
  phone: null,
  ...o,
});

const batch = (id: string, o: Partial<Batch> = {}): Batch => ({
  id,
  accountId: "a1",
  name: `Chiến dịch ${id}`,
  createdAt: 1,
  total: 0,
  pending: 0,
  running: 0,
  done: 0,
  failed: 0,
  cancelled: 0,
  nextRunAt: null,
  ...o,
});

describe("texts", () => {
  it.each([
    [{ status: "failed", attempts: 2, error: "Không tìm thấy hội thoại\nchi tiết" }, "Lỗi sau 2 lần thử: Không tìm thấy hội thoại"],
    [{ status: "failed", attempts: 1, error: "Hết giờ\nx" }, "Hết giờ"],
    [{ status: "failed", attempts: 0, error: null }, ""],
    [{ status: "done", attempts: 1, error: null }, "Đã gửi"],
    [{ status: "pending", attempts: 1, error: "Zalo chưa sẵn sàng\nx" }, "Lỗi lần 1, sẽ thử lại (tối đa 2 lần): Zalo chưa sẵn sàng"],
    [{ status: "pending", attempts: 0, error: "ghi chú" }, "ghi chú"],
    [{ status: "cancelled", attempts: 0, error: null }, ""],
  ])("jobResultText %o", (j, want) => {
    expect(jobResultText(j)).toBe(want);
  });

  it.each([
    [{ running: 1, pending: 3, failed: 1 }, "Đang gửi", "warn"],
    [{ pending: 2, nextRunAt: 1_800_000_000 }, `Chờ · tiếp theo ${formatDateTime(1_800_000_000)}`, ""],
    [{ pending: 2 }, "Chờ", ""],
    [{ failed: 2, done: 3 }, "Xong, 2 lỗi", "err"],
    [{ done: 3 }, "Đã gửi xong", "ok"],
    [{ cancelled: 3 }, "Đã huỷ", ""],
  ])("batch state %o", (o, label, cls) => {
    expect(batchState(batch("b", o))).toEqual({ label, cls });
  });

  it.each([
    [{ total: 0 }, 0],
    [{ total: 3, done: 1, failed: 1 }, 67],
    [{ total: 4, done: 2, cancelled: 2 }, 100],
  ])("percent %o", (o, want) => expect(batchPercent(batch("b", o))).toBe(want));

  it.each([
    [3, 10, 200, "3"],
    [3, 200, 200, "3+"],
    [5000, 5000, 5000, "5000+"],
  ])("count %d of a list of %d at limit %d", (n, len, lim, want) => expect(countText(n, len, lim)).toBe(want));
});

let core: FakeCore;
const toasts: string[] = [];
let jobs: Job[];
let batches: Batch[];

beforeEach(() => {
  toasts.length = 0;
  jobs = [];
  batches = [];
  core = new FakeCore({
    list_jobs: () => jobs,
    list_batches: () => batches,
    scheduler_info: () => ({ accountId: "a1", paused: false, quietNow: false, dailyCap: 0, sentToday: 0 }),
    account_settings: () => ({ schedulerPaused: false, quietEnabled: false, hiddenPin: "", dailyCap: 7 }),
    save_account_settings: () => null,
    run_jobs_now: (a) => (a.ids as string[]).length,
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
        <JobsView account={account({ id: "a1", name: "Shop A", status: "logged_in" }) as never} />
      </ToastContext.Provider>
    </DialogProvider>,
  );
  await flush();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tick = (name: string) => fireEvent.click(screen.getByRole("checkbox", { name: `Chọn ${name}` }));

describe("the jobs screen", () => {
  it("asks before running again only for done jobs, with their number", async () => {
    jobs = [job("1", { status: "done" }), job("2", { status: "pending" }), job("3", { status: "done" })];
    await mount();
    tick("Người 2");
    fireEvent.click(button("▶ Chạy ngay đã chọn (1)"));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("run_jobs_now")).toEqual([{ ids: ["2"] }]);
    expect(toasts.at(-1)).toBe("Đã đưa 1 lệnh lên chạy ngay");

    tick("Người 1");
    tick("Người 3");
    fireEvent.click(button("▶ Chạy ngay đã chọn (3)"));
    await flush();
    expect(within(screen.getByRole("dialog")).getByText("Gửi lại 2 tin đã gửi? Người nhận sẽ nhận thêm một lần nữa.")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Huỷ"));
    await flush();
    expect(core.callsOf("run_jobs_now").length).toBe(1);
  });

  it("asks with a danger step before running again failed jobs whose send was pressed", async () => {
    jobs = [
      job("1", { status: "failed", pressedAt: 1_700_000_100 }),
      job("2", { status: "failed", pressedAt: null }),
      job("3", { status: "failed", pressedAt: 1_700_000_200 }),
    ];
    await mount();
    tick("Người 2");
    fireEvent.click(button("▶ Chạy ngay đã chọn (1)"));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("run_jobs_now")).toEqual([{ ids: ["2"] }]);

    tick("Người 1");
    tick("Người 3");
    fireEvent.click(button("▶ Chạy ngay đã chọn (3)"));
    await flush();
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("2 tin có thể đã gửi — gửi lại?")).toBeTruthy();
    fireEvent.click(dialog.getByText("Huỷ"));
    await flush();
    expect(core.callsOf("run_jobs_now").length).toBe(1);

    fireEvent.click(button("▶ Chạy ngay đã chọn (3)"));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Gửi lại"));
    await flush();
    expect(core.callsOf("run_jobs_now").at(-1)).toEqual({ ids: ["1", "2", "3"] });
  });

  it("says so when nothing could run", async () => {
    jobs = [job("1")];
    core.answers.run_jobs_now = () => 0;
    await mount();
    fireEvent.click(button("Chạy ngay"));
    await flush();
    expect(toasts.at(-1)).toBe("Không có lệnh nào chạy được (lệnh đang chạy hoặc đã huỷ thì bỏ qua)");
  });

  it("during quiet hours, Chạy ngay says the jobs wait for its end, and until when", async () => {
    jobs = [job("1")];
    core.answers.scheduler_info = () => ({
      accountId: "a1", paused: false, quietNow: true, quietEnabled: true, quietFrom: "22:00", quietTo: "07:00", dailyCap: 0, sentToday: 0,
    });
    await mount();
    fireEvent.click(button("Chạy ngay"));
    await flush();
    expect(toasts.at(-1)).toBe("Đã đưa 1 lệnh lên chạy ngay, nhưng đang trong giờ im lặng (22:00–07:00): các lệnh chờ đến 07:00 mới gửi");
  });

  it("applies only the newest load's answers", async () => {
    batches = [batch("b1", { total: 1, pending: 1 }), batch("b2", { total: 1, done: 1 })];
    const slow = deferred<unknown>();
    core.answers.list_jobs = (a) => (a.batchId === "b1" ? slow.promise : a.batchId === "b2" ? [job("from-b2")] : []);
    await mount();
    fireEvent.click(screen.getByTestId("batch-b1"));
    await flush();
    fireEvent.click(screen.getByTestId("batch-b1"));
    await flush();
    fireEvent.click(screen.getByTestId("batch-b2"));
    await flush();
    expect(screen.getByText("Người from-b2")).toBeTruthy();
    // the answer for b1 arrives last: it is older and dropped
    slow.resolve([job("from-b1")]);
    await flush();
    expect(screen.queryByText("Người from-b1")).toBeNull();
    expect(screen.getByText("Người from-b2")).toBeTruthy();
    expect(screen.getByTestId("jobs-summary").textContent).toBe('Chiến dịch "Chiến dịch b2": 1 chờ · 0 xong · 0 lỗi');
  });

  it("loads once for a burst of jobs-changed", async () => {
    vi.useFakeTimers();
    await mount();
    const before = core.callsOf("list_jobs").length;
    act(() => {
      for (let i = 0; i < 30; i++) core.emit("jobs-changed");
    });
    await act(async () => {
      vi.advanceTimersByTime(JOBS_CHANGED_COALESCE_MS + 1);
    });
    await flush();
    expect(core.callsOf("list_jobs").length).toBe(before + 1);
  });

  it("shows n+ in a clear confirmation when the list is at its limit", async () => {
    jobs = Array.from({ length: 200 }, (_, i) => job(String(i), { status: i < 150 ? "done" : "pending" }));
    await mount();
    // (text queries: role queries are slow over 200 rows)
    fireEvent.click(screen.getByText("Xoá lịch đã gửi"));
    await flush();
    expect(screen.getByText("Xoá tất cả lệnh đã gửi (150+)?")).toBeTruthy();
  });

  it("pausing before anything loaded sends schedulerPaused true, keeping the rest of the record", async () => {
    const info = deferred<unknown>();
    core.answers.scheduler_info = () => info.promise;
    await mount();
    fireEvent.click(button("⏸ Tạm dừng gửi"));
    await flush();
    expect(core.callsOf("save_account_settings")).toEqual([
      { accountId: "a1", settings: { schedulerPaused: true, quietEnabled: false, hiddenPin: "", dailyCap: 7 } },
    ]);
  });

  it("retrying a batch leaves what may be out; sending those again is its own danger step", async () => {
    batches = [batch("b1", { total: 5, done: 1, failed: 4 })];
    core.answers.retry_batch = (a) => (a.pressed ? { retried: 3, maybeSent: 0 } : { retried: 1, maybeSent: 3 });
    await mount();
    fireEvent.click(screen.getByTestId("batch-b1"));
    await flush();
    fireEvent.click(button("Gửi lại 4 lỗi"));
    await flush();
    expect(core.callsOf("retry_batch")).toEqual([{ id: "b1", pressed: false }]);
    expect(toasts.at(-1)).toBe("Đang gửi lại 1 lệnh lỗi; giữ lại 3 tin có thể đã gửi");
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("3 tin có thể đã gửi — gửi lại?")).toBeTruthy();
    fireEvent.click(dialog.getByText("Huỷ"));
    await flush();
    expect(core.callsOf("retry_batch")).toHaveLength(1);

    fireEvent.click(button("Gửi lại 4 lỗi"));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Gửi lại" }));
    await flush();
    expect(core.callsOf("retry_batch").at(-1)).toEqual({ id: "b1", pressed: true });
    expect(toasts.at(-1)).toBe("Đang gửi lại 3 lệnh lỗi");
  });

  it("a batch retry with nothing left out asks nothing", async () => {
    batches = [batch("b1", { total: 2, failed: 2 })];
    core.answers.retry_batch = () => ({ retried: 2, maybeSent: 0 });
    await mount();
    fireEvent.click(screen.getByTestId("batch-b1"));
    await flush();
    fireEvent.click(button("Gửi lại 2 lỗi"));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts.at(-1)).toBe("Đang gửi lại 2 lệnh lỗi");
  });

  it("a batch gone from the list returns to all jobs; no batches, no column", async () => {
    batches = [batch("b1", { total: 2, done: 1, failed: 1 }), batch("b2")];
    await mount();
    fireEvent.click(screen.getByTestId("batch-b1"));
    await flush();
    expect(button("Gửi lại 1 lỗi")).toBeTruthy();
    batches = [batch("b2")];
    act(() => core.emit("jobs-changed"));
    await act(() => new Promise((r) => setTimeout(r, JOBS_CHANGED_COALESCE_MS + 20)));
    await flush();
    expect(screen.getByTestId("jobs-summary").textContent).toBe("0 chờ · 0 xong · 0 lỗi");
    expect(core.callsOf("list_jobs").at(-1)).toEqual({ accountId: "a1", limit: 200, batchId: null });
    batches = [];
    fireEvent.click(button("Làm mới"));
    await flush();
    expect(screen.queryByText(/Chiến dịch \(/)).toBeNull();
  });

  it("a row opens its detail; row buttons by status", async () => {
    jobs = [
      job("1", { status: "failed", attempts: 2, error: "Lỗi A\nchi tiết", text: "Chào {name}" }),
      job("2", { status: "running" }),
      job("3", { status: "done", sentText: "Chào An", sentAt: 1_800_000_100, images: ["/a.png"], splitImages: true }),
    ];
    await mount();
    const rows = screen.getAllByRole("row");
    expect(within(rows[1]).getAllByRole("button").map((b) => b.textContent)).toEqual(["Chạy lại", "Xoá"]);
    expect(within(rows[2]).queryAllByRole("button")).toEqual([]);
    expect(within(rows[3]).getAllByRole("button").map((b) => b.textContent)).toEqual(["Gửi lại", "Xoá"]);
    fireEvent.click(screen.getByText("Người 3"));
    expect(screen.getByText("Nội dung đã gửi thực tế")).toBeTruthy();
    expect(screen.getByText(/gửi riêng trước phần chữ/)).toBeTruthy();
    expect(screen.getByText(`· gửi lúc ${formatDateTime(1_800_000_100)}`, { exact: false })).toBeTruthy();
  });

  it("a sent job's result reads as fields; the stored answer is behind Chi tiết kỹ thuật", async () => {
    const result = JSON.stringify({
      opened: { via: "search", query: "Bích Ngọc", matched: "Bích Ngọc", verified: true },
      sent: true,
      via: "button",
      images: 1,
    });
    jobs = [job("4", { status: "done", result, sentAt: 1_800_000_100 })];
    await mount();
    fireEvent.click(screen.getByText("Người 4"));
    const fields = screen.getByTestId("result-fields");
    expect(Array.from(fields.querySelectorAll("div")).map((d) => d.textContent)).toEqual([
      "Mở hội thoại bằngtìm theo tên",
      "Tên đã tìmBích Ngọc",
      "Hội thoại đã mởBích Ngọc",
      "Đã kiểm tra đúng người nhậncó",
      "Đã thấy tin mới trong hội thoạicó",
      "Cách gửibấm nút Gửi",
      "Số ảnh đã đính kèm1",
    ]);
    const technical = screen.getByText("Chi tiết kỹ thuật").closest("details")!;
    expect(technical.open).toBe(false);
    expect(technical.querySelector("pre")!.textContent).toBe(JSON.stringify(JSON.parse(result), null, 2));
  });
});

describe("result fields", () => {
  it("keeps keys it does not know and refuses what is no object", () => {
    expect(resultFields('{"opened":{"via":"phone","phone":"0901","stranger":true},"extra":{"a":1},"split":false}')).toEqual([
      ["Mở hội thoại bằng", "tìm theo số điện thoại"],
      ["Số điện thoại", "0901"],
      ["Người lạ (chưa kết bạn)", "có"],
      ["extra", '{"a":1}'],
      ["Gửi ảnh riêng trước phần chữ", "không"],
    ]);
    for (const bad of [null, "", "ok", "[1]", "42", "null"]) expect(resultFields(bad)).toBeNull();
  });
});
