// Stored Facebook posts as the schedule screen shows them: labels, styles,
// which actions apply, and the grouping into campaigns.
import { formatDateTime } from "../lib/format";

export interface FbPost {
  id: string;
  accountId: string;
  groupId: string | null;
  groupName: string;
  groupUrl: string;
  text: string;
  images: string[];
  status: string;
  postUrl: string | null;
  error: string | null;
  createdAt: number;
  postedAt: number | null;
  runAt: number;
  batchId: string | null;
  attempts: number;
  profileId: string | null;
  profileName: string | null;
}

export interface FbSchedulerInfo {
  paused: boolean;
  quietNow: boolean;
  dailyCap: number;
  postedToday: number;
  capped: boolean;
  queued: number;
  nextRunAt: number | null;
  busy: boolean;
}

export type Style = "" | "warn" | "ok" | "err" | "muted";

export const fbPostStatusLabels: Record<string, string> = {
  queued: "chờ",
  posting: "đang đăng",
  posted: "đã đăng",
  pending_approval: "chờ duyệt",
  failed: "lỗi",
  cancelled: "đã huỷ",
  skipped: "bỏ qua",
  dry_run: "thử khô",
};

export const fbPostStatusStyles: Record<string, Style> = {
  queued: "",
  posting: "warn",
  posted: "ok",
  pending_approval: "ok",
  failed: "err",
  cancelled: "muted",
  skipped: "warn",
  dry_run: "muted",
};

const own = (m: Record<string, string>, k: string) => Object.prototype.hasOwnProperty.call(m, k);
export const postStatusLabel = (s: string) => (own(fbPostStatusLabels, s) ? fbPostStatusLabels[s] : s);
export const postStatusStyle = (s: string): Style => (own(fbPostStatusStyles, s) ? fbPostStatusStyles[s] : "");

export const isPostDone = (p: Pick<FbPost, "status">) => p.status === "posted" || p.status === "pending_approval";
export const isPostFailed = (p: Pick<FbPost, "status">) => p.status === "failed" || p.status === "skipped";
export const isPostRequeueable = (p: Pick<FbPost, "status">) =>
  p.status === "queued" || p.status === "failed" || p.status === "skipped" || p.status === "cancelled";

export const CAMPAIGN_NAME_MAX = 60;

// The first n code points, so an emoji or other astral character is never cut in half.
export function cutCodePoints(s: string, n: number): string {
  const chars = Array.from(s);
  return chars.length > n ? chars.slice(0, n).join("") : s;
}

export function campaignName(p: Pick<FbPost, "text" | "images">): string {
  const line = p.text.split(/\r?\n/).find((l) => l.trim() !== "");
  const name = line !== undefined ? line.trim() : p.images.length > 0 ? `${p.images.length} ảnh` : "(trống)";
  return cutCodePoints(name, CAMPAIGN_NAME_MAX);
}

export interface Campaign {
  id: string;
  name: string;
  createdAt: number;
  total: number;
  done: number;
  failed: number;
  skipped: number;
  cancelled: number;
  posting: number;
  queued: number;
  nextRunAt: number | null;
}

export const campaignKey = (p: Pick<FbPost, "batchId" | "id">) => p.batchId ?? `single:${p.id}`;

export function fbPostCampaigns(posts: FbPost[]): Campaign[] {
  const byKey = new Map<string, Campaign>();
  for (const p of posts) {
    const key = campaignKey(p);
    let c = byKey.get(key);
    if (!c) {
      c = { id: key, name: campaignName(p), createdAt: p.createdAt, total: 0, done: 0, failed: 0, skipped: 0, cancelled: 0, posting: 0, queued: 0, nextRunAt: null };
      byKey.set(key, c);
    }
    c.total++;
    c.createdAt = Math.min(c.createdAt, p.createdAt);
    if (isPostDone(p)) c.done++;
    else if (p.status === "failed") c.failed++;
    else if (p.status === "skipped") c.skipped++;
    else if (p.status === "cancelled") c.cancelled++;
    else if (p.status === "posting") c.posting++;
    else if (p.status === "queued") {
      c.queued++;
      if (c.nextRunAt === null || p.runAt < c.nextRunAt) c.nextRunAt = p.runAt;
    }
  }
  return [...byKey.values()].sort((a, b) => b.createdAt - a.createdAt);
}

export function campaignState(c: Campaign): { label: string; cls: Style } {
  if (c.posting > 0) return { label: "Đang đăng", cls: "warn" };
  if (c.queued > 0)
    return { label: c.nextRunAt !== null ? `Chờ · tiếp theo ${formatDateTime(c.nextRunAt)}` : "Chờ", cls: "" };
  if (c.failed > 0) return { label: `Xong, ${c.failed} lỗi`, cls: "err" };
  if (c.done > 0) return { label: "Đã đăng xong", cls: "ok" };
  if (c.skipped > 0) return { label: "Bỏ qua hết", cls: "warn" };
  return { label: "Đã huỷ", cls: "" };
}

// The table's time: when it went out for a done post, else when it is due.
export function postTime(p: FbPost): number {
  if (isPostDone(p) && p.postedAt) return p.postedAt;
  return p.runAt || p.createdAt;
}

export function postResultText(p: Pick<FbPost, "error" | "postUrl">): string {
  if (p.error) return p.error.split(/\r?\n/)[0];
  return p.postUrl ? "có link bài" : "";
}

// The three lines copied for a failed post.
export const errorClipboardText = (p: Pick<FbPost, "groupName" | "groupUrl" | "error">) =>
  `${p.groupName}\n${p.groupUrl}\n${p.error ?? ""}`;
