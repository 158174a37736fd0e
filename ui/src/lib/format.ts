// Texts and times every screen shows the same way. Times are shown in
// Vietnam's zone and typed times are read at UTC+7, whatever the machine's zone.

export const VN_ZONE = "Asia/Ho_Chi_Minh";
const OFFSET_MS = 25_200_000; // UTC+7
const DAY_MS = 86_400_000;

// Every failure shown to the user goes through here, so the core's texts
// appear unchanged.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

// `signedInBefore` false: the account has never been signed in, so there is
// nothing to sign in "again".
export function statusLabel(status: string | null | undefined, signedInBefore: boolean = true): string {
  switch (status) {
    case "logged_in":
      return "Đã đăng nhập";
    case "logged_out":
      return signedInBefore ? "Cần đăng nhập lại" : "Cần đăng nhập";
    case "checkpoint":
      return "Facebook yêu cầu xác minh";
    default:
      return "Chưa đăng nhập";
  }
}

// An account's stored status; a name or picture learned from the page means
// it was signed in once.
export function accountStatusLabel(a: {
  status: string | null | undefined;
  zaloName?: string | null;
  fbProfileId?: string | null;
  avatar?: string | null;
}): string {
  return statusLabel(a.status, !!(a.zaloName || a.fbProfileId || a.avatar));
}

export type Dot = "ok" | "err" | "off";

export function statusDot(status: string | null | undefined): Dot {
  if (status === "logged_in") return "ok";
  if (status === "logged_out" || status === "checkpoint") return "err";
  return "off";
}

export function kindLabel(kind: string | null | undefined): string {
  return kind === "facebook" ? "Facebook" : "Zalo";
}

// Asked before jobs or posts are created for a start time already past.
export const PAST_START_QUESTION = "Thời điểm đã qua — gửi ngay?";

export function formatDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString("vi-VN", { timeZone: VN_ZONE, hour12: false });
}

export function formatAgo(seconds: number | null | undefined, nowMs: number = Date.now()): string {
  if (!seconds) return "";
  const a = Math.max(0, Math.floor(nowMs / 1000 - seconds));
  if (a < 60) return "vừa xong";
  if (a < 3600) return `${Math.floor(a / 60)} phút`;
  if (a < 86400) return `${Math.floor(a / 3600)} giờ`;
  if (a < 604800) return `${Math.floor(a / 86400)} ngày`;
  return dayMonth(seconds);
}

// dd/mm in Vietnam's zone (the engines' own vi-VN day-month pattern varies).
function dayMonth(seconds: number): string {
  const parts = new Intl.DateTimeFormat("vi-VN", { day: "2-digit", month: "2-digit", timeZone: VN_ZONE }).formatToParts(
    new Date(seconds * 1000),
  );
  const part = (t: string) => parts.find((p) => p.type === t)?.value ?? "";
  return `${part("day")}/${part("month")}`;
}

// Unix seconds of today's 00:00 at UTC+7.
export function todayStart(nowMs: number = Date.now()): number {
  const t = nowMs + OFFSET_MS;
  return Math.floor((t - (t % DAY_MS) - OFFSET_MS) / 1000);
}

// "YYYY-MM-DD" and "HH:MM" read as wall-clock time at UTC+7; NaN when either
// is not in that form.
export function localToUnix(date: string, time: string): number {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const t = /^(\d{1,2}):(\d{2})$/.exec(time);
  if (!d || !t) return NaN;
  const ms = Date.UTC(Number(d[1]), Number(d[2]) - 1, Number(d[3]), Number(t[1]), Number(t[2]));
  return Math.floor((ms - OFFSET_MS) / 1000);
}
