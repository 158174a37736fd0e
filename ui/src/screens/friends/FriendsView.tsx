// The friends tab: the account's friend-request queue with its actions and
// bulk recalls on the left, imports and the friend-request settings on the
// right. Sending, checks and recalls run in the core; this screen only asks.
import { useCallback, useEffect, useRef, useState } from "react";
import { Api, type Account } from "../../lib/api";
import { errorText } from "../../lib/format";
import { useDialogs } from "../../lib/dialogs";
import { useEvent } from "../../lib/hooks";
import { LoadFailed, useLoadFailure } from "../../lib/LoadFailed";
import { useToast } from "../../lib/toast";
import { NumberField } from "../../lib/NumberField";
import { Toggle } from "../../lib/widgets";
import {
  acceptedText,
  ARM_MS,
  type BulkProgress,
  bulkNotice,
  countByStatus,
  deleteRowsQuestion,
  type FriendRow,
  type FriendSettings,
  friendStatusLabels,
  type GroupContact,
  type ImportSummary,
  listCountText,
  memberImportText,
  needsGroup,
  nextBulk,
  NUMBER_FIELDS,
  type NumberFieldName,
  phoneImportText,
  pickableGroups,
  PREVIEW_DELAY_MS,
  type RecallAllSummary,
  recallAllText,
  sameSettings,
  shownRows,
  statusLabel,
  summaryText,
  timeText,
} from "./logic";

type BulkKind = "tool" | "zalo";

const GREETING_TOKENS = ["{name}", "{me}", "{group}", "{a|b}"];
const PHONE_TOKENS = ["{name}", "{me}", "{a|b}"];

function Tokens({ list }: { list: string[] }) {
  return (
    <>
      {list.map((t, i) => (
        <span key={t}>
          {i > 0 && ", "}
          <code>{t}</code>
        </span>
      ))}
    </>
  );
}

export function FriendsView({ account }: { account: Account }) {
  const toast = useToast();
  const { confirm } = useDialogs();
  const accountId = account.id;

  const [rows, setRows] = useState<FriendRow[]>([]);
  const [saved, setSaved] = useState<FriendSettings | null>(null);
  const [edited, setEdited] = useState<FriendSettings | null>(null);
  const [preview, setPreview] = useState("");
  const [groups, setGroups] = useState<GroupContact[]>([]);
  const [groupId, setGroupId] = useState("");
  const [askGroup, setAskGroup] = useState(false);
  const [filter, setFilter] = useState("all");
  const [busy, setBusy] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [armed, setArmed] = useState<BulkKind | null>(null);
  const [bulk, setBulk] = useState<BulkProgress | null>(null);

  // Loads overlap (events, actions); an answer older than one applied is dropped.
  const sent = useRef(0);
  const applied = useRef(0);
  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    const seq = ++sent.current;
    let answers: [unknown, unknown, unknown];
    try {
      answers = await Promise.all([
        Api.friendList(accountId),
        Api.friendSettings(accountId),
        Api.listContacts(accountId, "group"),
      ]);
    } catch (e) {
      toast(errorText(e));
      if (seq > applied.current) loadFailed(e);
      return;
    }
    if (seq <= applied.current) return;
    applied.current = seq;
    loadDone();
    const settings = answers[1] as FriendSettings;
    setRows(Array.isArray(answers[0]) ? (answers[0] as FriendRow[]) : []);
    setSaved(settings);
    // Edits survive reloads; only a save replaces them.
    setEdited((cur) => cur ?? settings);
    setGroups(pickableGroups(Array.isArray(answers[2]) ? (answers[2] as GroupContact[]) : []));
  }, [accountId, toast, loadFailed, loadDone]);

  useEffect(() => {
    void load();
  }, [load]);
  useEvent(Api.onFriendsChanged, () => void load());
  useEvent(Api.onFriendsBulk, (p) => setBulk((cur) => nextBulk(cur, p, accountId)));

  // The greeting's preview, once the form has been still for a moment; an
  // answer to an older text never replaces a newer one, a failure keeps the last.
  const previewSeq = useRef(0);
  const greeting = edited?.message;
  useEffect(() => {
    if (greeting === undefined) return;
    const id = window.setTimeout(() => {
      const seq = ++previewSeq.current;
      Api.friendPreviewMessage(accountId, greeting).then(
        (text) => {
          if (seq === previewSeq.current) setPreview(typeof text === "string" ? text : String(text ?? ""));
        },
        () => {},
      );
    }, PREVIEW_DELAY_MS);
    return () => window.clearTimeout(id);
  }, [accountId, edited, greeting]);

  // A bulk recall needs a second click within a few seconds.
  const armTimer = useRef<number | null>(null);
  const clearArmTimer = () => {
    if (armTimer.current !== null) window.clearTimeout(armTimer.current);
    armTimer.current = null;
  };
  useEffect(() => clearArmTimer, []);

  const counts = countByStatus(rows);
  const shown = shownRows(rows, filter);
  const dirty = edited !== null && !sameSettings(edited, saved);
  const rowBusy = busy !== null;

  const action = async (key: string, call: () => Promise<unknown>, success: (answer: unknown) => string) => {
    setBusy(key);
    try {
      toast(success(await call()));
    } catch (e) {
      toast(errorText(e));
    }
    setBusy(null);
    await load();
  };

  const checkAccepted = async () => {
    setChecking(true);
    try {
      toast(acceptedText(Number(await Api.friendCheckAccepted(accountId))));
    } catch (e) {
      toast(errorText(e));
    }
    setChecking(false);
    await load();
  };

  const bulkRecall = async (kind: BulkKind) => {
    if (armed !== kind) {
      clearArmTimer();
      setArmed(kind);
      armTimer.current = window.setTimeout(() => {
        armTimer.current = null;
        setArmed(null);
      }, ARM_MS);
      return;
    }
    clearArmTimer();
    setArmed(null);
    try {
      if (kind === "tool") {
        const n = Number(await Api.friendRecallToolSent(accountId));
        toast(`Bắt đầu thu hồi ${n} lời mời do tool gửi, theo dõi ở bảng bên dưới`);
      } else {
        toast(recallAllText((await Api.friendRecallAllZalo(accountId)) as RecallAllSummary));
      }
    } catch (e) {
      toast(errorText(e));
    }
    await load();
  };

  const importMembers = async () => {
    let path: string | null;
    try {
      path = await Api.pickMemberFile();
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (!path) return;
    const group = groupId === "" ? undefined : groups.find((g) => g.id === groupId);
    try {
      const s = (await Api.friendImport(accountId, path, group?.id ?? null, group?.name ?? null)) as ImportSummary;
      setAskGroup(false);
      toast(memberImportText(s));
      await load();
    } catch (e) {
      const text = errorText(e);
      if (needsGroup(text)) setAskGroup(true);
      toast(text);
    }
  };

  const importPhones = async () => {
    try {
      const path = await Api.pickPhoneFile();
      if (!path) return;
      toast(phoneImportText((await Api.friendImportPhones(accountId, path)) as ImportSummary));
    } catch (e) {
      toast(errorText(e));
      return;
    }
    await load();
  };

  const save = async () => {
    if (!edited) return;
    try {
      const answer = (await Api.friendSaveSettings(accountId, edited)) as FriendSettings;
      setSaved(answer);
      setEdited(answer);
      toast(
        answer.enabled
          ? "Đã lưu. Tool sẽ tự gửi lời mời theo nhịp đã đặt khi cửa sổ Zalo đang mở."
          : "Đã lưu, tự động gửi đang tắt.",
      );
    } catch (e) {
      toast(errorText(e));
    }
  };

  const edit = (patch: Partial<FriendSettings>) => setEdited((cur) => (cur ? { ...cur, ...patch } : cur));
  const numberField = (field: NumberFieldName, label: string) => (
    <label className="field">
      <span>{label}</span>
      <NumberField
        name={field}
        {...NUMBER_FIELDS[field]}
        value={edited ? edited[field] : NUMBER_FIELDS[field].min}
        onChange={(n) => edit({ [field]: n })}
      />
    </label>
  );

  const failedIds = rows.filter((r) => r.status === "failed").map((r) => r.id);
  const bulkRunning = bulk !== null;

  return (
    <div className="split friends-view">
      <section className="list-column">
        <div className="segmented friend-filters">
          <button type="button" className={filter === "all" ? "active" : undefined} onClick={() => setFilter("all")}>
            Tất cả {rows.length}
          </button>
          {friendStatusLabels.map(([s, label]) => (
            <button key={s} type="button" className={filter === s ? "active" : undefined} onClick={() => setFilter(s)}>
              {label} {counts[s] ?? 0}
            </button>
          ))}
        </div>
        <div className="toolbar">
          <button
            type="button"
            title="Đọc lại danh sách bạn bè của Zalo và đánh dấu ai đã chấp nhận"
            disabled={checking}
            onClick={() => void checkAccepted()}
          >
            {checking ? "Đang kiểm tra…" : "Kiểm tra ai đã chấp nhận"}
          </button>
          {counts.sent > 0 && (
            <button
              type="button"
              className={armed === "tool" ? "danger armed" : undefined}
              title="Thu hồi lần lượt mọi lời mời do tool gửi đang ở trạng thái Đã gửi (mở hồ sơ từng người)"
              disabled={bulkRunning}
              onClick={() => void bulkRecall("tool")}
            >
              {armed === "tool"
                ? `Bấm lần nữa: thu hồi ${counts.sent} lời mời của tool`
                : `Thu hồi ${counts.sent} lời mời do tool gửi`}
            </button>
          )}
          <button
            type="button"
            className={armed === "zalo" ? "danger armed" : undefined}
            title="Vào Danh bạ → Lời mời kết bạn của Zalo và thu hồi mọi lời mời đang chờ, kể cả lời mời bạn gửi tay"
            disabled={bulkRunning}
            onClick={() => void bulkRecall("zalo")}
          >
            {armed === "zalo" ? "Bấm lần nữa: thu hồi TẤT CẢ trên Zalo" : "Thu hồi mọi lời mời trên Zalo"}
          </button>
          {failedIds.length > 0 && (
            <button
              type="button"
              onClick={() =>
                void action("requeue", () => Api.friendRequeue(failedIds), () => "Đã đưa các dòng lỗi về Chờ gửi")
              }
            >
              Gửi lại {failedIds.length} dòng lỗi
            </button>
          )}
          {shown.length > 0 && (
            <button
              type="button"
              className="danger"
              title="Chỉ xoá khỏi danh sách của tool, không thu hồi lời mời trên Zalo"
              onClick={async () => {
                const ids = shown.map((r) => r.id);
                const ok = await confirm(deleteRowsQuestion(ids.length), { okLabel: "Xoá", danger: true });
                if (!ok) return;
                void action(
                  "delete",
                  () => Api.friendDelete(ids),
                  (n) => `Đã xoá ${typeof n === "number" ? n : ids.length} dòng khỏi danh sách`,
                );
              }}
            >
              {filter === "all" ? "Xoá tất cả" : `Xoá ${shown.length} dòng`}
            </button>
          )}
        </div>
        {bulk && (
          <div className="notice bulk-notice">
            {bulkNotice(bulk)}{" "}
            <button type="button" className="small" onClick={() => void Api.friendBulkCancel(accountId).catch(() => {})}>
              Dừng
            </button>
          </div>
        )}
        <div className="muted small" data-testid="friends-summary">
          {summaryText(rows, edited, saved)}
        </div>
        {failure !== null ? (
          <LoadFailed error={failure} onRetry={() => void load()} />
        ) : shown.length === 0 ? (
          <div className="muted empty">
            {rows.length === 0
              ? "Chưa có ai. Nhập file thành viên ở cột bên phải để bắt đầu."
              : "Không có ai trong mục này."}
          </div>
        ) : (
          <div className="table-wrap">
            <table className="jobs-table friends-table">
              <thead>
                <tr>
                  <th>Tên</th>
                  <th>Nhóm</th>
                  <th className="col-friend-status">Trạng thái</th>
                  <th className="col-friend-time">Thời gian</th>
                  <th className="col-friend-actions" />
                </tr>
              </thead>
              <tbody>
                {shown.map((r) => (
                  <tr key={r.id} className="friend-row" data-id={r.id}>
                    <td title={r.uid}>{r.name ? r.name : <span className="muted">(không rõ tên)</span>}</td>
                    {r.phone ? (
                      <td title={`Theo số điện thoại ${r.phone}`}>📱 {r.phone}</td>
                    ) : (
                      <td title={r.groupName}>{r.groupName}</td>
                    )}
                    <td
                      className={r.status === "failed" ? "err" : r.status === "accepted" ? "ok" : undefined}
                      title={r.error ?? r.message ?? ""}
                    >
                      {statusLabel(r.status)}
                      {r.error && <div className="muted small">{r.error}</div>}
                    </td>
                    <td className="muted nowrap">{timeText(r)}</td>
                    <td className="nowrap">
                      {(r.status === "queued" || r.status === "failed") && (
                        <button
                          type="button"
                          disabled={rowBusy}
                          onClick={() =>
                            void action(r.id, () => Api.friendSendNow(r.id), () => `Đã gửi lời mời tới ${r.name}`)
                          }
                        >
                          {busy === r.id ? "Đang gửi…" : "Gửi ngay"}
                        </button>
                      )}
                      {r.status === "sent" && (
                        <button
                          type="button"
                          disabled={rowBusy}
                          onClick={() =>
                            void action(r.id, () => Api.friendRecallNow(r.id), () => `Đã thu hồi lời mời tới ${r.name}`)
                          }
                        >
                          {busy === r.id ? "Đang thu hồi…" : "Thu hồi"}
                        </button>
                      )}
                      {(r.status === "recalled" || r.status === "skipped") && (
                        <button
                          type="button"
                          disabled={rowBusy}
                          onClick={() => void action(r.id, () => Api.friendRequeue([r.id]), () => "Đã đưa về Chờ gửi")}
                        >
                          Gửi lại
                        </button>
                      )}
                      <button
                        type="button"
                        className="danger"
                        disabled={rowBusy}
                        onClick={() => void action(r.id, () => Api.friendDelete([r.id]), () => "Đã xoá")}
                      >
                        Xoá
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>

      <aside className="panel-column friends-panel">
        <h3>Kết bạn tự động</h3>
        <div className="muted small">
          Nhập danh sách từ file thành viên nhóm hoặc CSV số điện thoại, tool gửi lời mời lần lượt theo nhịp đã đặt.
        </div>
        <div className="button-row">
          <button type="button" className="primary" onClick={() => void importMembers()}>
            Nhập file thành viên…
          </button>
          <button
            type="button"
            title="CSV có cột số điện thoại (và tên): tìm từng số qua ô tìm kiếm Zalo rồi gửi lời mời"
            onClick={() => void importPhones()}
          >
            📱 Nhập CSV số điện thoại…
          </button>
        </div>
        <div className="muted small" data-testid="friends-count">
          {listCountText(rows)}
        </div>
        <div className="small">
          <b>Nhập file thành viên:</b> file <b>members_*.csv</b> xuất ở tab Danh bạ → Xuất thành viên nhóm. Lời mời
          đi qua nhóm, người đã là bạn bị bỏ qua.
        </div>
        <div className="small">
          <b>Nhập CSV số điện thoại:</b> file có cột SĐT và tên. Zalo tìm từng số rồi gửi lời mời, kể cả người lạ,
          tốn hạn mức tìm theo số.
        </div>
        {(askGroup || groupId !== "") && (
          <label className="field">
            <span>File không ghi nhóm, chọn nhóm nguồn rồi nhập lại</span>
            <select value={groupId} onChange={(e) => setGroupId(e.target.value)}>
              <option value="">— chọn nhóm —</option>
              {groups.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
          </label>
        )}
        {edited && (
          <>
            <div className={edited.enabled ? "friend-block" : "friend-block faded"}>
              <Toggle
                checked={edited.enabled}
                onChange={(on) => edit({ enabled: on })}
                label={<b>Tự động gửi lời mời</b>}
              />
              <div className="muted small">
                Gửi lần lượt cho mục "Chờ gửi" khi cửa sổ Zalo đang mở. Giữ nhịp chậm để Zalo không khoá kết bạn.
              </div>
              <div className="pair">
                {numberField("perDay", "Tối đa mỗi ngày")}
                {numberField("gapSecs", "Giãn cách (giây)")}
              </div>
              <label className="field">
                <span>
                  Lời chào (tối đa 150 ký tự; <Tokens list={GREETING_TOKENS} />)
                </span>
                <textarea rows={3} value={edited.message} onChange={(e) => edit({ message: e.target.value })} />
              </label>
              <div className="muted small" data-testid="friends-preview">
                Xem trước: {preview}
              </div>
              <label className="field">
                <span>
                  Lời chào cho người nhập theo số điện thoại (<Tokens list={PHONE_TOKENS} />; không có nhóm)
                </span>
                <textarea
                  rows={2}
                  value={edited.phoneMessage}
                  onChange={(e) => edit({ phoneMessage: e.target.value })}
                />
              </label>
            </div>
            <div className={edited.autoRecall ? "friend-block" : "friend-block faded"}>
              <Toggle
                checked={edited.autoRecall}
                onChange={(on) => edit({ autoRecall: on })}
                label={<b>Tự động thu hồi</b>}
              />
              <div className="muted small">
                Thu hồi lời mời "Đã gửi" không được trả lời, để Zalo còn cho gửi tiếp. Chạy cả khi tắt tự động gửi.
              </div>
              {numberField("recallDays", "Thu hồi sau (ngày)")}
            </div>
            <div className="button-row">
              <button type="button" className="primary" disabled={!dirty} onClick={() => void save()}>
                Lưu cài đặt
              </button>
              {dirty && <span className="muted small">Có thay đổi chưa lưu</span>}
            </div>
          </>
        )}
      </aside>
    </div>
  );
}
