// The frame's rules as plain functions: which tabs an account has, which are
// locked, which one is shown, the status line and the busy pill's clock.
import type { Account, LiveStatus } from "../lib/api";
import { accountStatusLabel, kindLabel } from "../lib/format";

export interface Tab {
  id: string;
  label: string;
}

export const ZALO_TABS: Tab[] = [
  { id: "zalo", label: "Zalo" },
  { id: "contacts", label: "Danh bạ" },
  { id: "send", label: "Gửi tin" },
  { id: "jobs", label: "Lịch gửi" },
  { id: "friends", label: "Kết bạn" },
  { id: "reply", label: "Trả lời tự động" },
  { id: "settings", label: "Cài đặt" },
];

export const FACEBOOK_TABS: Tab[] = [
  { id: "facebook", label: "Facebook" },
  { id: "fbgroups", label: "Nhóm" },
  { id: "fbcompose", label: "Đăng bài" },
  { id: "fbposts", label: "Lịch đăng" },
  { id: "settings", label: "Cài đặt" },
];

export const LOCKED_TITLE = "Đăng nhập tài khoản này trước khi dùng";

// The Zalo login site's host: a live status there is waiting for a QR scan.
export const ZALO_LOGIN_HOST = "id.zalo.me";

export function isFacebook(a: Pick<Account, "kind"> | null | undefined): boolean {
  return a?.kind === "facebook";
}

export function tabsFor(a: Pick<Account, "kind">): Tab[] {
  return isFacebook(a) ? FACEBOOK_TABS : ZALO_TABS;
}

export function homeTab(a: Pick<Account, "kind">): string {
  return isFacebook(a) ? "facebook" : "zalo";
}

// The jobs and post schedule lists only read and change stored statuses, so a
// signed-out account's queue stays readable and cancellable.
const OPEN_SIGNED_OUT = new Set(["settings", "jobs", "fbposts"]);

export function isLocked(tab: string, a: Pick<Account, "kind" | "status">): boolean {
  return tab !== homeTab(a) && !OPEN_SIGNED_OUT.has(tab) && a.status !== "logged_in";
}

// What the page itself last said about its sign-in (a live probe, or its own
// "ready" / "status" event): true signed in, false not; absent when unknown.
export type PageSignIn = Record<string, boolean>;

export function pageSaysSignedIn(status: unknown): boolean {
  const s = status as { loggedIn?: unknown; checkpoint?: unknown } | null;
  return !!s && s.loggedIn === true && !s.checkpoint;
}

// The one status that the header, the sidebar and the tab locks read: the
// stored one, raised to "logged_in" as soon as the page says it is signed in,
// before the stored record catches up.
export function withPageSignIn(accounts: Account[], signIn: PageSignIn): Account[] {
  return accounts.map((a) => (signIn[a.id] === true && a.status !== "logged_in" ? { ...a, status: "logged_in" } : a));
}

// The requested tab when the account's kind has it and it is not locked;
// otherwise the home tab. The request itself is kept by the caller.
export function shownTab(requested: string, a: Pick<Account, "kind" | "status">): string {
  const inList = tabsFor(a).some((t) => t.id === requested);
  return inList && !isLocked(requested, a) ? requested : homeTab(a);
}

export interface StatusLineView {
  cls: "ok" | "warn" | "off";
  text: string;
}

export function statusLine(a: Account, live: LiveStatus | null): StatusLineView {
  if (live && live.loggedIn) return { cls: "ok", text: "Đang kết nối" };
  const open = !!live && !!live.windowOpen;
  if (open && isFacebook(a)) {
    if (live!.checkpoint) return { cls: "warn", text: "Facebook yêu cầu xác minh (tab Facebook)" };
    if (live!.loginPage) return { cls: "warn", text: "Facebook đang chờ đăng nhập (tab Facebook)" };
    return { cls: "warn", text: "Facebook đang tải…" };
  }
  if (open) {
    if (live!.host === ZALO_LOGIN_HOST) return { cls: "warn", text: "Zalo đang chờ quét QR (tab Zalo)" };
    return { cls: "warn", text: "Zalo đang tải…" };
  }
  if (a.status === "logged_in")
    return { cls: "warn", text: `${kindLabel(a.kind)} chưa chạy (phiên đã lưu, tự mở khi cần)` };
  return { cls: "off", text: accountStatusLabel(a) };
}

// "45s", or "2m05s" from one minute on.
export function elapsedText(clockMs: number, sinceMs: number): string {
  const s = Math.max(0, Math.floor((clockMs - sinceMs) / 1000));
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m${String(s % 60).padStart(2, "0")}s`;
}

// The update button's title lines.
export function updateTitle(
  info: { version: string },
  progress: { downloaded: number; total: number | null } | null,
): [string, string | null] {
  if (!progress) return [`Có bản ${info.version}`, "Bấm để cập nhật"];
  if (progress.total) return [`Đang tải bản mới… ${Math.round((progress.downloaded / progress.total) * 100)}%`, null];
  return ["Đang cài bản mới…", null];
}

export function isWebAddress(s: string | null | undefined): s is string {
  return !!s && /^https?:\/\//i.test(s);
}
