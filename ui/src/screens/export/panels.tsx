// The two export panels of the contacts screen: conversations to HTML folders
// and group members to CSV files, both on the export runner.
import { useCallback, useState } from "react";
import { Api, type Account, type MembersProgress } from "../../lib/api";
import { formatDateTime } from "../../lib/format";
import type { Handler } from "../../lib/api";
import { NumberField } from "../../lib/NumberField";
import type { Recipient } from "../../lib/recipients";
import { ExportRunner, resultsKey, useExportRunner } from "./runner";

export interface ExportSummary {
  dir: string;
  html: string;
  messages: number;
  images: number;
  failedImages: number;
  firstTs: number | null;
  lastTs: number | null;
}

export interface MembersSummary {
  dir: string;
  csv: string;
  members: number;
  withIds: number;
  idOnly: number;
  total: number | null;
  restricted: boolean;
}

export interface ExportProgress {
  phase: string;
  done: number;
  total: number;
  note?: string | null;
  accountId?: string;
}

export const CONVERSATION_PANEL = "conversation";
export const MEMBERS_PANEL = "members";

export function conversationPhaseText(p: ExportProgress): string {
  if (p.note) return p.note;
  switch (p.phase) {
    case "load":
      return p.total > 0 ? `Đã tải ${p.total} tin…` : "Đang tải lịch sử tin nhắn…";
    case "images":
      return `Đang lưu ảnh ${p.done}/${p.total}…`;
    case "write":
      return "Đang ghi file…";
    default:
      return "Xong";
  }
}

export function membersPhaseText(p: MembersProgress): string {
  if (p.phase === "done") return "Đang ghi file…";
  const stem = p.phase === "ids" ? "Đang đọc tên và ID" : "Đang đọc tên";
  return p.total > 0 ? `${stem} ${p.done}/${p.total} thành viên…` : `${stem}…`;
}

export const conversationSummary = (n: number, total: number, cancelled: boolean) =>
  cancelled ? `Đã dừng sau ${n} hội thoại` : `Đã xuất ${n}/${total} hội thoại`;
export const membersSummary = (n: number, total: number, cancelled: boolean) =>
  cancelled ? `Đã dừng sau ${n} nhóm` : `Đã xuất thành viên ${n}/${total} nhóm`;

const seconds = (ms: number) => Math.floor(ms / 1000);

function ConversationResult({ r }: { r: ExportSummary }) {
  return (
    <>
      {` · ${r.messages} tin nhắn`}
      {r.images > 0 && `, ${r.images} ảnh`}
      {r.failedImages > 0 && <span className="err">{`, ${r.failedImages} ảnh lỗi`}</span>}
      {r.firstTs != null && r.lastTs != null && (
        <>
          {" "}
          <span className="muted small">
            · từ {formatDateTime(seconds(r.firstTs))} đến {formatDateTime(seconds(r.lastTs))}
          </span>
        </>
      )}
    </>
  );
}

function MembersResult({ r }: { r: MembersSummary }) {
  return (
    <>
      {` · ${r.members} thành viên`}
      {r.total != null && r.total > r.members && ` (nhóm có ${r.total})`}
      {r.withIds > 0 && `, ${r.withIds} có ID`}
      {r.idOnly > 0 && `, ${r.idOnly} chỉ có ID`}
      {r.restricted && <span className="err"> · cộng đồng ẩn danh sách với người không quản trị</span>}
    </>
  );
}

export function ConversationExportPanel({ account, targets }: { account: Account; targets: Recipient[] }) {
  const [maxMessages, setMaxMessages] = useState(2000);
  const [withImages, setWithImages] = useState(true);
  // Only this account's progress (the core names the account; older cores did
  // not). While the history loads, the page's own count of the messages
  // scrolled in so far stands in for the core's one fixed line.
  const subscribe = useCallback(
    (h: Handler<ExportProgress>) => {
      let phase = "load";
      const core = Api.onExportProgress((e) => {
        const p = e as ExportProgress | null;
        if (!p || (p.accountId !== undefined && p.accountId !== account.id)) return;
        phase = p.phase;
        h(p);
      });
      const page = Api.onPageExportProgress(account.id, (e) => {
        if (phase === "load" && e.phase === "load") h({ phase: "load", done: 0, total: e.count, note: null });
      });
      return Promise.all([core, page]).then(([a, b]) => () => {
        a();
        b();
      });
    },
    [account.id],
  );
  const runner = useExportRunner<Recipient, ExportSummary, ExportProgress>({
    resultsKey: resultsKey(CONVERSATION_PANEL, account.id),
    subscribe,
    startingProgress: { phase: "load", done: 0, total: 0, note: "Đang mở cửa sổ Zalo…" },
    exportOne: (t, folder) =>
      Api.exportConversation(account.id, t.id, t.name, folder, maxMessages, withImages) as unknown as Promise<ExportSummary>,
    cancelBackend: () => Api.cancelExport(),
    summary: conversationSummary,
  });
  return (
    <ExportRunner
      runner={runner}
      targets={targets}
      title="Xuất hội thoại"
      unit="hội thoại"
      description={
        <>
          Chọn bạn bè hoặc nhóm ở danh sách bên trái. Tool mở hội thoại trong cửa sổ Zalo, cuộn lên để tải lịch sử,
          rồi lưu thành <b>conversation.html</b> (xem như khung chat, có ảnh) trong một thư mục con cho mỗi hội thoại.
          Ảnh lưu ở <b>images/</b>. Không thao tác trong Zalo khi đang xuất.
        </>
      }
      options={
        <>
          <label className="field-label">
            Tối đa số tin (mới nhất)
            <NumberField name="maxMessages" min={1} max={50000} value={maxMessages} onChange={setMaxMessages} />
          </label>
          <div className="muted small">Hội thoại dài tải lâu hơn: chừng 40 tin mỗi 2 giây.</div>
          <label className="check">
            <input type="checkbox" checked={withImages} onChange={(e) => setWithImages(e.target.checked)} />
            Lưu cả ảnh trong hội thoại
          </label>
        </>
      }
      startLabel={(n) => (n > 1 ? `Xuất ${n} hội thoại` : "Xuất hội thoại")}
      phaseText={conversationPhaseText}
      progressTotal={(p) => (p.phase === "load" ? [0, 0] : [p.done, p.total])}
      renderResult={(r) => <ConversationResult r={r} />}
      openPath={(r) => r.html}
      openLabel="Mở conversation.html"
    />
  );
}

export function MembersExportPanel({ account, targets }: { account: Account; targets: Recipient[] }) {
  const [withIds, setWithIds] = useState(true);
  const groups = targets.filter((t) => t.kind === "group");
  const skipped = targets.length - groups.length;
  const subscribe = useCallback((h: Handler<MembersProgress>) => Api.onMembersProgress(account.id, h), [account.id]);
  const runner = useExportRunner<Recipient, MembersSummary, MembersProgress>({
    resultsKey: resultsKey(MEMBERS_PANEL, account.id),
    subscribe,
    startingProgress: { phase: "names", done: 0, total: 0 },
    exportOne: (t, folder) =>
      Api.exportGroupMembers(account.id, t.id, t.name, folder, withIds) as unknown as Promise<MembersSummary>,
    cancelBackend: () => Api.cancelMembersExport(account.id),
    summary: membersSummary,
  });
  return (
    <ExportRunner
      runner={runner}
      targets={groups}
      title="Xuất thành viên nhóm"
      unit="nhóm"
      description={
        <>
          Chọn nhóm ở danh sách bên trái. Tool mở nhóm trong cửa sổ Zalo, đọc danh sách thành viên rồi lưu file{" "}
          <b>members_&lt;tên nhóm&gt;_&lt;thời gian&gt;.csv</b> (mở bằng Excel): tên, User ID, vai trò, có phải bạn
          bè không, nhóm. Cộng đồng chỉ cho trưởng/phó xem đủ danh sách, nên với cộng đồng mà bạn không quản trị sẽ chỉ
          có vài người. Không thao tác trong cửa sổ Zalo khi đang xuất.
        </>
      }
      options={
        <label className="check">
          <input type="checkbox" checked={withIds} onChange={(e) => setWithIds(e.target.checked)} />
          Lấy cả User ID của từng người (mở hồ sơ từng thành viên, chừng 3 người mỗi giây)
        </label>
      }
      note={
        skipped > 0 ? (
          <div className="notice">
            Đang bỏ qua {skipped} bạn bè đã chọn (chỉ nhóm mới có danh sách thành viên).
          </div>
        ) : null
      }
      startLabel={(n) => (n > 1 ? `Xuất thành viên ${n} nhóm` : "Xuất thành viên")}
      phaseText={membersPhaseText}
      progressTotal={(p) => [p.done, p.total]}
      renderResult={(r) => <MembersResult r={r} />}
      openPath={(r) => r.csv}
      openLabel="Mở file CSV"
    />
  );
}
