// The contacts tab: the account's friends and groups plus the recipients
// imported from files, with search, filters, selection, labels, exclusion,
// the hand-over to the send screen and the two export panels.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Api, type Account } from "../../lib/api";
import { useDialogs } from "../../lib/dialogs";
import { errorText, formatDateTime } from "../../lib/format";
import { useRunWithToast, useToast } from "../../lib/toast";
import {
  ContactRow,
  EXCLUDED_TAG,
  filterContacts,
  importedRecipients,
  kindSegments,
  recipientSummary,
  sendHandOver,
  type Recipient,
} from "../../lib/recipients";
import { ConversationExportPanel, MembersExportPanel } from "../export/panels";
import { membersToAdd, phonesToAdd, type MemberTarget, type PhoneTarget } from "./imports";
import { LoadFailed, useLoadFailure } from "../../lib/LoadFailed";

const compareVi = new Intl.Collator("vi").compare;

// Accounts whose conversation list was already refreshed in this page's life.
const threadsRefreshed = new Set<string>();
export function resetThreadsRefreshed(): void {
  threadsRefreshed.clear();
}

export interface ContactsViewProps {
  account: Account;
  syncNonce: number;
  syncing: boolean;
  onSync: () => void;
  onSend: () => void;
}

type Mode = "add" | "picked";
type Sub = "none" | "export" | "members";

export function ContactsView({ account, syncNonce, syncing, onSync, onSend }: ContactsViewProps) {
  const toast = useToast();
  const run = useRunWithToast();
  const dialogs = useDialogs();
  const accountId = account.id;
  const loggedIn = account.status === "logged_in";

  const [contacts, setContacts] = useState<Recipient[]>([]);
  const [imported, setImportedState] = useState<Recipient[]>(() => importedRecipients.load(accountId));
  const [syncedAt, setSyncedAt] = useState<number | null>(null);
  const [search, setSearch] = useState("");
  const [kind, setKind] = useState("all");
  const [tag, setTag] = useState("");
  const [sort, setSort] = useState("recent");
  const [refreshing, setRefreshing] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [mode, setMode] = useState<Mode>("add");
  const [sub, setSub] = useState<Sub>("none");

  const setImported = (list: Recipient[]) => {
    importedRecipients.save(accountId, list);
    setImportedState(list);
  };

  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    setImportedState(importedRecipients.load(accountId));
    // Each answer is used on its own; one failure is shown once.
    const [list, ov] = await Promise.allSettled([Api.listContacts(accountId), Api.accountOverview(accountId)]);
    if (list.status === "fulfilled") {
      setContacts(Array.isArray(list.value) ? (list.value as Recipient[]) : []);
      loadDone();
    } else loadFailed(list.reason);
    if (ov.status === "fulfilled") setSyncedAt((ov.value as { syncedAt?: number | null } | null)?.syncedAt ?? null);
    const failed = list.status === "rejected" ? list : ov.status === "rejected" ? ov : null;
    if (failed) toast(errorText(failed.reason));
  }, [accountId, toast, loadFailed, loadDone]);

  useEffect(() => {
    void load();
  }, [load, syncNonce]);

  const refreshThreads = useCallback(
    async (auto: boolean) => {
      setRefreshing(true);
      try {
        const list = await Api.refreshThreads(accountId);
        if (Array.isArray(list)) setContacts(list as Recipient[]);
      } catch (e) {
        if (!auto) toast(errorText(e));
      } finally {
        setRefreshing(false);
      }
    },
    [accountId, toast],
  );

  // Once per account and page load, as soon as the account is logged in.
  useEffect(() => {
    if (!loggedIn || threadsRefreshed.has(accountId)) return;
    threadsRefreshed.add(accountId);
    void refreshThreads(true);
  }, [loggedIn, accountId, refreshThreads]);

  const all = useMemo(() => [...contacts, ...imported], [contacts, imported]);
  const shown = useMemo(() => filterContacts(all, { filter: search, kind, tag, sort: sort === "name" ? "name" : "recent" }), [all, search, kind, tag, sort]);
  const loadedIds = useMemo(() => new Set(contacts.map((c) => c.id)), [contacts]);
  const importedIds = useMemo(() => new Set(imported.map((c) => c.id)), [imported]);
  const pickedLoaded = contacts.filter((c) => selected.has(c.id));
  const pickedImported = imported.filter((c) => selected.has(c.id));
  const pickedAll = all.filter((c) => selected.has(c.id));
  const labels = useMemo(
    () => [...new Set(contacts.flatMap((c) => (Array.isArray(c.tags) ? c.tags : [])))].sort(compareVi),
    [contacts],
  );
  const excludedCount = contacts.filter((c) => c.excluded).length;
  const friends = contacts.filter((c) => c.kind === "friend").length;
  const groups = contacts.length - friends;
  const shownSelected = shown.filter((c) => selected.has(c.id)).length;
  const tagLabel = tag !== "" && tag !== EXCLUDED_TAG ? tag : "";

  const toggle = (id: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  const selectShown = () =>
    setSelected((s) => {
      const n = new Set(s);
      for (const c of shown) n.add(c.id);
      return n;
    });
  const unselectShown = () =>
    setSelected((s) => {
      const n = new Set(s);
      for (const c of shown) n.delete(c.id);
      return n;
    });
  const addToSelection = (ids: string[]) =>
    setSelected((s) => {
      const n = new Set(s);
      for (const id of ids) n.add(id);
      return n;
    });

  // ---- imports ----
  const importMembers = () =>
    run(async () => {
      const path = await Api.pickMemberFile();
      if (!path) return;
      const rows = (await Api.importMemberTargets(path)) as MemberTarget[];
      if (!Array.isArray(rows) || rows.length === 0) {
        toast("File không có dòng nào có User ID");
        return;
      }
      const { added, skipped } = membersToAdd(accountId, rows, [...loadedIds, ...importedIds]);
      setImported([...imported, ...added]);
      setKind("member");
      addToSelection(added.map((r) => r.id));
      setMode("picked");
      setSub("none");
      toast(
        `Đã thêm ${added.length} thành viên từ file` +
          (skipped > 0 ? `, bỏ qua ${skipped} người đã có trong danh sách` : ""),
      );
    });

  const importPhones = () =>
    run(async () => {
      const path = await Api.pickPhoneFile();
      if (!path) return;
      const got = (await Api.importPhoneTargets(path)) as { targets?: PhoneTarget[]; invalid?: number };
      const rows = Array.isArray(got?.targets) ? got.targets : [];
      const invalid = Number(got?.invalid ?? 0);
      const { added, skipped } = phonesToAdd(accountId, rows, [...loadedIds, ...importedIds]);
      setImported([...imported, ...added]);
      setKind("phone");
      addToSelection(added.map((r) => r.id));
      setMode("picked");
      setSub("none");
      toast(
        `Đã thêm ${added.length} số điện thoại từ file` +
          (skipped > 0 ? `, ${skipped} số đã có` : "") +
          (invalid > 0 ? `, bỏ ${invalid} dòng không phải số hợp lệ` : "") +
          ". Zalo giới hạn tìm theo số, xem mục Giờ gửi an toàn.",
      );
    });

  // ---- labels and exclusion (loaded contacts only) ----
  const applyTag = async (label: string, add: boolean) => {
    const ids = pickedLoaded.map((c) => c.id);
    try {
      const n = await Api.setContactsTag(accountId, ids, label, add);
      await load();
      toast(add ? `Đã gán nhãn "${label}" cho ${n} liên hệ` : `Đã bỏ nhãn "${label}" khỏi ${n} liên hệ`);
    } catch (e) {
      toast(errorText(e));
    }
  };
  const askTag = async () => {
    const answer = await dialogs.prompt("Tên nhãn gán cho các liên hệ đã chọn", tagLabel, { okLabel: "Gán nhãn" });
    if (answer === null || answer.trim() === "") return;
    await applyTag(answer.trim(), true);
  };
  const setExcluded = async (excluded: boolean) => {
    const ids = pickedLoaded.map((c) => c.id);
    try {
      const n = await Api.setContactsExcluded(accountId, ids, excluded);
      await load();
      toast(
        excluded
          ? `Đã loại trừ ${n} liên hệ: không bao giờ gửi tin hay trả lời tự động`
          : `Đã bỏ loại trừ ${n} liên hệ`,
      );
    } catch (e) {
      toast(errorText(e));
    }
  };

  // ---- imported recipients ----
  const removeImported = async (list: Recipient[], qualifier: string) => {
    if (list.length === 0) return;
    const ok = await dialogs.confirm(`Xoá ${list.length} người từ file${qualifier ? ` ${qualifier}` : ""} khỏi danh sách?`, {
      okLabel: "Xoá",
      danger: true,
    });
    if (!ok) return;
    const gone = new Set(list.map((r) => r.id));
    const rest = imported.filter((r) => !gone.has(r.id));
    setImported(rest);
    setSelected((s) => new Set([...s].filter((id) => !gone.has(id))));
    if (rest.length === 0) setKind("all");
    toast(`Đã xoá ${list.length} người từ file`);
  };

  const send = () => {
    if (pickedAll.length === 0) {
      toast("Tích ít nhất một người nhận");
      return;
    }
    sendHandOver.give(
      accountId,
      pickedAll.map((c) => c.id),
    );
    onSend();
  };

  const summary = recipientSummary(pickedAll);
  const syncText = syncedAt ? formatDateTime(syncedAt) : null;

  // ---- layout ----
  const listColumn = (
    <div className="list-column">
      <div className="toolbar">
        <input
          className="search"
          placeholder="🔍 Tìm theo tên…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select title="Thứ tự danh sách" value={sort} onChange={(e) => setSort(e.target.value)}>
          <option value="recent">Tin gần đây</option>
          <option value="name">Tên A–Z</option>
        </select>
      </div>
      <div className="toolbar">
        <div className="segmented">
          {kindSegments(imported).map(([id, label]) => (
            <button key={id} type="button" className={kind === id ? "active" : undefined} onClick={() => setKind(id)}>
              {label}
            </button>
          ))}
        </div>
        {(labels.length > 0 || excludedCount > 0) && (
          <select title="Lọc theo nhãn" value={tag} onChange={(e) => setTag(e.target.value)}>
            <option value="">Mọi nhãn</option>
            {labels.map((l) => (
              <option key={l} value={l}>
                🏷 {l}
              </option>
            ))}
            {excludedCount > 0 && <option value={EXCLUDED_TAG}>⛔ Loại trừ ({excludedCount})</option>}
          </select>
        )}
        <button
          type="button"
          title="Chọn thêm mọi dòng đang hiện theo bộ lọc; lựa chọn ở bộ lọc khác giữ nguyên"
          disabled={shown.length === 0 || shownSelected === shown.length}
          onClick={selectShown}
        >
          Chọn {shown.length} đang hiện
        </button>
        <button
          type="button"
          title="Bỏ chọn các dòng đang hiện theo bộ lọc"
          disabled={shownSelected === 0}
          onClick={unselectShown}
        >
          {shownSelected > 0 ? `Bỏ chọn ${shownSelected}` : "Bỏ chọn"}
        </button>
      </div>
      <div className="muted small summary-line" data-testid="contacts-summary">
        {`${friends} bạn bè · ${groups} nhóm`}
        {imported.length > 0 && ` · ${imported.length} từ file`}
        {excludedCount > 0 && ` · ${excludedCount} loại trừ`}
        {` · đã chọn ${summary}`}
        {syncText ? ` · đồng bộ lúc ${syncText}` : " · chưa đồng bộ lần nào"}
      </div>
      <div className="contact-list" role="listbox" aria-multiselectable="true">
        {failure !== null ? (
          <LoadFailed error={failure} onRetry={() => void load()} />
        ) : contacts.length === 0 && imported.length === 0 ? (
          <div className="muted empty">
            Chưa có dữ liệu. Đăng nhập Zalo cho tài khoản này rồi bấm "Đồng bộ từ Zalo" ở bên phải.
          </div>
        ) : shown.length === 0 ? (
          <div className="muted empty">Không có bạn bè hoặc nhóm nào khớp bộ lọc.</div>
        ) : (
          shown.map((c) => <ContactRow key={c.id} c={c} selected={selected.has(c.id)} onToggle={() => toggle(c.id)} />)
        )}
      </div>
    </div>
  );

  const addPanel = (
    <>
      <h3>Từ Zalo</h3>
      <div className="button-row">
        <button type="button" className="primary" disabled={syncing || !loggedIn} onClick={onSync}>
          {syncing ? "Đang đồng bộ…" : "⟳ Đồng bộ từ Zalo"}
        </button>
        <button
          type="button"
          title="Đọc lại thứ tự, số tin chưa đọc và ghim từ Zalo"
          disabled={refreshing || !loggedIn}
          onClick={() => void refreshThreads(false)}
        >
          {refreshing ? (
            <>
              <span className="spin-icon">⟳</span> Đang đọc…
            </>
          ) : (
            "⟳ Tin mới"
          )}
        </button>
      </div>
      <div className="muted small">
        {`Đồng bộ đọc bạn bè và nhóm từ Zalo của tài khoản (${friends} bạn bè, ${groups} nhóm` +
          (syncText ? `, đồng bộ lúc ${syncText}` : ", chưa đồng bộ") +
          '). "Tin mới" chỉ cập nhật thứ tự, tin chưa đọc và ghim, mất vài giây và chiếm cửa sổ Zalo trong lúc đó.'}
      </div>
      <h3>Từ file</h3>
      <div className="button-column">
        <button
          type="button"
          title="File members_*.csv do tab này xuất ra (Xuất thành viên nhóm)"
          onClick={() => void importMembers()}
        >
          📄 Thêm thành viên nhóm từ file members_*.csv…
        </button>
        <button
          type="button"
          title="CSV có cột số điện thoại (và tên). Zalo tìm từng số rồi mở chat, gửi được cả cho người lạ; Zalo giới hạn số lần tìm mỗi ngày"
          onClick={() => void importPhones()}
        >
          📱 Thêm người nhận theo số điện thoại từ CSV…
        </button>
      </div>
      <div className="muted small">
        {
          'Người từ file nằm cùng danh sách bên trái (mục "Thành viên nhóm", "Số điện thoại"), chỉ lưu trên máy này. Nhập xong họ được tích sẵn để gửi.'
        }
      </div>
    </>
  );

  const pickedPanel = (
    <>
      <h3>Đã chọn {summary}</h3>
      <button type="button" className="primary" disabled={pickedAll.length === 0} onClick={send}>
        ✉ Gửi tin cho {summary}
      </button>
      <div className="muted small">Sang tab Gửi tin với những người này đã được tích; soạn nội dung và chọn giờ ở đó.</div>
      <div className="button-row">
        <button
          type="button"
          title="Lưu hội thoại thành conversation.html (kèm ảnh)"
          disabled={pickedLoaded.length === 0}
          onClick={() => setSub("export")}
        >
          📤 Xuất hội thoại…
        </button>
        <button
          type="button"
          title="Đọc danh sách thành viên của các nhóm đã chọn ra members_*.csv"
          disabled={!pickedLoaded.some((c) => c.kind === "group")}
          onClick={() => setSub("members")}
        >
          👥 Xuất thành viên nhóm…
        </button>
      </div>
      <h3>Nhãn và loại trừ</h3>
      <div className="button-row">
        <button type="button" disabled={pickedLoaded.length === 0} onClick={() => void askTag()}>
          🏷 Gán nhãn…
        </button>
        {tagLabel && (
          <button type="button" disabled={pickedLoaded.length === 0} onClick={() => void applyTag(tagLabel, false)}>
            Bỏ nhãn "{tagLabel}"
          </button>
        )}
        <button
          type="button"
          title="Không bao giờ gửi tin hay trả lời tự động cho những liên hệ này, kể cả khi được tick"
          disabled={pickedLoaded.length === 0}
          onClick={() => void setExcluded(true)}
        >
          ⛔ Loại trừ
        </button>
        {pickedLoaded.some((c) => c.excluded) && (
          <button type="button" onClick={() => void setExcluded(false)}>
            Bỏ loại trừ
          </button>
        )}
      </div>
      <div className="muted small">
        Nhãn dùng để lọc danh sách khi gửi. Liên hệ loại trừ vẫn hiện nhưng không bao giờ được gửi tin hay trả lời tự
        động.
      </div>
      {imported.length > 0 && (
        <>
          <h3>Người từ file</h3>
          <div className="button-row">
            <button
              type="button"
              className="danger"
              disabled={pickedImported.length === 0}
              onClick={() => void removeImported(pickedImported, "đã chọn")}
            >
              {pickedImported.length > 0
                ? `Xoá ${pickedImported.length} người từ file đã chọn`
                : "Xoá người từ file đã chọn"}
            </button>
            <button type="button" className="danger" onClick={() => void removeImported(imported, "")}>
              Xoá tất cả {imported.length} người từ file
            </button>
          </div>
        </>
      )}
      <button type="button" disabled={selected.size === 0} onClick={() => setSelected(new Set())}>
        Bỏ chọn tất cả
      </button>
    </>
  );

  const subPanel = (
    <>
      <button type="button" className="link" onClick={() => setSub("none")}>
        ← Quay lại
      </button>
      {sub === "export" ? (
        <ConversationExportPanel account={account} targets={pickedLoaded} />
      ) : (
        <MembersExportPanel account={account} targets={pickedLoaded} />
      )}
    </>
  );

  return (
    <div className="split contacts-screen">
      {listColumn}
      <div className="panel-column card">
        <div className="segmented">
          <button
            type="button"
            className={mode === "add" ? "active" : undefined}
            onClick={() => {
              setMode("add");
              setSub("none");
            }}
          >
            Thêm người nhận
          </button>
          <button type="button" className={mode === "picked" ? "active" : undefined} onClick={() => setMode("picked")}>
            Đã chọn ({selected.size})
          </button>
        </div>
        {mode === "add" ? addPanel : sub === "none" ? pickedPanel : subPanel}
      </div>
    </div>
  );
}
