// Recipient lists shared by the contacts and send screens: filtering and
// sorting, the kind buttons, the selection summary, the recipients imported
// from files (kept on this machine only) and the hand-over of a selection to
// the send screen.
import { storageGetJson, storageSet } from "../../lib/storage";

export interface Recipient {
  accountId: string;
  id: string;
  kind: string; // friend, group, member (from a members file), phone (from a phone file)
  name: string;
  avatar: string | null;
  source: string | null;
  hidden: boolean;
  raw: string | null;
  pinned: boolean;
  unread: number;
  lastMsgAt: number | null;
  excluded: boolean;
  tags: string[];
  phone?: string;
  viaGroupId?: string;
  viaGroupName?: string;
}

export interface FilterOptions {
  filter: string;
  kind: string;
  tag: string;
  sort: string;
}

export const EXCLUDED_TAG = "__excluded";

const vi = new Intl.Collator("vi");
export const compareVi = (a: string, b: string) => vi.compare(a, b);

// Runs of white space become one blank, then trimmed and lower-cased; the
// diacritics stay (Vietnamese names differ by them).
export function fold(s: string): string {
  return s.replace(/\s+/g, " ").trim().toLowerCase();
}

export function filterContacts(list: Recipient[], o: FilterOptions): Recipient[] {
  const q = fold(o.filter);
  const out = list.filter(
    (c) =>
      (o.kind === "all" || c.kind === o.kind) &&
      (o.tag === "" || (o.tag === EXCLUDED_TAG ? c.excluded : (c.tags ?? []).includes(o.tag))) &&
      (q === "" || fold(c.name).includes(q)),
  );
  if (o.sort !== "recent") return out;
  return out.sort(
    (a, b) =>
      Number(b.pinned) - Number(a.pinned) || (b.lastMsgAt ?? 0) - (a.lastMsgAt ?? 0) || compareVi(a.name, b.name),
  );
}

export function kindSegments(imported: Recipient[]): Array<[string, string]> {
  const out: Array<[string, string]> = [
    ["all", "Tất cả"],
    ["friend", "Bạn bè"],
    ["group", "Nhóm"],
  ];
  const members = imported.filter((r) => r.kind === "member").length;
  const phones = imported.filter((r) => r.kind === "phone").length;
  if (members > 0) out.push(["member", `Thành viên nhóm (${members})`]);
  if (phones > 0) out.push(["phone", `Số điện thoại (${phones})`]);
  return out;
}

export function recipientSummary(list: Array<Pick<Recipient, "kind">>): string {
  const groups = list.filter((r) => r.kind === "group").length;
  const persons = list.length - groups;
  const parts: string[] = [];
  if (persons > 0) parts.push(`${persons} người`);
  if (groups > 0) parts.push(`${groups} nhóm`);
  return parts.length > 0 ? parts.join(", ") : "0 người nhận";
}

// An avatar is shown only from a web address or an inline picture.
export function safeAvatar(url: string | null | undefined): string | null {
  if (typeof url !== "string") return null;
  return /^https?:\/\//i.test(url) || /^data:image\//i.test(url) ? url : null;
}

// ---- recipients imported from files ----

const storeKey = (accountId: string) => `imported_members:${accountId}`;

export function loadImported(accountId: string): Recipient[] {
  const v = storageGetJson<unknown>(storeKey(accountId), []);
  return Array.isArray(v) ? (v.filter((r) => r && typeof r.id === "string") as Recipient[]) : [];
}

// An empty list removes the key.
export function saveImported(accountId: string, list: Recipient[]): void {
  storageSet(storeKey(accountId), list.length > 0 ? JSON.stringify(list) : null);
}

const blank = (accountId: string) => ({
  accountId,
  avatar: null,
  source: "csv",
  hidden: false,
  raw: null,
  pinned: false,
  unread: 0,
  lastMsgAt: null,
  excluded: false,
  tags: [] as string[],
});

export interface MemberTarget {
  uid: string;
  name: string;
  groupId: string;
  groupName: string;
  isFriend?: boolean;
}
export interface PhoneTarget {
  phone: string;
  name: string;
}

// The rows not yet listed, in file order, and how many were skipped. An id
// that repeats inside one file is added once; its repeats count as skipped.
function addNew<T>(rows: T[], idOf: (r: T) => string, listed: Iterable<string>, make: (r: T) => Recipient) {
  const seen = new Set(listed);
  const added: Recipient[] = [];
  let skipped = 0;
  for (const r of rows) {
    const id = idOf(r);
    if (seen.has(id)) {
      skipped++;
      continue;
    }
    seen.add(id);
    added.push(make(r));
  }
  return { added, skipped };
}

export function membersToAdd(accountId: string, rows: MemberTarget[], listed: Iterable<string>) {
  return addNew(
    rows,
    (m) => m.uid,
    listed,
    (m) => ({
      ...blank(accountId),
      id: m.uid,
      kind: "member",
      name: m.name || m.uid,
      viaGroupId: m.groupId,
      viaGroupName: m.groupName,
    }),
  );
}

export function phonesToAdd(accountId: string, rows: PhoneTarget[], listed: Iterable<string>) {
  return addNew(
    rows,
    (p) => `p:${p.phone}`,
    listed,
    (p) => ({ ...blank(accountId), id: `p:${p.phone}`, kind: "phone", name: p.name || p.phone, phone: p.phone }),
  );
}

// ---- hand-over to the send screen ----

// Account id -> recipient ids the contacts screen handed over; the send screen
// takes them once (takeSendHandOver) and starts with them selected.
export const sendHandOver = new Map<string, string[]>();

export function handOverToSend(accountId: string, ids: string[]): void {
  sendHandOver.set(accountId, ids);
}

export function takeSendHandOver(accountId: string): string[] | null {
  const ids = sendHandOver.get(accountId);
  sendHandOver.delete(accountId);
  return ids ?? null;
}
