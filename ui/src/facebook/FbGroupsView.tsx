// The groups tab: the account's stored groups with filters and ticks, and the
// ways to fill the list (read joined groups, search, import a file), enrich,
// export, remove, leave, and hand ticked groups to the compose tab.
import { useCallback, useEffect, useRef, useState, type SyntheticEvent } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { errorText, formatDateTime } from "../lib/format";
import { useEvent } from "../lib/hooks";
import { useToast } from "../lib/toast";
import {
  type FbGroup,
  fbComposeHandOver,
  filterGroups,
  type GroupSource,
  groupSourceLabels,
  isOtherProfile,
} from "./groups";
import { GroupTags } from "./GroupTags";
import { type FoundGroup, preselect, rememberSearch, searchMemory } from "./search";
import { isFacebookUrl } from "./urls";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";

type Running = null | "sync" | "enrich" | "add" | "csv" | "remove";

// Closes the drop-down menu that holds the clicked item.
function closeMenu(e: SyntheticEvent) {
  const d = (e.currentTarget as HTMLElement).closest("details");
  if (d) d.open = false;
}

const lastSegment = (p: string) => {
  const s = p.replace(/\\/g, "/");
  return s.slice(s.lastIndexOf("/") + 1) || p;
};

export function FbGroupsView({ account, onOpenFacebook, onCompose }: { account: Account; onOpenFacebook: () => void; onCompose: () => void }) {
  const toast = useToast();
  const dialogs = useDialogs();
  const accountId = account.id;
  const profileId = account.fbProfileId ?? null;

  const [groups, setGroups] = useState<FbGroup[]>([]);
  const [filter, setFilter] = useState("");
  const [source, setSource] = useState<GroupSource>("all");
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());
  const [pane, setPane] = useState<"add" | "picked">("add");
  const [hideOther, setHideOther] = useState(true);
  const [running, setRunning] = useState<Running>(null);
  const [progress, setProgress] = useState<{ done: number; total: number; name: string } | null>(null);
  const mem = searchMemory(accountId);
  const [keyword, setKeyword] = useState(mem.keyword);
  const [limit, setLimit] = useState(100);
  const [results, setResults] = useState<FoundGroup[] | null>(mem.results);
  const [picks, setPicks] = useState<Set<string>>(() => new Set(mem.picked));
  const [searching, setSearching] = useState(mem.pending !== null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    try {
      const list = await Api.fbListGroups(accountId);
      loadDone();
      if (alive.current) setGroups(Array.isArray(list) ? (list as FbGroup[]) : []);
    } catch (e) {
      toast(errorText(e));
      loadFailed(e);
    }
  }, [accountId, toast, loadFailed, loadDone]);
  useEffect(() => {
    void load();
  }, [load]);
  useEvent(Api.onFbGroupsChanged, (p) => {
    if (p?.accountId === accountId) void load();
  });
  useEvent(Api.onFbEnrichProgress, (p) => {
    if (p?.accountId !== accountId) return;
    setProgress(p.done >= p.total ? null : { done: p.done, total: p.total, name: p.name });
  });

  // A search's answer, shown now when the tab is open, else kept for the next visit.
  const awaitSearch = useCallback(
    (pending: Promise<unknown>, kw: string) => {
      pending.then(
        () => {
          if (!alive.current) return;
          const m = searchMemory(accountId);
          if (m.pending !== null || m.keyword !== kw) return;
          setResults(m.results);
          setPicks(new Set(m.picked));
          setSearching(false);
          const n = m.results?.length ?? 0;
          toast(
            n > 0
              ? `Tìm được ${n} nhóm cho "${kw}". Tích rồi bấm "Thêm vào danh sách".`
              : `Facebook không trả về nhóm nào cho "${kw}".`,
          );
        },
        () => {
          if (!alive.current) return;
          const m = searchMemory(accountId);
          setSearching(false);
          if (m.error !== null) {
            toast(m.error);
            rememberSearch(accountId, { error: null });
          }
        },
      );
    },
    [accountId, toast],
  );

  useEffect(() => {
    const m = searchMemory(accountId);
    if (m.pending) awaitSearch(m.pending, m.keyword);
    else if (m.error !== null) {
      toast(m.error);
      rememberSearch(accountId, { error: null });
    }
  }, [accountId, awaitSearch, toast]);

  const search = () => {
    const kw = keyword.trim();
    if (kw === "") return toast("Nhập từ khoá tìm nhóm");
    if (searching) return;
    setSearching(true);
    setResults(null);
    setPicks(new Set());
    const pending = (async () => {
      try {
        const found = await Api.fbSearchGroups(accountId, kw, limit);
        const rows = Array.isArray(found) ? (found as FoundGroup[]) : [];
        let stored: FbGroup[] = [];
        try {
          const list = await Api.fbListGroups(accountId);
          stored = Array.isArray(list) ? (list as FbGroup[]) : [];
        } catch {
          stored = [];
        }
        rememberSearch(accountId, {
          keyword: kw,
          results: rows,
          picked: preselect(rows, new Set(stored.map((g) => g.fbId))),
          pending: null,
          error: null,
        });
      } catch (e) {
        rememberSearch(accountId, { keyword: kw, results: null, picked: [], pending: null, error: errorText(e) });
        throw e;
      }
    })();
    rememberSearch(accountId, { keyword: kw, results: null, picked: [], pending, error: null });
    awaitSearch(pending, kw);
  };

  const setKw = (v: string) => {
    setKeyword(v);
    rememberSearch(accountId, { keyword: v });
  };
  const setPicked = (next: Set<string>) => {
    setPicks(next);
    rememberSearch(accountId, { picked: [...next] });
  };
  const closeResults = () => {
    setResults(null);
    setPicks(new Set());
    rememberSearch(accountId, { results: null, picked: [] });
  };

  const act = async (what: Running, fn: () => Promise<void>) => {
    setRunning(what);
    try {
      await fn();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setRunning(null);
    }
  };

  const sync = () =>
    act("sync", async () => {
      const list = await Api.fbSyncGroups(accountId);
      const rows = Array.isArray(list) ? (list as FbGroup[]) : [];
      setGroups(rows);
      toast(`Đã đọc ${rows.filter((g) => g.source === "joined").length} nhóm đã tham gia từ Facebook.`);
    });

  const enrich = () =>
    act("enrich", async () => {
      try {
        const out = (await Api.fbEnrichGroups(accountId, [])) as number | { enriched?: number } | null;
        const n = (typeof out === "number" ? out : Number(out?.enriched)) || 0;
        toast(n === 0 ? "Không có nhóm nào cần đọc thêm." : `Đã đọc thông tin ${n} nhóm.`);
      } finally {
        setProgress(null);
      }
    });

  const addPicked = () =>
    act("add", async () => {
      const rows = (results ?? []).filter((r) => picks.has(r.fbId));
      if (rows.length === 0) return toast("Tích ít nhất một nhóm trong kết quả");
      const out = (await Api.fbAddGroups(accountId, rows)) as { found?: number; added?: number; ids?: string[] } | null;
      await load();
      setPicked(new Set());
      setTicked(new Set(out?.ids ?? []));
      setPane("picked");
      const found = out?.found ?? rows.length;
      const added = out?.added ?? 0;
      toast(`Đã thêm ${added} nhóm mới vào danh sách${found - added !== 0 ? ` (${found - added} nhóm đã có)` : ""}.`);
    });

  const importCsv = () =>
    act("csv", async () => {
      const path = await Api.pickCsv();
      if (!path) return;
      const out = (await Api.fbImportGroups(accountId, path)) as { found?: number; added?: number; ids?: string[] } | null;
      setSource("import");
      setTicked(new Set(out?.ids ?? []));
      setPane("picked");
      toast(`Đọc được ${out?.found ?? 0} nhóm trong file, ${out?.added ?? 0} nhóm mới; đã tích sẵn.`);
    });

  const exportCsv = () =>
    act("csv", async () => {
      const dir = await Api.pickDirectory();
      if (!dir) return;
      const out = (await Api.fbExportGroups(accountId, dir)) as string | { path?: string } | null;
      const file = typeof out === "string" ? out : String(out?.path ?? "");
      toast(`Đã xuất ${groups.length} nhóm ra ${lastSegment(file)}`);
      await Api.revealInDir(file).catch(() => undefined);
    });

  const remove = (list: FbGroup[], label: string) =>
    act("remove", async () => {
      if (list.length === 0) return toast("Chưa tích nhóm nào");
      const joined = list.filter((g) => g.source === "joined").length;
      let text = `Xoá ${list.length} nhóm ${label} khỏi danh sách?`;
      if (joined > 0) text += `\n${joined} nhóm trong đó là nhóm đã tham gia: lần "Đọc từ Facebook" sau sẽ xuất hiện lại.`;
      if (!(await dialogs.confirm(text, { okLabel: "Xoá", danger: true }))) return;
      const gone = new Set<string>();
      try {
        for (const g of list) {
          await Api.fbDeleteGroup(accountId, g.id);
          gone.add(g.id);
        }
      } finally {
        setTicked((cur) => new Set([...cur].filter((id) => !gone.has(id))));
      }
      toast(`Đã xoá ${list.length} nhóm khỏi danh sách`);
    });

  const tickedGroups = groups.filter((g) => ticked.has(g.id));
  const leavable = tickedGroups.filter((g) => g.joined && !isOtherProfile(g, profileId));

  const leave = () =>
    act("remove", async () => {
      if (leavable.length === 0) return toast("Trong các nhóm đã tích không có nhóm nào đang tham gia dưới hồ sơ này");
      const lines = [`Rời ${leavable.length} nhóm trên Facebook?`, ...leavable.slice(0, 5).map((g) => `• ${g.name}`)];
      if (leavable.length > 5) lines.push(`… và ${leavable.length - 5} nhóm nữa`);
      lines.push("", "Mỗi nhóm mất vài giây; rời xong muốn vào lại phải xin tham gia như người mới.");
      if (!(await dialogs.confirm(lines.join("\n"), { okLabel: "Rời nhóm", danger: true }))) return;
      let left = 0;
      for (const g of leavable) {
        try {
          const out = (await Api.fbLeaveGroup(accountId, g.id, false)) as { left?: boolean } | null;
          if (out?.left) left++;
        } catch (e) {
          toast(`${g.name}: ${errorText(e)}`);
        }
      }
      toast(`Đã rời ${left}/${leavable.length} nhóm`);
    });

  const compose = () => {
    if (ticked.size === 0) return toast("Tích ít nhất một nhóm");
    fbComposeHandOver.set(accountId, groups.filter((g) => ticked.has(g.id)).map((g) => g.id));
    onCompose();
  };

  const openUrl = async (url: string) => {
    try {
      await Api.zaloCall(accountId, "navigate", { url });
      onOpenFacebook();
    } catch (e) {
      toast(errorText(e));
    }
  };
  const openButton = (url: string) =>
    isFacebookUrl(url) ? (
      <button
        type="button"
        title="Mở trang nhóm trong tab Facebook"
        aria-label="Mở trang nhóm"
        onClick={(e) => {
          e.stopPropagation();
          void openUrl(url);
        }}
      >
        ↗
      </button>
    ) : null;

  const nowMs = Date.now();
  const base = hideOther && profileId ? groups.filter((g) => !isOtherProfile(g, profileId)) : groups;
  const shown = filterGroups(base, filter, source);
  const shownTicked = shown.filter((g) => ticked.has(g.id));
  const count = (s: string) => groups.filter((g) => g.source === s).length;
  const joinedCount = count("joined");
  const searchCount = count("search");
  const importCount = count("import");
  const otherCount = groups.filter((g) => isOtherProfile(g, profileId)).length;
  const syncedAt = groups.filter((g) => g.source === "joined").reduce((m, g) => Math.max(m, g.syncedAt || 0), 0);
  const lacking = groups.filter((g) => g.privacy === "unknown" || !g.members).length;
  const storedIds = new Set(groups.map((g) => g.fbId));

  const flip = (set: Set<string>, id: string) => {
    const next = new Set(set);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  };

  const sources: Array<[GroupSource, string, number]> = [
    ["all", "Tất cả", groups.length],
    ["joined", groupSourceLabels.joined, joinedCount],
  ];
  if (searchCount > 0) sources.push(["search", groupSourceLabels.search, searchCount]);
  if (importCount > 0) sources.push(["import", groupSourceLabels.import, importCount]);

  const showResults = searching || results !== null;
  const rq = filter.trim().toLowerCase();
  const shownResults = (results ?? []).filter((r) => rq === "" || r.name.toLowerCase().includes(rq));

  const list = showResults ? (
    <section className="list-column">
      <div className="toolbar">
        <button type="button" className="link" title="Đóng kết quả, quay về danh sách nhóm" onClick={closeResults}>
          ← Danh sách nhóm
        </button>
        <strong>
          Kết quả "{keyword.trim()}"{results ? ` (${results.length})` : ""}
        </strong>
        {results && results.length > 0 && (
          <>
            <button
              type="button"
              title="Tích các nhóm công khai đang hiện"
              onClick={() => setPicked(new Set([...picks, ...shownResults.filter((r) => r.privacy !== "private").map((r) => r.fbId)]))}
            >
              Chọn công khai
            </button>
            <button
              type="button"
              disabled={shownResults.every((r) => picks.has(r.fbId))}
              onClick={() => setPicked(new Set([...picks, ...shownResults.map((r) => r.fbId)]))}
            >
              Chọn hết
            </button>
            <button type="button" disabled={picks.size === 0} onClick={() => setPicked(new Set())}>
              Bỏ chọn
            </button>
            <button type="button" className="primary" disabled={running !== null || picks.size === 0} onClick={() => void addPicked()}>
              {running === "add" ? "Đang thêm…" : `Thêm${picks.size > 0 ? ` ${picks.size}` : ""} nhóm vào danh sách`}
            </button>
          </>
        )}
      </div>
      <input className="search" placeholder="🔍 Lọc kết quả theo tên…" value={filter} onChange={(e) => setFilter(e.target.value)} />
      <div className="muted small" data-testid="results-info">
        {searching
          ? "Đang tìm trên Facebook… bạn có thể sang tab khác, kết quả vẫn về đây."
          : `${results?.length ?? 0} kết quả · ${(results ?? []).filter((r) => r.privacy !== "private").length} công khai · ${(results ?? []).filter((r) => r.privacy === "private").length} riêng tư · ${(results ?? []).filter((r) => storedIds.has(r.fbId)).length} đã có trong danh sách · đã tích ${picks.size}`}
      </div>
      <div className="contact-list">
        {shownResults.map((r) => (
          <div key={r.fbId} className={picks.has(r.fbId) ? "contact-row selected-line" : "contact-row"} onClick={() => setPicked(flip(picks, r.fbId))}>
            <input type="checkbox" aria-label={`Chọn ${r.name}`} checked={picks.has(r.fbId)} onChange={() => setPicked(flip(picks, r.fbId))} onClick={(e) => e.stopPropagation()} />
            <span className="ellipsis fb-row-name" title={r.name}>
              {r.name}
            </span>
            <span className="group-tags">
              <span className="tag">{r.privacy === "private" ? "riêng tư" : "công khai"}</span>
              {r.members && <span className="tag">{r.members} tv</span>}
              {r.joined && <span className="tag">đã tham gia</span>}
              {storedIds.has(r.fbId) && <span className="tag">đã có</span>}
            </span>
            {openButton(r.url)}
          </div>
        ))}
        {results && results.length === 0 && (
          <div className="muted empty">Facebook không trả về nhóm nào. Thử từ khoá khác, ngắn hơn hoặc không dấu.</div>
        )}
        {results && results.length > 0 && shownResults.length === 0 && <div className="muted empty">Không có kết quả nào khớp bộ lọc.</div>}
      </div>
    </section>
  ) : (
    <section className="list-column">
      <div className="toolbar">
        <input className="search" placeholder="🔍 Lọc theo tên nhóm…" spellCheck={false} value={filter} onChange={(e) => setFilter(e.target.value)} />
        <div className="segmented">
          {sources.map(([s, label, n]) => (
            <button key={s} type="button" className={source === s ? "active" : undefined} onClick={() => setSource(s)}>
              {label} ({n})
            </button>
          ))}
        </div>
      </div>
      <div className="toolbar">
        <button
          type="button"
          title="Tích thêm mọi dòng đang hiện theo bộ lọc"
          disabled={shown.length === 0 || shownTicked.length === shown.length}
          onClick={() => setTicked(new Set([...ticked, ...shown.map((g) => g.id)]))}
        >
          Chọn {shown.length} đang hiện
        </button>
        <button
          type="button"
          disabled={shownTicked.length === 0}
          onClick={() => {
            const drop = new Set(shown.map((g) => g.id));
            setTicked(new Set([...ticked].filter((id) => !drop.has(id))));
          }}
        >
          Bỏ chọn{shownTicked.length > 0 ? ` ${shownTicked.length}` : ""}
        </button>
        <details className="menu">
          <summary title="Thêm">⋯</summary>
          <div className="menu-items">
            <button
              type="button"
              title="Xuất danh sách nhóm (tên, link, quyền riêng tư, đã tham gia…) ra file CSV"
              disabled={groups.length === 0}
              onClick={(e) => {
                closeMenu(e);
                void exportCsv();
              }}
            >
              📄 Xuất danh sách ra CSV…
            </button>
            {searchCount + importCount > 0 && (
              <button
                type="button"
                className="danger"
                onClick={(e) => {
                  closeMenu(e);
                  void remove(groups.filter((g) => g.source !== "joined"), "tìm được / từ file");
                }}
              >
                Xoá tất cả {searchCount + importCount} nhóm tìm được / từ file
              </button>
            )}
          </div>
        </details>
      </div>
      <div className="muted small" data-testid="groups-summary">
        {joinedCount} đã tham gia
        {searchCount > 0 ? ` · ${searchCount} tìm được` : ""}
        {importCount > 0 ? ` · ${importCount} từ file` : ""}
        {` · đã tích ${ticked.size}`}
        {syncedAt > 0 ? ` · đọc lúc ${formatDateTime(syncedAt)}` : " · chưa đọc từ Facebook"}
        {account.fbProfileName ? ` · hồ sơ đang dùng: ${account.fbProfileName}${account.fbProfileKind === "page" ? " (trang)" : ""}` : ""}
        {otherCount > 0 && (
          <>
            {` · ${otherCount} nhóm đọc dưới hồ sơ khác `}
            <label className="inline-check">
              <input type="checkbox" checked={!hideOther} onChange={(e) => setHideOther(!e.target.checked)} /> hiện cả nhóm của hồ sơ khác
            </label>
          </>
        )}
      </div>
      {failure !== null && <LoadFailed error={failure} onRetry={() => void load()} />}
      <div className="contact-list" hidden={failure !== null}>
        {shown.map((g) => (
          <div key={g.id} className={ticked.has(g.id) ? "contact-row selected-line" : "contact-row"} onClick={() => setTicked(flip(ticked, g.id))}>
            <input type="checkbox" aria-label={`Chọn ${g.name}`} checked={ticked.has(g.id)} onChange={() => setTicked(flip(ticked, g.id))} onClick={(e) => e.stopPropagation()} />
            <span className="ellipsis fb-row-name" title={g.name}>
              {g.name}
            </span>
            <GroupTags group={g} nowMs={nowMs} profileId={profileId} />
            {openButton(g.url)}
            <button
              type="button"
              className="danger"
              title="Xoá khỏi danh sách"
              aria-label="Xoá khỏi danh sách"
              onClick={(e) => {
                e.stopPropagation();
                void remove([g], `"${g.name}"`);
              }}
            >
              ✕
            </button>
          </div>
        ))}
        {groups.length > 0 && shown.length === 0 && <div className="muted empty">Không có nhóm nào khớp bộ lọc.</div>}
        {groups.length === 0 && <div className="muted empty">Chưa có nhóm nào. Thêm nhóm bằng một trong ba cách ở bên phải.</div>}
      </div>
    </section>
  );

  const a = tickedGroups.filter((g) => g.joined).length;
  const b = tickedGroups.filter((g) => !g.joined && g.privacy !== "private").length;
  const c = tickedGroups.filter((g) => !g.joined && g.privacy === "private").length;

  return (
    <div className="split fb-groups">
      {list}
      <div className="panel-column card">
        <div className="segmented">
          <button type="button" className={pane === "add" ? "active" : undefined} onClick={() => setPane("add")}>
            Thêm nhóm
          </button>
          <button type="button" className={pane === "picked" ? "active" : undefined} onClick={() => setPane("picked")}>
            Đã tích ({ticked.size})
          </button>
        </div>
        {pane === "add" ? (
          <>
            <h3>Nhóm bạn đã tham gia</h3>
            <button
              type="button"
              title="Đọc lại danh sách nhóm bạn đã tham gia từ Facebook"
              disabled={running !== null}
              onClick={() => void sync()}
            >
              <span className={running === "sync" ? "spin-icon" : undefined}>⟳</span>{" "}
              {running === "sync" ? "Đang đọc…" : "Đọc từ Facebook"}
            </button>
            <div className="muted small">
              {joinedCount} nhóm{syncedAt > 0 ? `, đọc lúc ${formatDateTime(syncedAt)}` : ", chưa đọc lần nào"}. Tool mở trang
              "Nhóm của bạn" trong webview và cuộn hết danh sách; trang đó chỉ có tên nhóm.
            </div>
            {(lacking > 0 || running === "enrich") && (
              <>
                <button
                  type="button"
                  title="Mở từng trang nhóm để đọc công khai / riêng tư và số thành viên; mỗi nhóm vài giây"
                  disabled={running !== null}
                  onClick={() => void enrich()}
                >
                  {running === "enrich"
                    ? progress
                      ? `Đang đọc ${progress.done + 1}/${progress.total}: ${Array.from(progress.name).slice(0, 24).join("")}…`
                      : "Đang đọc…"
                    : `ⓘ Đọc chi tiết ${lacking} nhóm thiếu thông tin`}
                </button>
                <div className="muted small">
                  Lấy công khai / riêng tư và số thành viên cho các nhóm chưa có, mỗi nhóm mất vài giây vì phải mở trang nhóm.
                </div>
              </>
            )}
            <h3>Tìm theo từ khoá</h3>
            <div className="toolbar">
              <input
                className="search"
                aria-label="Từ khoá"
                placeholder="vd: spa hà nội"
                value={keyword}
                onChange={(e) => setKw(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") search();
                }}
              />
              <select title="Số kết quả tối đa (nhiều nhất 100)" value={limit} onChange={(e) => setLimit(Number(e.target.value))}>
                {[30, 60, 100].map((n) => (
                  <option key={n} value={n}>
                    tối đa {n}
                  </option>
                ))}
              </select>
              <button type="button" className="primary" disabled={searching || keyword.trim() === ""} onClick={search}>
                {searching ? "Đang tìm…" : "Tìm nhóm"}
              </button>
            </div>
            <div className="muted small">Kết quả hiện bên trái để tích và thêm. Nhóm công khai chưa có trong danh sách được tích sẵn.</div>
            <h3>Từ file</h3>
            <div className="toolbar">
              <button type="button" title="File CSV có cột URL / ID / Tên, hoặc văn bản mỗi dòng một link nhóm" disabled={running !== null} onClick={() => void importCsv()}>
                📥 Nhập CSV…
              </button>
              <button type="button" title="Xuất danh sách hiện có ra CSV" disabled={running !== null || groups.length === 0} onClick={() => void exportCsv()}>
                📄 Xuất CSV…
              </button>
            </div>
            <div className="muted small">Nhập xong các nhóm mới được tích sẵn; xuất ra để chỉnh hoặc dùng lại cho tài khoản khác.</div>
          </>
        ) : (
          <>
            <h3>Đã tích {ticked.size} nhóm</h3>
            {ticked.size > 0 && (
              <div className="small">
                {a} đã tham gia · {b} công khai chưa tham gia · {c} riêng tư chưa tham gia
              </div>
            )}
            <button type="button" className="primary" disabled={ticked.size === 0} onClick={compose}>
              ✍ Soạn bài cho {ticked.size} nhóm này
            </button>
            <div className="muted small">Sang tab Đăng bài với các nhóm này đã được tích; bạn soạn nội dung và chọn giờ ở đó.</div>
            <button type="button" className="danger" disabled={running !== null} onClick={() => void remove(tickedGroups, "đã tích")}>
              Xoá {ticked.size} nhóm khỏi danh sách
            </button>
            <button
              type="button"
              className="danger"
              title="Rời nhóm trên Facebook (bấm Đã tham gia → Rời nhóm cho từng nhóm)"
              disabled={leavable.length === 0 || running !== null}
              onClick={() => void leave()}
            >
              Rời {leavable.length} nhóm trên Facebook
            </button>
            <div className="muted small">
              Rời nhóm là thao tác thật trên Facebook; dòng nhóm vẫn ở lại danh sách với nhãn "chưa tham gia". Nhóm đã tham
              gia xoá xong sẽ quay lại ở lần "Đọc từ Facebook" sau, vì danh sách đó lấy từ Facebook.
            </div>
            <button type="button" disabled={ticked.size === 0} onClick={() => setTicked(new Set())}>
              Bỏ tích tất cả
            </button>
          </>
        )}
      </div>
    </div>
  );
}
