// The Facebook tab's and account pane's rules as plain functions: the live
// status line, the stage width, the quick-navigation origin.
import type { LiveStatus } from "../lib/api";
import { facebookSites } from "./urls";

// The stage width for the mobile interfaces (capped at the stage's own width).
export const MOBILE_STAGE_PX = 420;

export interface UserAgentPreset {
  key: string;
  label: string;
}

export interface FbProfile {
  name: string;
  active: boolean;
  kind?: string | null;
  id?: string | null;
}

export type LineStyle = "ok" | "err" | "warn" | "muted";

const isOpen = (live: LiveStatus | null | undefined) => !!live && live.windowOpen === true;

export function liveStateText(live: LiveStatus | null | undefined): { text: string; cls: LineStyle } {
  if (!isOpen(live)) return { text: "Cửa sổ chưa mở", cls: "muted" };
  const l = live as LiveStatus;
  if (l.checkpoint) return { text: "Facebook yêu cầu xác minh: làm theo hướng dẫn trên trang", cls: "err" };
  if (l.unsupported)
    return { text: "Facebook báo trình duyệt không hỗ trợ: chọn giao diện khác rồi Áp dụng", cls: "err" };
  if (l.blocked) return { text: "Facebook báo tạm thời bị chặn", cls: "err" };
  if (l.loggedIn) return { text: "Đã đăng nhập", cls: "ok" };
  if (l.loginPage) return { text: "Đang chờ bạn đăng nhập trên trang", cls: "warn" };
  return { text: "Đang tải…", cls: "warn" };
}

const VARIANTS: Record<string, string> = { mtouch: "cơ bản (mtouch)", bloks: "lite (Bloks)", comet: "React (Comet)" };

export function variantName(variant: unknown): string | null {
  return typeof variant === "string" && Object.prototype.hasOwnProperty.call(VARIANTS, variant)
    ? VARIANTS[variant]
    : null;
}

export function interfaceText(live: LiveStatus | null | undefined): string {
  const v = variantName(live?.variant);
  if (v) return `giao diện ${v}`;
  return isOpen(live) ? "đang tải…" : "chưa chạy";
}

export function statusLine(live: LiveStatus | null | undefined): { text: string; cls: LineStyle } {
  const st = liveStateText(live);
  let text = `${st.text} · ${interfaceText(live)}`;
  const name = typeof live?.fbName === "string" ? live.fbName : "";
  if (isOpen(live) && live?.loggedIn && name) text += ` · đang dùng: ${name}${live.fbProfileKind === "page" ? " (trang)" : ""}`;
  return { text, cls: st.cls };
}

export const isMobilePreset = (key: string | null | undefined) => !!key && key !== "desktop";

export function siteOrigin(appliedPreset: string | null | undefined): string {
  const sites = facebookSites();
  return isMobilePreset(appliedPreset) ? sites.mobile : sites.desktop;
}

// The account pane's "Trạng thái" row.
export function paneState(live: LiveStatus | null | undefined): { text: string; cls: LineStyle } {
  if (!isOpen(live)) return { text: "Chưa chạy", cls: "muted" };
  const l = live as LiveStatus;
  if (l.loggedIn) return { text: "Đang chạy, đã đăng nhập", cls: "ok" };
  if (l.checkpoint) return { text: "Facebook yêu cầu xác minh", cls: "err" };
  if (l.loginPage) return { text: "Đang chờ đăng nhập", cls: "err" };
  return { text: "Đang tải…", cls: "err" };
}

// The page address after its scheme and host, first 40 characters.
export function pagePath(url: string): string {
  const rest = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, "");
  const chars = Array.from(rest);
  return chars.length > 40 ? `${chars.slice(0, 40).join("")}…` : rest;
}
