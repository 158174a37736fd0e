// Stored Facebook groups as the groups and compose screens show them: the
// filter, the profile and skip rules, the tags' data and the hand-over.
import { formatAgo, formatDateTime, localToUnix } from "../lib/format";

export interface FbGroup {
  id: string;
  accountId: string;
  fbId: string;
  name: string;
  url: string;
  note: string | null;
  syncedAt: number;
  lastPostedAt: number | null;
  createdAt: number;
  privacy: string;
  joined: boolean;
  source: string;
  members: string | null;
  postable: boolean | null;
  profileId: string | null;
}

export type GroupSource = "all" | "joined" | "search" | "import";

export const groupSourceLabels: Record<string, string> = { joined: "Đã tham gia", search: "Tìm được", import: "Từ file" };
export const RECENT_POST_SECS = 604_800;

export function isOtherProfile(g: Pick<FbGroup, "profileId">, profileId: string | null | undefined): boolean {
  return !!g.profileId && !!profileId && g.profileId !== profileId;
}

export function skippedBySchedule(
  g: Pick<FbGroup, "privacy" | "joined" | "postable" | "profileId">,
  profileId: string | null | undefined,
): boolean {
  return (g.privacy === "private" && !g.joined) || g.postable === false || isOtherProfile(g, profileId);
}

const fold = (s: string) => s.replace(/\s+/g, " ").trim().toLowerCase();

export function filterGroups<T extends Pick<FbGroup, "name" | "fbId" | "source">>(groups: T[], text: string, source: GroupSource): T[] {
  const q = fold(text);
  return groups.filter(
    (g) => (source === "all" || g.source === source) && (q === "" || fold(g.name).includes(q) || g.fbId.toLowerCase().includes(q)),
  );
}

const OFFSET_MS = 25_200_000; // UTC+7
const pad = (n: number) => String(n).padStart(2, "0");

// A date-time input value for the given time, written at UTC+7 like every
// other time the user types, whatever the machine's zone.
export function toDateTimeInput(seconds: number): string {
  const d = new Date(seconds * 1000 + OFFSET_MS);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

// A date-time input value read at UTC+7; NaN when it is not one.
export function fromDateTimeInput(value: string): number {
  const [date, time] = value.split("T");
  return time === undefined ? NaN : localToUnix(date, time);
}

export interface Tag {
  text: string;
  cls?: string;
  title?: string;
}

export function groupTags(g: FbGroup, nowMs: number, profileId: string | null | undefined): Tag[] {
  const tags: Tag[] = [];
  if (isOtherProfile(g, profileId))
    tags.push({
      text: "hồ sơ khác",
      cls: "warn",
      title: "Nhóm này được đọc khi Facebook đang ở hồ sơ / trang khác; đọc lại danh sách hoặc chuyển hồ sơ trước khi đăng",
    });
  if (g.privacy === "private") tags.push({ text: "riêng tư" });
  else if (g.privacy === "public") tags.push({ text: "công khai" });
  if (g.members) tags.push({ text: `${g.members} tv` });
  if (g.source === "search") tags.push({ text: "tìm được" });
  else if (g.source === "import") tags.push({ text: "từ file" });
  if (!g.joined) tags.push({ text: "chưa tham gia" });
  if (g.postable === false)
    tags.push({
      text: "⛔ không đăng được",
      cls: "warn",
      title: "Lần đăng trước không thấy ô soạn bài; nhóm này sẽ bị bỏ qua khi lên lịch",
    });
  if (g.lastPostedAt) {
    const recent = nowMs / 1000 - g.lastPostedAt < RECENT_POST_SECS;
    tags.push({
      text: formatAgo(g.lastPostedAt, nowMs),
      cls: recent ? "warn" : undefined,
      title: `Đăng lần cuối ${formatDateTime(g.lastPostedAt)}`,
    });
  } else tags.push({ text: "", title: "Chưa đăng bài nào qua tool" });
  return tags;
}

// Groups the groups tab hands to the compose tab, taken once.
export const fbComposeHandOver = new Map<string, string[]>();
