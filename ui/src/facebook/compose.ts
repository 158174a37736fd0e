// The compose screen's rules as plain functions: the picture list, the
// number fields, the gap summary and the confirmation text.
import type { NumberBounds } from "../lib/NumberField";

export const MAX_IMAGES = 10;

// Appends the picked paths, drops repeats (first kept) and keeps the first ten.
export function addImages(current: string[], picked: string[]): string[] {
  return [...new Set([...current, ...picked])].slice(0, MAX_IMAGES);
}

export function imageFileName(path: string): string {
  const p = path.replace(/\\/g, "/");
  const last = p.slice(p.lastIndexOf("/") + 1);
  return last === "" ? path : last;
}

// The gap and the extra wait, in whole minutes.
export const GAP_BOUNDS = { min: 1, max: 1440 } satisfies NumberBounds;
export const JITTER_BOUNDS = { min: 0, max: 1440 } satisfies NumberBounds;

export const gapRange = (gap: number, jitter: number) => (jitter > 0 ? `${gap}–${gap + jitter}` : `${gap}`);
export const estimateMinutes = (n: number, gap: number, jitter: number) => (n - 1) * (gap + jitter / 2);

export function gapSummary(n: number, gap: number, jitter: number): string {
  let s = `Mỗi nhóm cách nhau ${gapRange(gap, jitter)} phút`;
  if (n > 1) s += `; ${n} nhóm xong sau khoảng ${estimateMinutes(n, gap, jitter)} phút`;
  return `${s}.`;
}

export interface ConfirmCounts {
  n: number;
  recent: number;
  skip: number;
  join: number;
}

export function confirmText(
  mode: "now" | "schedule",
  c: ConfirmCounts,
  gap: number,
  jitter: number,
  startShown: string,
): string {
  let s = mode === "now" ? `Đăng ngay vào ${c.n} nhóm` : `Lên lịch đăng vào ${c.n} nhóm, bắt đầu ${startShown}`;
  if (c.n > 1)
    s += `, mỗi nhóm cách ${gapRange(gap, jitter)} phút (xong sau khoảng ${estimateMinutes(c.n, gap, jitter)} phút)`;
  if (c.recent > 0) s += `.\n\nLưu ý: ${c.recent} nhóm đã được đăng trong 7 ngày gần đây.`;
  if (c.skip > 0) s += `\nBỏ qua ${c.skip} nhóm riêng tư chưa tham gia / không cho đăng.`;
  if (c.join > 0) s += `\n${c.join} nhóm công khai chưa tham gia: tool bấm Tham gia trước khi đăng; nhóm cần duyệt thì bỏ qua.`;
  return `${s}?`;
}
