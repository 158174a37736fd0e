// The send screen's rules as plain functions: round start times of the
// recurring modes (all at UTC+7), their description, the recipients and the
// add_jobs arguments.
import { formatDateTime, localToUnix, PAST_START_QUESTION } from "../lib/format";
import type { NumberBounds } from "../lib/NumberField";
import type { Recipient } from "../lib/recipients";

export const MAX_ROUNDS = 2000;
const DAY = 86_400;
const WEEK = 604_800;
const OFFSET = 25_200; // UTC+7

export type Mode = "once" | "count" | "daily" | "weekly" | "weekdays" | "monthly";

export const MODES: Array<[Mode, string]> = [
  ["once", "Không lặp (gửi một lần)"],
  ["count", "Theo số lần"],
  ["daily", "Hằng ngày (1 lần/ngày)"],
  ["weekly", "Hằng tuần (1 lần/tuần)"],
  ["weekdays", "Theo thứ trong tuần (chọn T2…CN)"],
  ["monthly", "Hằng tháng (ngày N)"],
];

export const MODE_TOAST_LABEL: Record<string, string> = {
  daily: "theo ngày",
  weekly: "theo tuần",
  weekdays: "theo thứ đã chọn",
  monthly: "hằng tháng",
};

export const WEEKDAY_LABELS = ["CN", "T2", "T3", "T4", "T5", "T6", "T7"];
// Monday first.
export const WEEKDAY_ORDER = [1, 2, 3, 4, 5, 6, 0];

export function isRecurring(mode: string): boolean {
  return mode === "daily" || mode === "weekly" || mode === "weekdays" || mode === "monthly";
}

export function weekdayOf(t: number): number {
  return new Date((t + OFFSET) * 1000).getUTCDay();
}

export function everyInterval(start: number, end: number, step: number): number[] {
  const out: number[] = [];
  for (let t = start; t <= end && out.length < MAX_ROUNDS; t += step) out.push(t);
  return out;
}

export function onWeekdays(start: number, end: number, days: ReadonlySet<number> | number[]): number[] {
  const set = new Set(days);
  const out: number[] = [];
  if (set.size === 0) return out;
  for (let t = start; t <= end && out.length < MAX_ROUNDS; t += DAY) if (set.has(weekdayOf(t))) out.push(t);
  return out;
}

export function monthlyOn(start: number, end: number, day: number): number[] {
  const s = new Date((start + OFFSET) * 1000);
  let y = s.getUTCFullYear();
  let m = s.getUTCMonth();
  const hh = s.getUTCHours();
  const mm = s.getUTCMinutes();
  const want = Math.max(1, day);
  const out: number[] = [];
  for (;;) {
    const inMonth = new Date(Date.UTC(y, m + 1, 0)).getUTCDate();
    const t = Date.UTC(y, m, Math.min(want, inMonth), hh, mm) / 1000 - OFFSET;
    if (t > end) break;
    if (t >= start) out.push(t);
    if (out.length >= MAX_ROUNDS) break;
    m += 1;
    if (m === 12) {
      m = 0;
      y += 1;
    }
  }
  return out;
}

export interface Schedule {
  mode: string;
  startDate: string;
  endDate: string;
  sendTime: string;
  weekdays: number[];
  monthDay: number;
}

// null while the start date, end date or time is missing.
export function roundStarts(s: Schedule): number[] | null {
  if (!s.startDate || !s.endDate || !s.sendTime) return null;
  const start = localToUnix(s.startDate, s.sendTime);
  const end = localToUnix(s.endDate, s.sendTime);
  if (Number.isNaN(start) || Number.isNaN(end)) return null;
  if (end < start) return [];
  switch (s.mode) {
    case "daily":
      return everyInterval(start, end, DAY);
    case "weekly":
      return everyInterval(start, end, WEEK);
    case "weekdays":
      return onWeekdays(start, end, s.weekdays);
    case "monthly":
      return monthlyOn(start, end, s.monthDay);
    default:
      return null;
  }
}

export function tickedDaysText(days: number[]): string {
  const set = new Set(days);
  const labels = WEEKDAY_ORDER.filter((d) => set.has(d)).map((d) => WEEKDAY_LABELS[d]);
  return labels.length > 0 ? labels.join(", ") : "(chưa chọn thứ)";
}

export function scheduleText(s: Schedule, rounds: number[] | null, selected: number): string {
  const time = s.sendTime;
  let text = "";
  switch (s.mode) {
    case "daily":
      text = `Mỗi ngày gửi một lần lúc ${time}, từ ngày bắt đầu đến hết ngày kết thúc.`;
      break;
    case "weekly":
      text = `Mỗi tuần gửi một lần lúc ${time} vào đúng thứ của ngày bắt đầu, cho tới ngày kết thúc.`;
      break;
    case "weekdays":
      text = `Gửi lúc ${time} vào ${tickedDaysText(s.weekdays)} hằng tuần, từ ngày bắt đầu đến hết ngày kết thúc.`;
      break;
    case "monthly":
      text = `Mỗi tháng gửi một lần lúc ${time} vào ngày ${s.monthDay} (tháng ngắn hơn thì lấy ngày cuối tháng), cho tới ngày kết thúc.`;
      break;
  }
  if (rounds) {
    text +=
      rounds.length === 0
        ? " Chưa tạo ra lượt gửi nào."
        : ` Sẽ gửi ${rounds.length} lượt × ${selected} người nhận = ${rounds.length * selected} tin.`;
  }
  return text;
}

// ---- number fields ----
// Bounds of the screen's number fields (NumberField clamps to them). Minutes
// between rounds may have a fraction: they are sent as whole seconds.
export const NUMBER_BOUNDS = {
  gap: { min: 2 },
  repeat: { min: 2 },
  repeatEvery: { min: 1, whole: false },
  monthDay: { min: 1, max: 31 },
} satisfies Record<string, NumberBounds>;

// ---- recipients ----

// The selected recipients: every listed recipient whose id is selected, in the
// order of the whole list. A search or filter only changes what is shown, so
// it never drops a selected recipient from the batch.
export function selectedRecipients(all: Recipient[], selected: ReadonlySet<string> | string[]): Recipient[] {
  const set = new Set(selected);
  return all.filter((r) => set.has(r.id));
}

export interface JobTarget {
  id: string;
  name: string;
  viaGroupId?: string;
  viaGroupName?: string;
  phone?: string;
}

export function targetOf(r: Recipient): JobTarget {
  if (r.kind === "phone" && r.phone) return { id: r.id, name: r.name, phone: r.phone };
  if (r.viaGroupId) return { id: r.id, name: r.name, viaGroupId: r.viaGroupId, viaGroupName: r.viaGroupName ?? "" };
  return { id: r.id, name: r.name };
}

// One member as list_group_members answers it.
export interface Member {
  uid?: string | null;
  name?: string | null;
}

// Groups replaced by their members: a member already among the targets, or
// listed by an earlier group, is added once only. listMembers answers the
// members of one group; warn gets the name of a group that gave nobody new.
export async function expandGroups(
  targets: JobTarget[],
  groups: Recipient[],
  listMembers: (g: Recipient) => Promise<Member[]>,
  warn: (groupName: string) => void,
): Promise<JobTarget[]> {
  const groupIds = new Set(groups.map((g) => g.id));
  const out = targets.filter((t) => !groupIds.has(t.id));
  const taken = new Set(out.map((t) => t.id));
  for (const g of groups) {
    const members = await listMembers(g);
    let added = 0;
    for (const m of Array.isArray(members) ? members : []) {
      const id = m && typeof m.uid === "string" ? m.uid : "";
      if (!id || taken.has(id)) continue;
      taken.add(id);
      out.push({ id, name: m.name ?? "", viaGroupId: g.id, viaGroupName: g.name });
      added++;
    }
    if (added === 0) warn(g.name);
  }
  return out;
}

// ---- the add_jobs arguments ----
export interface SendForm extends Schedule {
  text: string;
  when: string;
  gap: number;
  repeat: number;
  repeatEvery: number;
  images: string[];
  batchName: string;
  split: boolean;
}

export interface AddJobsArgs {
  accountId: string;
  targets: JobTarget[];
  text: string;
  runAt: number | null;
  gapSecs: number;
  images: string[];
  repeat: number;
  repeatEverySecs: number;
  roundStarts: number[] | null;
  splitImages: boolean;
  batchName: string;
}

export type Planned = { args: AddJobsArgs; rounds: number } | { error: string };

// now: "Gửi ngay"; otherwise "Lên lịch" (one-off modes) or "Lên lịch lặp".
export function planBatch(accountId: string, targets: JobTarget[], f: SendForm, now: boolean): Planned {
  const base = { accountId, targets, text: f.text, gapSecs: f.gap, images: f.images, splitImages: f.split, batchName: f.batchName };
  if (isRecurring(f.mode)) {
    if (!f.startDate) return { error: "Chọn ngày bắt đầu cho lịch lặp" };
    if (!f.endDate) return { error: "Chọn ngày kết thúc cho lịch lặp" };
    if (!f.sendTime) return { error: "Chọn giờ gửi" };
    if (localToUnix(f.endDate, f.sendTime) < localToUnix(f.startDate, f.sendTime))
      return { error: "Ngày kết thúc phải từ ngày bắt đầu trở đi" };
    if (f.mode === "weekdays" && f.weekdays.length === 0) return { error: "Chọn ít nhất một thứ trong tuần" };
    const rounds = roundStarts(f) ?? [];
    if (rounds.length === 0) return { error: "Khoảng thời gian không tạo ra lượt gửi nào" };
    return {
      args: { ...base, runAt: null, repeat: 1, repeatEverySecs: 0, roundStarts: rounds },
      rounds: rounds.length,
    };
  }
  const rounds = f.mode === "count" ? Math.max(2, f.repeat) : 1;
  let runAt: number | null = null;
  if (!now) {
    if (!f.when) return { error: "Chọn thời gian gửi" };
    runAt = localToUnix(f.when.slice(0, 10), f.when.slice(11, 16));
    if (Number.isNaN(runAt)) return { error: "Chọn thời gian gửi" };
  }
  return {
    args: { ...base, runAt, repeat: rounds, repeatEverySecs: Math.round(f.repeatEvery * 60), roundStarts: null },
    rounds,
  };
}

// The question to ask before creating a batch whose start time (or first
// rounds) already passed; null when every start lies ahead.
export function pastStartQuestion(args: AddJobsArgs, nowSecs: number): string | null {
  if (args.roundStarts) {
    const past = args.roundStarts.filter((t) => t < nowSecs).length;
    if (past === 0) return null;
    return `${PAST_START_QUESTION}\n${past} lượt đã qua giờ hẹn sẽ được gửi ngay.`;
  }
  if (args.runAt === null || args.runAt >= nowSecs) return null;
  return `${PAST_START_QUESTION}\nGiờ đã hẹn: ${formatDateTime(args.runAt)}.`;
}

export function successText(mode: string, jobs: number, rounds: number, excluded: number): string {
  const skip = excluded > 0 ? `, bỏ qua ${excluded} liên hệ loại trừ` : "";
  if (isRecurring(mode)) return `Đã tạo ${jobs} lệnh gửi (${rounds} lượt ${MODE_TOAST_LABEL[mode]}${skip})`;
  return `Đã tạo ${jobs} lệnh gửi${rounds > 1 ? ` (${rounds} lần)` : ""}${skip}. Theo dõi ở tab Lịch gửi.`;
}

// The text holds a brace group: an opening brace, no braces, a closing brace.
// A fresh key for one press of a send button: the core makes one batch per key
// however often the call reaches it.
export function pressKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const hasBraceGroup = (text: string) => /\{[^{}]*\}/.test(text);

// The file name of a path, Windows separators included.
export const fileName = (p: string) => p.replace(/\\/g, "/").split("/").pop() ?? p;
