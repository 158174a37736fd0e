// The Facebook account's pane of the account settings screen: the account
// window's live state and what the core stored about the account.
import type { Account, LiveStatus } from "../lib/api";
import { accountStatusLabel, formatDateTime } from "../lib/format";
import { OverviewAvatar, Row } from "../screens/contacts/AccountOverviewPane";
import { pagePath, paneState, variantName } from "./view";

export function FacebookAccountPane({ account, live }: { account: Account; live: LiveStatus | null }) {
  const letter = Array.from((account.zaloName || account.name || "?").trim())[0]?.toUpperCase() ?? "?";
  const st = paneState(live);
  const stored = account.status === "logged_in" ? "ok" : account.status === "new" ? "muted" : "err";
  const open = !!live?.windowOpen;
  const host = typeof live?.host === "string" ? live.host : "";
  const url = typeof live?.url === "string" ? live.url : "";
  const ua = typeof live?.userAgent === "string" ? live.userAgent : "";
  return (
    <div className="overview-pane">
      {account.status !== "logged_in" && (
        <div className="notice">
          Tài khoản này chưa đăng nhập Facebook. Mở tab <b>Facebook</b> và đăng nhập ngay trên trang; app không lưu mật
          khẩu, chỉ giữ phiên đăng nhập trong hồ sơ riêng của tài khoản.
        </div>
      )}
      <div className="overview-head">
        <OverviewAvatar url={account.avatar} letter={letter} />
        <div>
          <div className="overview-name">
            <span className="tag">FB</span> {account.name}
          </div>
          <div className="muted">{account.zaloName || "Chưa đọc được tên Facebook (đăng nhập rồi tool tự đọc)"}</div>
          <div className="muted small">Thêm lúc {formatDateTime(account.createdAt)}</div>
        </div>
      </div>
      <div className="overview-grid">
        <div className="card">
          <h3>Facebook trong app</h3>
          <Row label="Trạng thái" cls={st.cls}>
            {st.text}
          </Row>
          <Row label="Trạng thái tài khoản" cls={stored}>
            {accountStatusLabel(account)}
          </Row>
          <Row label="Giao diện Facebook trả về">{variantName(live?.variant) ?? "—"}</Row>
          <Row label="Lần cuối hoạt động">{account.lastSeen ? formatDateTime(account.lastSeen) : "—"}</Row>
          {open && host && (
            <Row label="Trang đang mở">
              <span className="ellipsis" title={url}>
                {host}
                {pagePath(url)}
              </span>
            </Row>
          )}
          {ua && (
            <Row label="User-Agent">
              <span className="ellipsis" title={ua}>
                {ua}
              </span>
            </Row>
          )}
        </div>
        <div className="card">
          <h3>Sắp có</h3>
          <div className="muted small">
            Đồng bộ nhóm đã tham gia, đăng bài kèm ảnh lên nhiều nhóm theo lịch, like và bình luận trong nhóm, trả lời
            bình luận dưới bài của bạn. Đổi giao diện Facebook ở tab Facebook.
          </div>
        </div>
      </div>
    </div>
  );
}
