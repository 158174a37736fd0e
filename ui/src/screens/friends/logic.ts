// The friends screen's texts, counts and field rules as plain functions.
import { formatAgo, todayStart } from "../../lib/format";
import type { NumberBounds } from "../../lib/NumberField";

export interface FriendRow {
  id: string;
  accountId?: string;
  uid: string;
  name: string;
  groupId: string;
  groupName: string;
  phone: string | null;
  status: string;
  error: string | null;
  message: string | null;
  createdAt: number;
  sentAt: number | null;
  recalledAt: number | null;
  updatedAt: number;
}

export interface FriendSettings {
  enabled: boolean;
  autoRecall: boolean;
  perDay: number;
  gapSecs: number;
  recallDays: number;
  message: string;
  phoneMessage: string;
}

export interface GroupContact {
  id: string;
  name: string;
  kind?: string;
  hidden?: boolean;
}

export interface BulkProgress {
  accountId: string;
  kind: string;
  done: number;
  total: number;
  running: boolean;
  note?: string | null;
}

export interface ImportSummary {
  added: number;
  alreadyListed: number;
  alreadyFriends: number;
  me: number;
  invalid: number;
  groupName: string;
}

export interface RecallAllSummary {
  recalled: number;
  names: string[];
}

// In the order of the filter buttons.
export const friendStatusLabels: ReadonlyArray<readonly [string, string]> = [
  ["queued", "Chờ gửi"],
  ["sent", "Đã gửi"],
  ["accepted", "Đã kết bạn"],
  ["recalled", "Đã thu hồi"],
  ["failed", "Lỗi"],
  ["skipped", "Bỏ qua"],
];

export const statusLabel = (status: string) => friendStatusLabels.find(([s]) => s === status)?.[1] ?? status;

export const ARM_MS = 6000;
export const PREVIEW_DELAY_MS = 300;
export const DEFAULT_PER_DAY = 20;

// The number fields' ranges (NumberField clamps to them; the core bounds
// what it stores the same way).
export const NUMBER_FIELDS = {
  perDay: { min: 1, max: 200 },
  gapSecs: { min: 20, max: 3600 },
  recallDays: { min: 1, max: 365 },
} satisfies Record<string, NumberBounds>;
export type NumberFieldName = keyof typeof NUMBER_FIELDS;

// Deleting rows loses what the tool needs to recall their invitations later.
export const deleteRowsQuestion = (n: number) =>
  `Xoá ${n} người khỏi danh sách kết bạn? Lời mời đã gửi vẫn nằm trên Zalo, và tool sẽ không thu hồi được các lời mời này về sau.`;

export function countByStatus(rows: FriendRow[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [s] of friendStatusLabels) out[s] = 0;
  for (const r of rows) out[r.status] = (out[r.status] ?? 0) + 1;
  return out;
}

export const shownRows = (rows: FriendRow[], filter: string) =>
  filter === "all" ? rows : rows.filter((r) => r.status === filter);

export const sentTodayCount = (rows: FriendRow[], nowMs: number = Date.now()) => {
  const start = todayStart(nowMs);
  return rows.filter((r) => r.sentAt != null && r.sentAt >= start).length;
};

export const phoneRowCount = (rows: FriendRow[]) => rows.filter((r) => !!r.phone).length;
export const groupCount = (rows: FriendRow[]) => new Set(rows.filter((r) => !r.phone).map((r) => r.groupId)).size;

// The account's groups a members file may be imported through.
export const pickableGroups = (contacts: GroupContact[]) =>
  contacts.filter((c) => (c.kind === undefined || c.kind === "group") && !c.hidden && !c.id.startsWith("h:"));

// The core's refusal of a members file that names no group.
export const needsGroup = (error: string) => error.includes("không ghi nhóm");

export function summaryText(
  rows: FriendRow[],
  edited: FriendSettings | null,
  saved: FriendSettings | null,
  nowMs: number = Date.now(),
): string {
  const c = countByStatus(rows);
  const limit = edited ? edited.perDay : DEFAULT_PER_DAY;
  let s = `Hôm nay đã gửi ${sentTodayCount(rows, nowMs)}/${limit} · ${c.queued} chờ gửi · ${c.sent} đang chờ trả lời · ${c.accepted} đã kết bạn`;
  if (saved)
    s += ` · tự động gửi ${saved.enabled ? "đang bật" : "tắt"} · tự động thu hồi ${saved.autoRecall ? "đang bật" : "tắt"}`;
  return s;
}

export function listCountText(rows: FriendRow[]): string {
  if (rows.length === 0) return "Chưa có ai trong danh sách.";
  const phones = phoneRowCount(rows);
  return `Đang có ${rows.length} người trong danh sách: ${rows.length - phones} từ ${groupCount(rows)} nhóm, ${phones} theo số điện thoại.`;
}

export function timeText(r: FriendRow, nowMs: number = Date.now()): string {
  switch (r.status) {
    case "sent":
      return `gửi ${formatAgo(r.sentAt, nowMs)}`;
    case "recalled":
      return `thu hồi ${formatAgo(r.recalledAt, nowMs)}`;
    case "accepted":
      return `nhận ${formatAgo(r.updatedAt, nowMs)}`;
    case "queued":
    case "failed":
      return `thêm ${formatAgo(r.createdAt, nowMs)}`;
    default:
      return "";
  }
}

export function memberImportText(s: ImportSummary): string {
  let t = `Nhóm "${s.groupName}": thêm ${s.added} người`;
  if (s.alreadyListed > 0) t += `, ${s.alreadyListed} đã có trong danh sách`;
  if (s.alreadyFriends > 0) t += `, ${s.alreadyFriends} đã là bạn bè`;
  if (s.me > 0) t += ", bỏ qua dòng của chính bạn";
  if (s.invalid > 0) t += `, ${s.invalid} dòng không có ID`;
  return t;
}

export function phoneImportText(s: Pick<ImportSummary, "added" | "alreadyListed" | "invalid">): string {
  let t = `Thêm ${s.added} số điện thoại vào hàng chờ`;
  if (s.alreadyListed > 0) t += `, ${s.alreadyListed} số đã có`;
  if (s.invalid > 0) t += `, bỏ ${s.invalid} dòng không phải số hợp lệ`;
  return t + ". Mỗi lời mời theo số tốn một lượt tìm theo SĐT của Zalo (hạn mức ở Cài đặt → Giờ gửi an toàn).";
}

export function recallAllText(s: RecallAllSummary): string {
  if (!s.recalled) return "Zalo không có lời mời nào đang chờ";
  const names = s.names ?? [];
  return `Đã thu hồi ${s.recalled} lời mời trên Zalo: ${names.slice(0, 5).join(", ")}${names.length > 5 ? "…" : ""}`;
}

export const acceptedText = (n: number) => (n > 0 ? `${n} người vừa chấp nhận kết bạn` : "Chưa có ai mới chấp nhận");

export function bulkNotice(p: BulkProgress): string {
  if (p.kind === "tool") return `Đang thu hồi lời mời do tool gửi: ${p.done}/${p.total}…`;
  return p.note ? p.note : "Đang thu hồi trên Zalo…";
}

// The bulk progress kept after a `friends-bulk` payload: this account's
// payload while it runs, nothing once it stopped, unchanged for others.
export function nextBulk(cur: BulkProgress | null, payload: unknown, accountId: string): BulkProgress | null {
  const p = payload as BulkProgress | null;
  if (!p || typeof p !== "object" || p.accountId !== accountId) return cur;
  return p.running ? p : null;
}

export const sameSettings = (a: FriendSettings | null, b: FriendSettings | null) =>
  JSON.stringify(a) === JSON.stringify(b);
