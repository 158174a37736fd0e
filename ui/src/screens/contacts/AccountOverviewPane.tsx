// The Zalo account pane of the account settings screen: the account window's
// live state, today's sending figures, the contact figures and the hidden-chat
// PIN. It refreshes every 5 s and on every jobs change while shown.
import { useCallback, useState, type ReactNode } from "react";
import { Api, type Account, type LiveStatus } from "../../lib/api";
import { accountStatusLabel, formatDateTime } from "../../lib/format";
import { useCoalescedEvent, usePoll } from "../../lib/hooks";
import { JOBS_CHANGED_COALESCE_MS } from "../../jobs/JobsView";
import { isWebAddress, ZALO_LOGIN_HOST } from "../../frame/logic";
import { HiddenPinField } from "../../settings/HiddenPinField";
import { Bar } from "../export/runner";

export interface Overview {
  sentToday: number;
  pending: number;
  running: number;
  doneTotal: number;
  failed7d: number;
  lastSentAt: number | null;
  nextRunAt: number | null;
  batchesActive: number;
  friends: number;
  groups: number;
  unread: number;
  pinned: number;
  syncedAt: number | null;
  quietNow: boolean;
  paused: boolean;
  dailyCap: number;
}

export function windowState(live: LiveStatus | null): { text: string; cls: "muted" | "ok" | "err" } {
  if (!live || !live.windowOpen) return { text: "Chưa chạy", cls: "muted" };
  if (live.loggedIn) return { text: "Đang chạy, đã đăng nhập", cls: "ok" };
  if (live.host === ZALO_LOGIN_HOST) return { text: "Đang chờ quét mã QR", cls: "err" };
  return { text: "Đang tải…", cls: "err" };
}

const count = (v: number | undefined | null) => (v === undefined || v === null ? "–" : String(v));
const time = (v: number | undefined | null) => (v ? formatDateTime(v) : "—");

export function Row({ label, children, cls }: { label: string; children: ReactNode; cls?: string }) {
  return (
    <div className="kv-row">
      <span className="muted">{label}</span>
      <span className={cls}>{children}</span>
    </div>
  );
}

export function AccountOverviewPane({
  account,
  connected,
  live,
  refreshLive,
}: {
  account: Account;
  connected: boolean;
  live: LiveStatus | null;
  refreshLive: () => Promise<void>;
}) {
  const [ov, setOv] = useState<Overview | null>(null);
  const refresh = useCallback(async () => {
    try {
      const o = (await Api.accountOverview(account.id)) as Overview;
      if (o && typeof o === "object") setOv(o);
    } catch {
      // keeps the last figures
    }
    await refreshLive().catch(() => {});
  }, [account.id, refreshLive]);
  const poll = useCallback(() => void refresh(), [refresh]);
  usePoll(poll, 5000);
  // A burst of changes (a batch being sent) asks once.
  useCoalescedEvent(Api.onJobsChanged, () => void refresh(), JOBS_CHANGED_COALESCE_MS);

  const ws = windowState(live);
  const open = !!live && !!live.windowOpen;
  const host = typeof live?.host === "string" ? live.host : "";
  const url = typeof live?.url === "string" ? live.url : host;
  const onLogin = open && host === ZALO_LOGIN_HOST;
  const liveError = typeof live?.error === "string" ? live.error : "";
  const statusCls = account.status === "logged_in" ? "ok" : account.status === "logged_out" ? "err" : "muted";
  const letter = (account.zaloName || account.name || "?").charAt(0).toUpperCase();
  const cap = ov?.dailyCap ?? 0;

  return (
    <div className="overview-pane">
      {!connected && (
        <div className="notice">
          Tài khoản này chưa đăng nhập Zalo, nên các tab khác đang bị khóa. Mở tab <b>Zalo</b> rồi quét mã QR để kết
          nối.
        </div>
      )}
      <div className="overview-head">
        <OverviewAvatar url={account.avatar} letter={letter} />
        <div>
          <div className="overview-name">{account.name}</div>
          <div className="muted">{account.zaloName || "Chưa lấy được tên Zalo (đăng nhập rồi tool tự đọc)"}</div>
          <div className="muted small">Thêm lúc {formatDateTime(account.createdAt)}</div>
        </div>
      </div>
      <div className="overview-grid">
        <div className="card">
          <h3>Zalo trong app</h3>
          <Row label="Trạng thái" cls={ws.cls}>
            {ws.text}
          </Row>
          <Row label="Trạng thái tài khoản" cls={statusCls}>
            {accountStatusLabel(account)}
          </Row>
          <Row label="Lần cuối hoạt động">{time(account.lastSeen)}</Row>
          {open && host && (
            <Row label="Trang đang mở">
              <span className="ellipsis" title={url}>
                {host}
              </span>
            </Row>
          )}
          {onLogin && (
            <div className="notice err">
              Zalo đang ở trang quét mã QR: phiên đăng nhập đã hết, mở tab Zalo và quét lại bằng app Zalo trên điện
              thoại.
            </div>
          )}
          {liveError && <div className="muted small">{liveError}</div>}
          <div className="muted small">Zalo của mọi tài khoản chạy ngầm trong app từ lúc mở, kể cả khi bạn ở tab khác.</div>
        </div>
        <div className="card">
          <h3>Gửi tin hôm nay</h3>
          <div className="big-figure">
            {count(ov?.sentToday)}
            {cap > 0 && ` / ${cap}`} tin đã gửi
          </div>
          {ov && cap > 0 && <Bar done={Math.min(ov.sentToday, cap)} total={cap} />}
          {ov?.paused && <div className="notice">Bộ lập lịch đang tạm dừng (tab Lịch gửi).</div>}
          {ov && ov.quietNow && !ov.paused && (
            <div className="notice">Đang trong khung giờ im lặng, tin đến hạn sẽ chờ.</div>
          )}
          <Row label="Đang chờ gửi">{count(ov?.pending)}</Row>
          <Row label="Đang gửi">{count(ov?.running)}</Row>
          <Row label="Chiến dịch đang chạy">{count(ov?.batchesActive)}</Row>
          <Row label="Lượt gửi tiếp theo">{time(ov?.nextRunAt)}</Row>
          <Row label="Gửi gần nhất">{time(ov?.lastSentAt)}</Row>
          <Row label="Lỗi trong 7 ngày" cls={ov && ov.failed7d > 0 ? "err" : undefined}>
            {count(ov?.failed7d)}
          </Row>
          <Row label="Tổng đã gửi">{count(ov?.doneTotal)}</Row>
        </div>
        <div className="card">
          <h3>Danh bạ</h3>
          <Row label="Bạn bè">{count(ov?.friends)}</Row>
          <Row label="Nhóm">{count(ov?.groups)}</Row>
          <Row label="Tin chưa đọc" cls={ov && ov.unread > 0 ? "accent" : undefined}>
            {count(ov?.unread)}
          </Row>
          <Row label="Hội thoại ghim">{count(ov?.pinned)}</Row>
          <Row label="Đồng bộ lần cuối">{ov?.syncedAt ? formatDateTime(ov.syncedAt) : "chưa đồng bộ"}</Row>
          <div className="muted small">
            Tài khoản mới tự đồng bộ ngay sau khi đăng nhập. Đồng bộ lại bằng nút "Đồng bộ từ Zalo" ở thanh trên.
          </div>
        </div>
        <div className="card">
          <h3>Mã ẩn trò chuyện</h3>
          <HiddenPinField accountId={account.id} />
          <div className="muted small">
            Nhập mã ẩn trò chuyện của Zalo để tool lấy luôn các nhóm và bạn bè đang bị ẩn khi đồng bộ. Mã lưu cục bộ
            trên máy bạn, chỉ dùng để gõ vào ô tìm kiếm của Zalo.
          </div>
        </div>
      </div>
    </div>
  );
}

export function OverviewAvatar({ url, letter }: { url: string | null; letter: string }) {
  const [failed, setFailed] = useState(false);
  if (isWebAddress(url) && !failed)
    return <img className="overview-avatar" src={url} alt="" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
  return <span className="overview-avatar overview-letter">{letter}</span>;
}
