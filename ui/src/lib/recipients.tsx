// Recipients as the contacts and send screens list them: the account's
// contacts and groups from the core, plus recipients imported from member or
// phone files (kept on this machine only), with the shared filter, summary
// and list line.
import { formatAgo, formatDateTime } from "./format";
import { storageGetJson, storageSet } from "./storage";

export interface Recipient {
  accountId: string;
  id: string;
  kind: string; // "friend", "group", "member" or "phone"
  name: string;
  avatar: string | null;
  source: string | null;
  hidden: boolean;
  raw: unknown;
  pinned: boolean;
  unread: number;
  lastMsgAt: number | null;
  excluded: boolean;
  tags: string[];
  viaGroupId?: string | null;
  viaGroupName?: string | null;
  phone?: string | null;
}

export interface ContactFilter {
  filter: string;
  kind: string;
  tag: string;
  sort: "recent" | "name";
}

export const EXCLUDED_TAG = "__excluded";

const fold = (s: string) => s.replace(/\s+/g, " ").trim().toLowerCase();
const viCompare = new Intl.Collator("vi").compare;

export function filterContacts(list: Recipient[], f: ContactFilter): Recipient[] {
  const q = fold(f.filter);
  const out = list.filter((c) => {
    if (f.kind !== "all" && c.kind !== f.kind) return false;
    if (f.tag !== "") {
      if (f.tag === EXCLUDED_TAG ? !c.excluded : !(c.tags ?? []).includes(f.tag)) return false;
    }
    return q === "" || fold(c.name ?? "").includes(q);
  });
  if (f.sort === "recent") {
    out.sort(
      (a, b) =>
        Number(b.pinned) - Number(a.pinned) || (b.lastMsgAt ?? 0) - (a.lastMsgAt ?? 0) || viCompare(a.name, b.name),
    );
  }
  return out;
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

// ---- imported recipients (local storage, per account) ----
const importedKey = (accountId: string) => `imported_members:${accountId}`;

export const importedRecipients = {
  load(accountId: string): Recipient[] {
    const v = storageGetJson<unknown>(importedKey(accountId), []);
    return Array.isArray(v) ? (v as Recipient[]) : [];
  },
  save(accountId: string, list: Recipient[]): void {
    storageSet(importedKey(accountId), list.length > 0 ? JSON.stringify(list) : null);
  },
};

// ---- the contacts screen's hand-over to the send screen (taken once) ----
const handOver = new Map<string, string[]>();

export const sendHandOver = {
  give(accountId: string, ids: string[]): void {
    handOver.set(accountId, ids);
  },
  take(accountId: string): string[] | undefined {
    const ids = handOver.get(accountId);
    handOver.delete(accountId);
    return ids;
  },
};

// Pictures only from web or inline image addresses; anything else (file:,
// javascript:, the app's own scheme) is not loaded.
export function isAvatarAddress(s: string | null | undefined): s is string {
  return !!s && (/^https?:\/\//i.test(s) || /^data:image\//i.test(s));
}

export function ContactRow({ c, selected, onToggle }: { c: Recipient; selected: boolean; onToggle: () => void }) {
  const unread = c.unread ?? 0;
  return (
    <div className={selected ? "contact-row selected-line" : "contact-row"} data-id={c.id} onClick={onToggle}>
      <input
        type="checkbox"
        checked={selected}
        onChange={onToggle}
        onClick={(e) => e.stopPropagation()}
        aria-label={c.name}
      />
      {isAvatarAddress(c.avatar) ? (
        <img
          className="avatar"
          src={c.avatar}
          alt=""
          referrerPolicy="no-referrer"
          onError={(e) => e.currentTarget.classList.add("hidden")}
        />
      ) : (
        <span className="avatar avatar-empty" />
      )}
      <span className="contact-name">{c.name}</span>
      {unread > 0 && (
        <span className="tag unread" title={`${unread} tin chưa đọc`}>
          {unread > 99 ? "99+" : unread}
        </span>
      )}
      {c.pinned && <span title="Đã ghim trong Zalo">📌</span>}
      {c.kind === "group" && <span className="tag">nhóm</span>}
      {c.kind === "phone" && (
        <span className="tag" title="Người nhận theo số điện thoại: Zalo tìm số rồi mở chat (có thể là người lạ)">
          📱 {c.phone}
        </span>
      )}
      {c.kind === "member" && (
        <span className="tag" title={`Thành viên nhóm "${c.viaGroupName ?? ""}", gửi riêng qua nhóm này`}>
          qua nhóm {c.viaGroupName}
        </span>
      )}
      {(c.tags ?? []).map((t) => (
        <span key={t} className="tag" title={`Nhãn ${t}`}>
          🏷 {t}
        </span>
      ))}
      {c.excluded && (
        <span className="tag err" title="Loại trừ: không bao giờ gửi tin hay trả lời tự động">
          ⛔ loại trừ
        </span>
      )}
      {c.hidden && <span title="Trò chuyện ẩn">🔒</span>}
      <span
        className="contact-ago muted small"
        title={c.lastMsgAt ? formatDateTime(c.lastMsgAt) : "Chưa thấy trong danh sách tin nhắn"}
      >
        {formatAgo(c.lastMsgAt)}
      </span>
    </div>
  );
}
