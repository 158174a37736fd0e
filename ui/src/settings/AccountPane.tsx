// The account sub-tab's pane until the full overview panes are in this build:
// the login notice and, for Zalo, the hidden-chat PIN card.
import type { Account } from "../lib/api";
import { HiddenPinField } from "./HiddenPinField";

export function AccountPane({ account }: { account: Account }) {
  if (account.kind === "facebook")
    return <div className="screen-missing muted">Màn hình "Tài khoản" chưa có trong bản này.</div>;
  return (
    <div className="pane-grid">
      {account.status !== "logged_in" && (
        <div className="notice">
          Tài khoản này chưa đăng nhập Zalo, nên các tab khác đang bị khóa. Mở tab <b>Zalo</b> rồi quét mã QR để kết
          nối.
        </div>
      )}
      <div className="card">
        <h3>Mã ẩn trò chuyện</h3>
        <HiddenPinField accountId={account.id} />
        <p className="muted small">
          Nhập mã ẩn trò chuyện của Zalo để tool lấy luôn các nhóm và bạn bè đang bị ẩn khi đồng bộ. Mã lưu cục bộ trên
          máy bạn, chỉ dùng để gõ vào ô tìm kiếm của Zalo.
        </p>
      </div>
    </div>
  );
}
