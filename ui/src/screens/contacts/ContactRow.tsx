// One recipient line: clicking anywhere on it toggles the selection.
import { useState } from "react";
import { formatAgo, formatDateTime } from "../../lib/format";
import { safeAvatar, type Recipient } from "./recipients";

export function Avatar({ url, className }: { url: string | null | undefined; className: string }) {
  const src = safeAvatar(url);
  const [failed, setFailed] = useState(false);
  if (!src || failed) return <span className={`${className} avatar-blank`} aria-hidden="true" />;
  return <img className={className} src={src} alt="" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
}

export function ContactRow({ c, selected, onToggle }: { c: Recipient; selected: boolean; onToggle: () => void }) {
  const tags = Array.isArray(c.tags) ? c.tags : [];
  return (
    <div
      className={selected ? "contact-row selected-line" : "contact-row"}
      role="option"
      aria-selected={selected}
      data-id={c.id}
      onClick={onToggle}
    >
      <input type="checkbox" checked={selected} readOnly tabIndex={-1} aria-label={c.name} />
      <Avatar url={c.avatar} className="contact-avatar" />
      <span className="contact-name">{c.name}</span>
      {c.unread > 0 && (
        <span className="unread-badge" title={`${c.unread} tin chưa đọc`}>
          {c.unread > 99 ? "99+" : c.unread}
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
      {tags.map((t) => (
        <span key={t} className="tag tag-label" title={`Nhãn ${t}`}>
          🏷 {t}
        </span>
      ))}
      {c.excluded && (
        <span className="tag tag-excluded" title="Loại trừ: không bao giờ gửi tin hay trả lời tự động">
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
