// The Facebook tab: the stage the account window covers, the interface
// (user-agent) choice, quick navigation, the acting profile and the live line.
import { useEffect, useRef, useState } from "react";
import { Api, type Account, type LiveStatus } from "../lib/api";
import { errorText } from "../lib/format";
import { useToast } from "../lib/toast";
import { placeView } from "../lib/viewport";
import { type FbProfile, isMobilePreset, siteOrigin, statusLine, type UserAgentPreset } from "./view";

// The live status is probed again this long after a reload or a switch.
export const LIVE_RECHECK_MS = 1500;

function useStage(accountId: string, mobile: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const toast = useToast();
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let shown = true;
    const place = () => {
      const r = el.getBoundingClientRect();
      placeView(accountId, { x: r.left, y: r.top, w: r.width, h: r.height }).catch((e) => {
        if (shown) toast(errorText(e));
      });
    };
    place();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    ro?.observe(el);
    window.addEventListener("resize", place);
    return () => {
      shown = false;
      ro?.disconnect();
      window.removeEventListener("resize", place);
      placeView(accountId, null).catch(() => undefined);
    };
  }, [accountId, mobile, toast]);
  return box;
}

export function FacebookView({
  account,
  live,
  refreshLive,
}: {
  account: Account;
  live: LiveStatus | null;
  refreshLive: () => Promise<void>;
}) {
  const toast = useToast();
  const accountId = account.id;
  const [presets, setPresets] = useState<UserAgentPreset[]>([]);
  const [chosen, setChosen] = useState("");
  const [applied, setApplied] = useState("");
  const [profiles, setProfiles] = useState<FbProfile[] | null>(null);
  const [profileName, setProfileName] = useState("");
  const [switching, setSwitching] = useState(false);
  const [busy, setBusy] = useState(false);
  const timers = useRef(new Set<number>());

  useEffect(() => {
    let alive = true;
    Promise.all([Api.facebookUserAgents(), Api.accountSettings(accountId)]).then(
      ([list, settings]) => {
        if (!alive) return;
        setPresets(Array.isArray(list) ? (list as UserAgentPreset[]) : []);
        const ua = String((settings as Record<string, unknown> | null)?.fbUserAgent ?? "");
        setChosen(ua);
        setApplied(ua);
      },
      (e) => {
        if (alive) toast(errorText(e));
      },
    );
    const all = timers.current;
    return () => {
      alive = false;
      for (const t of all) window.clearTimeout(t);
      all.clear();
    };
  }, [accountId, toast]);

  const recheckLater = () => {
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      void refreshLive();
    }, LIVE_RECHECK_MS);
    timers.current.add(id);
  };

  const mobile = isMobilePreset(applied);
  const stage = useStage(accountId, mobile);

  const apply = async () => {
    setBusy(true);
    try {
      const s = (await Api.accountSettings(accountId)) as Record<string, unknown>;
      await Api.saveAccountSettings(accountId, { ...s, fbUserAgent: chosen });
      setApplied(chosen);
      await Api.reloadAccountWindow(accountId);
      toast("Đã mở lại Facebook với giao diện mới.");
      recheckLater();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const go = (path: string) =>
    Api.zaloCall(accountId, "navigate", { url: siteOrigin(applied) + path }).catch((e) => toast(errorText(e)));

  const readProfiles = async () => {
    try {
      const list = await Api.fbListProfiles(accountId);
      const rows = Array.isArray(list) ? (list as FbProfile[]) : [];
      setProfiles(rows);
      setProfileName(rows.find((p) => p.active)?.name ?? "");
    } catch (e) {
      toast(errorText(e));
    }
  };

  const active = profiles?.find((p) => p.active)?.name ?? null;
  const switchProfile = async () => {
    const name = profileName.trim();
    if (!name) return;
    setSwitching(true);
    try {
      const out = (await Api.fbSwitchProfile(accountId, name)) as { fbName?: string | null } | null;
      toast(
        `Facebook đang dùng hồ sơ "${out?.fbName || name}". Nhóm của hồ sơ này: bấm "Đọc từ Facebook" ở tab Nhóm nếu chưa đọc.`,
      );
      setProfiles((cur) => (cur ? cur.map((p) => ({ ...p, active: p.name === name })) : cur));
      recheckLater();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setSwitching(false);
    }
  };

  const line = statusLine(live);
  const loggedIn = !!live?.windowOpen && !!live.loggedIn;
  return (
    <div className="fb-view">
      <div className="toolbar fb-toolbar">
        <label>
          Giao diện{" "}
          <select aria-label="Giao diện" value={chosen} onChange={(e) => setChosen(e.target.value)}>
            {chosen !== "" && !presets.some((p) => p.key === chosen) && <option value={chosen}>{chosen}</option>}
            {presets.map((p) => (
              <option key={p.key} value={p.key}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="primary" disabled={busy || chosen === "" || chosen === applied} onClick={() => void apply()}>
          Áp dụng & mở lại
        </button>
        <span className="separator" />
        <button type="button" onClick={() => void go("/")}>
          Trang chủ
        </button>
        <button type="button" onClick={() => void go("/groups/joins/")}>
          Nhóm đã tham gia
        </button>
        {loggedIn && (
          <>
            <span className="separator" />
            {profiles === null ? (
              <button
                type="button"
                title="Đọc danh sách hồ sơ / trang của tài khoản này từ menu Facebook"
                onClick={() => void readProfiles()}
              >
                Hồ sơ…
              </button>
            ) : (
              <>
                <label>
                  Hồ sơ{" "}
                  <select aria-label="Hồ sơ" value={profileName} onChange={(e) => setProfileName(e.target.value)}>
                    {!profiles.some((p) => p.name === profileName) && <option value={profileName}>—</option>}
                    {profiles.map((p) => (
                      <option key={p.name} value={p.name}>
                        {p.name}
                        {p.active ? " (đang dùng)" : ""}
                      </option>
                    ))}
                  </select>
                </label>
                <button
                  type="button"
                  disabled={switching || profileName.trim() === "" || profileName === active}
                  onClick={() => void switchProfile()}
                >
                  {switching ? "Đang chuyển…" : "Chuyển"}
                </button>
              </>
            )}
          </>
        )}
      </div>
      <div className={`small fb-line ${line.cls}`} title={typeof live?.url === "string" ? live.url : undefined} data-testid="fb-status-line">
        {line.text}
      </div>
      <div className="fb-stage">
        <div ref={stage} className={mobile ? "zalo-view fb-placeholder mobile" : "zalo-view fb-placeholder"} data-testid="fb-placeholder">
          <div className="zalo-note">Đang mở Facebook của "{account.name}"…</div>
        </div>
      </div>
    </div>
  );
}
