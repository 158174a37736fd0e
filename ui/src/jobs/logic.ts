// The jobs screen's texts as plain functions.
import { formatDateTime } from "../lib/format";

export interface Job {
  id: string;
  accountId: string;
  targetId: string;
  targetName: string;
  text: string;
  runAt: number;
  status: string;
  result: string | null;
  sentText: string | null;
  error: string | null;
  attempts: number;
  createdAt: number;
  images: string[];
  splitImages: boolean;
  batchId: string | null;
  sentAt: number | null;
  viaGroupId: string | null;
  viaGroupName: string | null;
  phone: string | null;
  // Set when the page was let press send: a failed job with it may be out.
  pressedAt?: number | null;
}

export interface Batch {
  id: string;
  accountId: string;
  name: string;
  createdAt: number;
  total: number;
  pending: number;
  running: number;
  done: number;
  failed: number;
  cancelled: number;
  nextRunAt: number | null;
}

export interface SchedulerInfo {
  accountId: string;
  paused: boolean;
  quietNow: boolean;
  quietEnabled: boolean;
  quietFrom: string;
  quietTo: string;
  dailyCap: number;
  sentToday: number;
  capped: boolean;
  phoneDailyCap: number;
  phoneSentToday: number;
  phoneCapped: boolean;
}

// What "Chạy ngay" did, and what still holds the jobs back.
export function runNowText(n: number, info: SchedulerInfo | null): string {
  if (n === 0) return "Không có lệnh nào chạy được (lệnh đang chạy hoặc đã huỷ thì bỏ qua)";
  const head = `Đã đưa ${n} lệnh lên chạy ngay`;
  if (info?.paused) return `${head}, nhưng bộ lập lịch đang tạm dừng — bấm "Tiếp tục" để gửi`;
  if (info?.quietNow)
    return `${head}, nhưng đang trong giờ im lặng (${info.quietFrom}–${info.quietTo}): các lệnh chờ đến ${info.quietTo} mới gửi`;
  if (info?.capped) return `${head}, nhưng hôm nay đã gửi đủ ${info.dailyCap} tin: các lệnh chờ sang ngày mai`;
  return head;
}

export const JOBS_LIMIT = 200;
export const BATCH_JOBS_LIMIT = 5000;
export const BATCHES_LIMIT = 100;
// The core's limit on tries of one job.
export const MAX_ATTEMPTS = 2;

const firstLine = (s: string | null | undefined) => (s ?? "").split(/\r?\n/)[0];

export function jobResultText(j: Pick<Job, "status" | "attempts" | "error">): string {
  const line = firstLine(j.error);
  if (j.status === "failed") return j.attempts > 1 ? `Lỗi sau ${j.attempts} lần thử: ${line}` : line;
  if (j.status === "done") return "Đã gửi";
  if (j.status === "pending" && j.error && j.attempts > 0)
    return `Lỗi lần ${j.attempts}, sẽ thử lại (tối đa ${MAX_ATTEMPTS} lần): ${line}`;
  return j.error ?? "";
}

export function batchState(b: Batch): { label: string; cls: string } {
  if (b.running > 0) return { label: "Đang gửi", cls: "warn" };
  if (b.pending > 0)
    return { label: b.nextRunAt ? `Chờ · tiếp theo ${formatDateTime(b.nextRunAt)}` : "Chờ", cls: "" };
  if (b.failed > 0) return { label: `Xong, ${b.failed} lỗi`, cls: "err" };
  if (b.done > 0) return { label: "Đã gửi xong", cls: "ok" };
  return { label: "Đã huỷ", cls: "" };
}

export function batchPercent(b: Batch): number {
  const finished = b.done + b.failed + b.cancelled;
  return b.total > 0 ? Math.round((finished / b.total) * 100) : 0;
}

export const isRunnable = (j: Pick<Job, "status">) =>
  j.status === "pending" || j.status === "failed" || j.status === "done";

// A count taken from a list cut at its limit may be short of the account's
// real number: it reads "n+".
export function countText(n: number, listLength: number, limit: number): string {
  return listLength >= limit ? `${n}+` : String(n);
}

// A pair of braces with no brace between them.
export const isTemplateText = (t: string) => /\{[^{}]*\}/.test(t);

// ---- the page's answer to a send, as a person reads it ----

const OPENED_VIA: Record<string, string> = {
  convrow: "bấm vào hội thoại trong danh sách",
  search: "tìm theo tên",
  hidden: "chat ẩn, mở bằng mã PIN",
  phone: "tìm theo số điện thoại",
  group: "từ danh sách thành viên nhóm",
};
const PRESSED_VIA: Record<string, string> = { button: "bấm nút Gửi", enter: "nhấn Enter" };

const yesNo = (v: unknown) => (v === true ? "có" : v === false ? "không" : String(v));
const plainValue = (v: unknown): string =>
  v === null || v === undefined ? "—" : typeof v === "object" ? JSON.stringify(v) : typeof v === "boolean" ? yesNo(v) : String(v);

// Label and value pairs of a stored result; keys the screen does not know are
// shown as they are, so nothing in the answer is hidden. Null when the text is
// not a JSON object (then only the raw text is shown).
export function resultFields(result: string | null): Array<[string, string]> | null {
  if (!result) return null;
  let r: unknown;
  try {
    r = JSON.parse(result);
  } catch {
    return null;
  }
  if (!r || typeof r !== "object" || Array.isArray(r)) return null;
  const out: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(r as Record<string, unknown>)) {
    if (key === "opened" && value && typeof value === "object" && !Array.isArray(value)) {
      const o = value as Record<string, unknown>;
      for (const [k, v] of Object.entries(o)) {
        if (k === "via") out.push(["Mở hội thoại bằng", OPENED_VIA[String(v)] ?? String(v)]);
        else if (k === "matched") out.push(["Hội thoại đã mở", plainValue(v)]);
        else if (k === "query") out.push(["Tên đã tìm", plainValue(v)]);
        else if (k === "verified") out.push(["Đã kiểm tra đúng người nhận", yesNo(v)]);
        else if (k === "stranger") out.push(["Người lạ (chưa kết bạn)", yesNo(v)]);
        else if (k === "phone") out.push(["Số điện thoại", plainValue(v)]);
        else if (k === "name") out.push(["Nhóm", plainValue(v)]);
        else if (k === "targetId") out.push(["Mã hội thoại", plainValue(v)]);
        else if (k === "groupId") out.push(["Mã nhóm", plainValue(v)]);
        else if (k === "uid") out.push(["Mã người nhận", plainValue(v)]);
        else out.push([k, plainValue(v)]);
      }
    } else if (key === "sent") out.push(["Đã thấy tin mới trong hội thoại", yesNo(value)]);
    else if (key === "via") out.push(["Cách gửi", PRESSED_VIA[String(value)] ?? String(value)]);
    else if (key === "images") out.push(["Số ảnh đã đính kèm", plainValue(value)]);
    else if (key === "split") out.push(["Gửi ảnh riêng trước phần chữ", yesNo(value)]);
    else out.push([key, plainValue(value)]);
  }
  return out;
}

// The raw text laid out for reading: indented when it is JSON.
export function technicalText(result: string): string {
  try {
    return JSON.stringify(JSON.parse(result), null, 2);
  } catch {
    return result;
  }
}
