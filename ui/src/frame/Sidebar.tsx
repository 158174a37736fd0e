import { useState } from "react";
import type { Account, UpdateInfo } from "../lib/api";
import { accountStatusLabel, kindLabel, statusDot } from "../lib/format";
import { isFacebook, isWebAddress, updateTitle } from "./logic";

// Support pages on the maker's site (inside the opener's URL scope).
export const SUPPORT_LINKS = [
  { label: "Hướng dẫn sử dụng", url: "https://vireolan.org/huong-dan" },
  { label: "Góp ý, báo lỗi", url: "https://vireolan.org/lien-he" },
];

function Avatar({ src }: { src: string | null }) {
  const [failed, setFailed] = useState(false);
  if (!isWebAddress(src) || failed) return null;
  return <img className="avatar" src={src} alt="" onError={() => setFailed(true)} />;
}

export function Sidebar(props: {
  accounts: Account[];
  selected: string | null;
  onSelect: (a: Account) => void;
  onAdd: (kind: "zalo" | "facebook") => void;
  update: UpdateInfo | null;
  progress: { downloaded: number; total: number | null } | null;
  onInstall: () => void;
  settingsOpen: boolean;
  onOpenSettings: () => void;
  version: string | null;
  onOpenUrl: (url: string) => void;
}) {
  const { accounts, selected, update, progress } = props;
  return (
    <aside className="sidebar">
      <div className="brand">Vireolan</div>
      <div className="account-list">
        {accounts.map((a) => (
          <button
            key={a.id}
            type="button"
            className={a.id === selected ? "account active" : "account"}
            title={`${kindLabel(a.kind)} · ${accountStatusLabel(a)}`}
            onClick={() => props.onSelect(a)}
          >
            <span className={`dot ${statusDot(a.status)}`} />
            <Avatar key={a.avatar ?? ""} src={a.avatar} />
            <span className="account-text">
              <span className="account-name">
                {isFacebook(a) && <span className="badge">FB</span>}
                {a.name}
              </span>
              <span className="account-sub muted">{a.zaloName || accountStatusLabel(a)}</span>
            </span>
          </button>
        ))}
      </div>
      <div className="sidebar-add">
        <button type="button" className="primary" onClick={() => props.onAdd("zalo")}>
          + Thêm tài khoản Zalo
        </button>
        <button
          type="button"
          title="Đăng nhập Facebook trong app để đăng bài lên nhóm"
          onClick={() => props.onAdd("facebook")}
        >
          + Thêm tài khoản Facebook
        </button>
      </div>
      <div className="sidebar-system">
        {update && (
          <button
            type="button"
            className="system-entry update"
            title={update.notes || `Đang dùng bản ${update.current}`}
            disabled={progress !== null}
            onClick={props.onInstall}
          >
            <span className="system-icon">⬆</span>
            <span className="system-text">
              <span>{updateTitle(update, progress)[0]}</span>
              {updateTitle(update, progress)[1] && <span className="small">{updateTitle(update, progress)[1]}</span>}
            </span>
          </button>
        )}
        <button
          type="button"
          className={props.settingsOpen ? "system-entry active" : "system-entry"}
          title="Cài đặt chung cho mọi tài khoản: thông báo, khay hệ thống, khởi động cùng máy, cập nhật"
          onClick={props.onOpenSettings}
        >
          <span className="system-icon">⚙</span>
          <span className="system-text">
            <span>Cài đặt ứng dụng</span>
            <span className="small muted">Thông báo, khay, khởi động cùng máy</span>
          </span>
        </button>
      </div>
      <div className="sidebar-foot">
        {SUPPORT_LINKS.map((l) => (
          <a
            key={l.url}
            href={l.url}
            onClick={(e) => {
              e.preventDefault();
              props.onOpenUrl(l.url);
            }}
          >
            {l.label}
          </a>
        ))}
        <div className="version small muted" title="Phiên bản Vireolan">
          Vireolan v{props.version ?? "…"}
        </div>
      </div>
    </aside>
  );
}
