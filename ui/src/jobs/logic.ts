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
