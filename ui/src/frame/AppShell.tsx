// The application frame: accounts in the sidebar, the selected account's tab
// row and screen, the live status, the busy pill, the core's global events,
// the update button and the application settings page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Api, type Account, type EnrichProgress, type LiveStatus, type UpdateInfo } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { errorText } from "../lib/format";
import { useEvent, usePoll } from "../lib/hooks";
import { storageGet, storageSet } from "../lib/storage";
import { ToastArea, ToastContext, useToastState } from "../lib/toast";
import { CONVERSATION_PANEL } from "../screens/export/panels";
import { resultsKey, setResults } from "../screens/export/runner";
import { AppSettingsView } from "./AppSettingsView";
import { FirstRunCard } from "./FirstRunCard";
import {
  homeTab,
  isLocked,
  LOCKED_TITLE,
  type PageSignIn,
  pageSaysSignedIn,
  shownTab,
  tabsFor,
  withPageSignIn,
} from "./logic";
import { setFacebookSites } from "../facebook/urls";
import { Screen } from "./screens";
import { Sidebar } from "./Sidebar";
import { BusyPill, StatusLine } from "./TopBar";

export interface Busy {
  note: string;
  since: number;
}

export const ADD_TOAST: Record<string, string> = {
  zalo: "Mở tab Zalo và quét mã QR để đăng nhập.",
  facebook: "Đăng nhập Facebook ngay trong tab Facebook (app không lưu mật khẩu).",
};

export function syncDoneText(contacts: Array<{ kind: string }>): string {
  const friends = contacts.filter((c) => c.kind === "friend").length;
  const groups = contacts.filter((c) => c.kind === "group").length;
  return `Đồng bộ xong: ${friends} bạn bè, ${groups} nhóm`;
}

// `initialAccounts`: the account list read just before the first render, so
// that the first frame already shows it; null reads it once mounted.
export function AppShell({ initialAccounts = null }: { initialAccounts?: Account[] | null }) {
  const dialogs = useDialogs();
  const [toastText, toast] = useToastState();
  const [accounts, setAccounts] = useState<Account[] | null>(initialAccounts);
  const [selected, setSelected] = useState<string | null>(() => initialAccounts?.[0]?.id ?? null);
  const [requested, setRequested] = useState("zalo");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [live, setLive] = useState<{ accountId: string; value: LiveStatus | null } | null>(null);
  const [busy, setBusy] = useState<Record<string, Busy>>({});
  const [enrich, setEnrich] = useState<Record<string, EnrichProgress>>({});
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<{ downloaded: number; total: number | null } | null>(null);
  const [contactsNonce, setContactsNonce] = useState(0);
  const [syncing, setSyncing] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  const [, setSitesSeen] = useState(0);
  const [clock, setClock] = useState(() => Date.now());

  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  const settingsRef = useRef(false);
  settingsRef.current = settingsOpen;
  const accountsRef = useRef<Account[] | null>(null);
  accountsRef.current = accounts;

  useEffect(() => {
    Api.appVersion().then(
      (v) => setVersion(String(v)),
      () => {},
    );
    // The Facebook sites the account windows open: links and quick navigation
    // go there (the screens render again once they are known).
    Api.facebookSites().then(
      (s) => {
        setFacebookSites(s);
        setSitesSeen((n) => n + 1);
      },
      () => {},
    );
  }, []);

  // Account list. Answers can come back in any order: only one newer than
  // every applied answer is used. A selection the user made after a request
  // was sent is not undone by that request's answer.
  const sentSeq = useRef(0);
  const appliedSeq = useRef(0);
  const choseAtSeq = useRef(0);
  const loadAccounts = useCallback(async () => {
    const seq = ++sentSeq.current;
    let list: Account[];
    try {
      list = await Api.listAccounts();
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (seq <= appliedSeq.current) return;
    appliedSeq.current = seq;
    setAccounts(list);
    setSelected((cur) => {
      if (cur !== null && list.some((a) => a.id === cur)) return cur;
      if (cur !== null && choseAtSeq.current >= seq) return cur;
      return list.length > 0 ? list[0].id : null;
    });
  }, [toast]);

  // A screen's tab request counts only while its account is still the one
  // shown: a batch that finishes after the user moved on leaves the new
  // account's tab alone.
  const requestFor = useCallback(
    (accountId: string) => (tab: string) => {
      if (selectedRef.current === accountId && !settingsRef.current) setRequested(tab);
    },
    [],
  );

  const choose = useCallback((id: string, tab: string) => {
    choseAtSeq.current = sentSeq.current;
    setSelected(id);
    setRequested(tab);
    setSettingsOpen(false);
  }, []);

  const firstLoad = useRef(initialAccounts === null);
  useEffect(() => {
    if (!firstLoad.current) {
      firstLoad.current = true;
      return;
    }
    void loadAccounts();
  }, [loadAccounts]);

  // Once the first account list is drawn, the core is told (start-up timing).
  const shownSent = useRef(false);
  useEffect(() => {
    if (accounts === null || shownSent.current) return;
    let next = 0;
    const first = requestAnimationFrame(() => {
      next = requestAnimationFrame(() => {
        shownSent.current = true;
        void Api.uiShown().catch(() => {});
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(next);
    };
  }, [accounts]);

  const [signIn, setSignIn] = useState<PageSignIn>({});
  const noteSignIn = useCallback((id: string, status: unknown) => {
    const on = pageSaysSignedIn(status);
    setSignIn((cur) => (cur[id] === on ? cur : { ...cur, [id]: on }));
  }, []);
  const shownAccounts = useMemo(() => (accounts ? withPageSignIn(accounts, signIn) : null), [accounts, signIn]);
  const account = shownAccounts?.find((a) => a.id === selected) ?? null;

  // Live status of the selected account: the last answer stays until a newer
  // one arrives; answers for an account no longer selected are dropped.
  const liveSeq = useRef(0);
  const liveApplied = useRef(0);
  const refreshLive = useCallback(async () => {
    const id = selectedRef.current;
    if (!id) return;
    const seq = ++liveSeq.current;
    let value: LiveStatus | null;
    try {
      value = await Api.zaloStatus(id);
    } catch {
      value = null;
    }
    if (value) noteSignIn(id, value);
    if (selectedRef.current !== id || seq <= liveApplied.current) return;
    liveApplied.current = seq;
    setLive({ accountId: id, value });
  }, [noteSignIn]);
  const probe = useCallback(() => void refreshLive(), [refreshLive, selected]);
  usePoll(probe, 5000);
  const liveNow = live && live.accountId === selected ? live.value : null;

  // The busy pill's clock ticks only while something is busy.
  const anyBusy = Object.keys(busy).length > 0;
  useEffect(() => {
    if (!anyBusy) return;
    setClock(Date.now());
    const id = window.setInterval(() => setClock(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, [anyBusy]);

  // ---- global events ----
  useEvent(Api.onAccountsChanged, () => void loadAccounts());
  // A sign-in the page reports shows everywhere at once; the header's live
  // line is probed again for it.
  useEvent(Api.onBridgeEvent, (e) => {
    if (!e || (e.kind !== "ready" && e.kind !== "status")) return;
    noteSignIn(e.accountId, e.payload);
    if (e.accountId === selectedRef.current) void refreshLive();
  });
  useEvent(Api.onContactsChanged, (p) => {
    setContactsNonce((n) => n + 1);
    if (p && p.auto) toast(`Đã tự đồng bộ tài khoản mới: ${p.friends} bạn bè, ${p.groups} nhóm`);
  });
  useEvent(Api.onFacebookCheckpoint, (p) => {
    const name = accountsRef.current?.find((a) => a.id === p?.accountId)?.name ?? "";
    toast(`Facebook yêu cầu xác minh tài khoản "${name}": mở tab Facebook và làm theo hướng dẫn trên trang.`);
  });
  useEvent(Api.onWindowBusy, (p) => {
    if (!p) return;
    setBusy((m) => {
      const next = { ...m };
      if (p.busy) next[p.accountId] = { note: p.note || "Đang thao tác trong Zalo", since: Date.now() };
      else delete next[p.accountId];
      return next;
    });
    if (p.busy) setClock(Date.now());
  });
  useEvent(Api.onFbEnrichProgress, (p) => {
    if (!p) return;
    setEnrich((m) => {
      const next = { ...m };
      if (p.done >= p.total) delete next[p.accountId];
      else next[p.accountId] = p;
      return next;
    });
  });
  useEvent(Api.onUpdateAvailable, (p) => setUpdate(p));
  useEvent(Api.onUpdateProgress, (p) => setProgress(p ? { downloaded: p.downloaded, total: p.total ?? null } : null));
  useEvent(Api.onZaloExport, (p) => {
    if (p) void pageExport(p.accountId, p.targetId, p.name);
  });

  // A conversation export that the page's thread bar asked for.
  const pageExport = async (accountId: string, targetId: string, name: string) => {
    let dir = storageGet("export_dir");
    if (!dir) {
      try {
        dir = await Api.pickFolder();
      } catch {
        return;
      }
      if (!dir) return;
      storageSet("export_dir", dir);
    }
    toast(`Đang xuất hội thoại ${name}…`);
    try {
      const sum = await Api.exportConversation(accountId, targetId, name, dir, 2000, true);
      // The contacts screen's export panel shows it like one of its own.
      setResults(resultsKey(CONVERSATION_PANEL, accountId), [{ target: { id: targetId, name }, result: sum }]);
      toast(`Đã xuất ${name}: ${sum.dir}`);
      Api.zaloCall(accountId, "toast", { text: `Đã xuất ${sum.messages} tin nhắn vào ${sum.dir}`, ok: true }).catch(
        () => {},
      );
    } catch (e) {
      setResults(resultsKey(CONVERSATION_PANEL, accountId), [{ target: { id: targetId, name }, error: errorText(e) }]);
      toast(errorText(e));
      Api.zaloCall(accountId, "toast", { text: `Xuất thất bại: ${errorText(e)}`, ok: false }).catch(() => {});
    }
  };

  // ---- account actions ----
  const addAccount = async (kind: "zalo" | "facebook") => {
    const message =
      kind === "zalo"
        ? "Tên gợi nhớ cho tài khoản mới (vd: Shop A, Cá nhân)"
        : "Tên gợi nhớ cho tài khoản Facebook mới (vd: FB Shop, FB cá nhân)";
    const name = await dialogs.prompt(message, "", { okLabel: "Thêm" });
    if (name === null) return;
    await createAccount(name.trim(), kind);
  };

  // Shared by the sidebar (which trims its answer) and the first-run card
  // (which sends its field as typed).
  const createAccount = async (name: string, kind: "zalo" | "facebook") => {
    try {
      const a = await Api.addAccount(name, kind);
      if (a && typeof a.id === "string") choose(a.id, homeTab(a));
      toast(ADD_TOAST[kind]);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const renameAccount = async () => {
    if (!account) return;
    const name = await dialogs.prompt("Tên mới cho tài khoản", account.name, { okLabel: "Đổi tên" });
    if (name === null) return;
    if (name.trim() === "") {
      toast("Tên tài khoản không được để trống, tên cũ được giữ nguyên");
      return;
    }
    try {
      await Api.renameAccount(account.id, name.trim());
      toast(`Đã đổi tên thành "${name.trim()}"`);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const removeAccount = async () => {
    if (!account) return;
    const ok = await dialogs.confirm(
      `Xoá "${account.name}"? Phiên đăng nhập, danh bạ và lịch gửi của tài khoản này sẽ bị xoá.`,
      { okLabel: "Xoá", danger: true },
    );
    if (!ok) return;
    const name = account.name;
    try {
      await Api.removeAccount(account.id);
      toast(`Đã xoá tài khoản "${name}"`);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const syncContacts = async (accountId: string) => {
    setSyncing(true);
    try {
      const list = await Api.syncContacts(accountId);
      toast(syncDoneText(Array.isArray(list) ? list : []));
      setContactsNonce((n) => n + 1);
    } catch (e) {
      toast(errorText(e));
    } finally {
      setSyncing(false);
    }
  };

  const installUpdate = async () => {
    setProgress({ downloaded: 0, total: null });
    try {
      await Api.installUpdate();
    } catch (e) {
      setProgress(null);
      toast(errorText(e));
    }
  };

  // ---- layout ----
  let body;
  if (accounts === null) {
    body = (
      <div className="app-loading muted" role="status">
        Đang tải…
      </div>
    );
  } else if (accounts.length === 0) {
    body = <FirstRunCard onAdd={createAccount} />;
  } else {
    const tab = account ? shownTab(requested, account) : null;
    body = (
      <div className="frame">
        <Sidebar
          accounts={shownAccounts ?? accounts}
          selected={settingsOpen ? null : selected}
          onSelect={(a) => choose(a.id, homeTab(a))}
          onAdd={addAccount}
          update={update}
          progress={progress}
          onInstall={installUpdate}
          settingsOpen={settingsOpen}
          onOpenSettings={() => setSettingsOpen(true)}
          version={version}
          onOpenUrl={(url) => Api.openUrl(url).catch((e) => toast(errorText(e)))}
        />
        <main className="main">
          {settingsOpen ? (
            <>
              <div className="topbar">
                <div className="topbar-title">Cài đặt ứng dụng</div>
              </div>
              <div className="content">
                <AppSettingsView />
              </div>
            </>
          ) : account && tab ? (
            <>
              <div className="topbar">
                <div className="topbar-title">
                  {account.name}
                  {account.zaloName && <span className="muted"> · {account.zaloName}</span>}
                </div>
                <StatusLine account={account} live={liveNow} />
                {busy[account.id] && (
                  <BusyPill busy={busy[account.id]} progress={enrich[account.id] ?? null} clock={clock} />
                )}
                <div className="topbar-actions">
                  <button type="button" onClick={() => void renameAccount()}>
                    Đổi tên
                  </button>
                  <button type="button" className="danger" onClick={() => void removeAccount()}>
                    Xoá
                  </button>
                </div>
              </div>
              <div className="tabs" role="tablist">
                {tabsFor(account).map((t) => {
                  const locked = isLocked(t.id, account);
                  return (
                    <button
                      key={t.id}
                      type="button"
                      role="tab"
                      aria-selected={t.id === tab}
                      className={t.id === tab ? "active" : undefined}
                      disabled={locked}
                      title={locked ? LOCKED_TITLE : undefined}
                      onClick={() => setRequested(t.id)}
                    >
                      {locked ? `${t.label} 🔒` : t.label}
                    </button>
                  );
                })}
              </div>
              <div className="content">
                <Screen
                  key={`${account.id}:${tab}`}
                  tab={tab}
                  account={account}
                  live={liveNow}
                  refreshLive={refreshLive}
                  contactsNonce={contactsNonce}
                  syncing={syncing}
                  onSync={() => void syncContacts(account.id)}
                  request={requestFor(account.id)}
                />
              </div>
            </>
          ) : null}
        </main>
      </div>
    );
  }

  return (
    <ToastContext.Provider value={toast}>
      {body}
      <ToastArea text={toastText} />
    </ToastContext.Provider>
  );
}
