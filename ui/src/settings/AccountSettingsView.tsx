// The account settings screen: the account pane the frame hands in, the safe
// sending (or posting) hours with the daily caps, and the Zalo templates.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { errorText, formatDateTime } from "../lib/format";
import { useRunWithToast, useToast } from "../lib/toast";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";
import { NumberField, type NumberBounds } from "../lib/NumberField";
import { VariableChips } from "../lib/widgets";
import type { SchedulerInfo } from "../jobs/logic";
import type { Template } from "../send/SendView";

export const SAVED_FLASH_MS = 2000;

// A daily cap: whole, never below 0 (0 = no limit).
export const CAP_BOUNDS = { min: 0 } satisfies NumberBounds;

type SubTab = "account" | "safe" | "templates";

interface Settings extends Record<string, unknown> {
  quietEnabled: boolean;
  quietFrom: string;
  quietTo: string;
  dailyCap: number;
  phoneDailyCap: number;
  fbDailyCap: number;
}

export function AccountSettingsView({ account, pane }: { account: Account; pane: ReactNode }) {
  const toast = useToast();
  const run = useRunWithToast();
  const dialogs = useDialogs();
  const accountId = account.id;
  const facebook = account.kind === "facebook";

  const [info, setInfo] = useState<SchedulerInfo | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [quietOn, setQuietOn] = useState(false);
  const [from, setFrom] = useState("22:00");
  const [to, setTo] = useState("07:00");
  const [dailyCap, setDailyCap] = useState(0);
  const [phoneCap, setPhoneCap] = useState(20);
  const [fbCap, setFbCap] = useState(5);
  const [templates, setTemplates] = useState<Template[]>([]);
  const [flash, setFlash] = useState(false);
  const [sub, setSub] = useState<SubTab>("account");
  const [editing, setEditing] = useState<string | null>(null);
  const [editName, setEditName] = useState("");
  const [editText, setEditText] = useState("");
  const editField = useRef<HTMLTextAreaElement>(null);
  const { failure, loadFailed, loadDone } = useLoadFailure();

  const body = useRef<HTMLDivElement>(null);
  const flashTimer = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (flashTimer.current !== null) window.clearTimeout(flashTimer.current);
    },
    [],
  );

  const load = useCallback(async () => {
    try {
      const [i, s, t] = await Promise.all([
        Api.schedulerInfo(accountId),
        Api.accountSettings(accountId),
        Api.listTemplates(accountId),
      ]);
      const st = s as Settings;
      setInfo(i as SchedulerInfo);
      setSettings(st);
      setQuietOn(!!st.quietEnabled);
      setFrom(String(st.quietFrom ?? ""));
      setTo(String(st.quietTo ?? ""));
      setDailyCap(Number(st.dailyCap ?? 0));
      setPhoneCap(Number(st.phoneDailyCap ?? 0));
      setFbCap(Number(st.fbDailyCap ?? 0));
      setTemplates(Array.isArray(t) ? (t as Template[]) : []);
      loadDone();
    } catch (e) {
      loadFailed(e);
    }
  }, [accountId, loadDone, loadFailed]);
  useEffect(() => void load(), [load]);

  const loadTemplates = async () => {
    const t = await Api.listTemplates(accountId);
    setTemplates(Array.isArray(t) ? (t as Template[]) : []);
  };

  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
    setEditing(null);
  }, [sub]);

  // Nothing is saved before the first load. The record is read again just
  // before saving and only the six fields of this page are replaced, so a
  // pause from the tray or the jobs screen meanwhile is not undone.
  const save = async () => {
    if (!settings) return;
    try {
      const fresh = (await Api.accountSettings(accountId)) as Settings;
      await Api.saveAccountSettings(accountId, {
        ...fresh,
        quietEnabled: quietOn,
        quietFrom: from,
        quietTo: to,
        dailyCap,
        phoneDailyCap: phoneCap,
        fbDailyCap: fbCap,
      });
    } catch (e) {
      toast(errorText(e));
      return;
    }
    setFlash(true);
    if (flashTimer.current !== null) window.clearTimeout(flashTimer.current);
    flashTimer.current = window.setTimeout(() => {
      flashTimer.current = null;
      setFlash(false);
    }, SAVED_FLASH_MS);
    await load();
  };

  const openForm = (t: Template | null) => {
    setEditing(t ? t.id : "new");
    setEditName(t ? t.name : "");
    setEditText(t ? t.text : "");
  };

  const saveForm = async () => {
    const edited = editing && editing !== "new" ? templates.find((t) => t.id === editing) ?? null : null;
    if (editName.trim() === "") {
      toast("Nhập tên mẫu");
      return;
    }
    if (editText.trim() === "" && (!edited || (edited.images ?? []).length === 0)) {
      toast("Nhập nội dung mẫu");
      return;
    }
    try {
      await Api.saveTemplate({
        accountId,
        id: edited ? edited.id : null,
        name: editName.trim(),
        text: editText,
        images: edited ? edited.images ?? [] : [],
        splitImages: edited ? !!edited.splitImages : false,
      });
    } catch (e) {
      toast(errorText(e));
      return;
    }
    setEditing(null);
    await run(loadTemplates);
    toast(edited ? "Đã cập nhật mẫu" : "Đã thêm mẫu");
  };

  const deleteTemplate = (t: Template) =>
    run(async () => {
      const ok = await dialogs.confirm(`Xoá mẫu "${t.name}"?`, { okLabel: "Xoá", danger: true });
      if (!ok) return;
      await Api.deleteTemplate(t.id);
      await loadTemplates();
    });

  const subTabs: Array<[SubTab, string]> = facebook
    ? [
        ["account", "Tài khoản"],
        ["safe", "Giờ đăng an toàn"],
      ]
    : [
        ["account", "Tài khoản"],
        ["safe", "Giờ gửi an toàn"],
        ["templates", `Mẫu tin nhắn (${templates.length})`],
      ];

  const form = (
    <li className="template-item" key="form">
      <label className="field">
        Tên mẫu
        <input
          autoFocus
          spellCheck={false}
          value={editName}
          placeholder="VD: Khuyến mãi cuối tuần"
          onChange={(e) => setEditName(e.target.value)}
        />
      </label>
      <label className="field">
        Nội dung
        <textarea
          ref={editField}
          rows={5}
          spellCheck={false}
          value={editText}
          placeholder="{Chào|Hi} {name}, …"
          onChange={(e) => setEditText(e.target.value)}
        />
      </label>
      <VariableChips field={editField} value={editText} onInsert={setEditText} />
      <div className="toolbar">
        <button type="button" className="primary" onClick={() => void saveForm()}>
          Lưu mẫu
        </button>
        <button type="button" onClick={() => setEditing(null)}>
          Huỷ
        </button>
      </div>
    </li>
  );

  return (
    <div className="account-settings">
      <div className="subtabs">
        {subTabs.map(([id, label]) => (
          <button key={id} type="button" className={sub === id ? "active" : undefined} onClick={() => setSub(id)}>
            {label}
          </button>
        ))}
      </div>
      <div className="subtab-body" ref={body}>
        {sub === "account" && pane}
        {sub !== "account" && failure !== null && <LoadFailed error={failure} onRetry={() => void load()} />}
        {sub === "safe" && failure === null && (
          <div className="card wide">
            <h3>
              {facebook ? "Giờ đăng an toàn" : "Giờ gửi an toàn"} · {account.name}
            </h3>
            <p className="muted">
              {facebook
                ? "Cài đặt riêng cho tài khoản này. Facebook khoá tài khoản đăng nhóm hàng loạt: không đăng lúc đêm khuya và không quá vài bài một ngày. Bài tới giờ trong lúc bị chặn sẽ tự chờ, không bị mất."
                : "Cài đặt riêng cho tài khoản này. Giữ cho tài khoản Zalo trông giống người thật: không nhắn lúc đêm khuya và không gửi quá nhiều tin một ngày. Tin đến hạn trong lúc bị chặn sẽ tự chờ, không bị mất."}
            </p>
            <label className="check">
              <input type="checkbox" checked={quietOn} onChange={(e) => setQuietOn(e.target.checked)} />
              {facebook ? "Không đăng bài trong khung giờ im lặng" : "Không gửi tin trong khung giờ im lặng"}
            </label>
            <div className="pair">
              <label className="field">
                Từ
                <input type="time" disabled={!quietOn} value={from} onChange={(e) => setFrom(e.target.value)} />
              </label>
              <label className="field">
                Đến
                <input type="time" disabled={!quietOn} value={to} onChange={(e) => setTo(e.target.value)} />
              </label>
            </div>
            {facebook ? (
              <label className="field">
                Tối đa số bài đăng nhóm trong một ngày (0 = không giới hạn)
                <NumberField name="fbDailyCap" {...CAP_BOUNDS} value={fbCap} onChange={setFbCap} />
                <span className="muted small">
                  Khuyến nghị 3–5 với tài khoản mới, đếm lại từ 0 giờ mỗi ngày. Bài vượt hạn mức chờ sang ngày mai.
                </span>
              </label>
            ) : (
              <>
                <label className="field">
                  Tối đa số tin gửi trong một ngày (0 = không giới hạn)
                  <NumberField name="dailyCap" {...CAP_BOUNDS} value={dailyCap} onChange={setDailyCap} />
                  <span className="muted small">Khuyến nghị 100–200 với tài khoản mới, đếm lại từ 0 giờ mỗi ngày.</span>
                </label>
                {info && info.dailyCap > 0 && (
                  <div>
                    Hôm nay đã gửi: {info.sentToday}/{info.dailyCap}
                  </div>
                )}
                <label className="field">
                  Tối đa số tin gửi theo số điện thoại mỗi ngày (0 = không giới hạn)
                  <NumberField name="phoneDailyCap" {...CAP_BOUNDS} value={phoneCap} onChange={setPhoneCap} />
                  <span className="muted small">
                    Người nhận nhập từ CSV số điện thoại được tìm qua ô tìm kiếm của Zalo. Zalo chặn tìm theo số khi
                    lạm dụng và có thể khoá tài khoản nhắn người lạ hàng loạt; để thấp (10–20) và tăng dần. Tin vượt
                    hạn mức chờ sang ngày mai.
                  </span>
                </label>
                {info && (
                  <div>
                    Hôm nay đã gửi theo số điện thoại: {info.phoneSentToday}
                    {info.phoneDailyCap > 0 ? `/${info.phoneDailyCap}` : " (không giới hạn)"}
                  </div>
                )}
              </>
            )}
            <div className="toolbar">
              <button type="button" className="primary" onClick={() => void save()}>
                Lưu
              </button>
              {flash && <span className="ok">Đã lưu</span>}
              {info?.quietNow && <span className="muted">Hiện đang trong khung giờ im lặng.</span>}
            </div>
          </div>
        )}
        {sub === "templates" && !facebook && failure === null && (
          <div className="card wide">
            <div className="card-head">
              <h3>
                Mẫu tin nhắn của {account.name} ({templates.length})
              </h3>
              <button type="button" className="primary" disabled={editing === "new"} onClick={() => openForm(null)}>
                + Thêm mẫu
              </button>
            </div>
            <p className="muted">
              Sửa trực tiếp ở đây, hoặc lưu từ ô soạn tin ở tab Danh bạ (nút "Lưu mẫu", có kèm ảnh). Mỗi tài khoản có
              bộ mẫu riêng.
            </p>
            {templates.length === 0 && editing !== "new" && <div className="muted">Chưa có mẫu nào.</div>}
            <ul className="template-list">
              {editing === "new" && form}
              {templates.map((t) =>
                editing === t.id ? (
                  form
                ) : (
                  <li className="template-item" key={t.id}>
                    <div>
                      <b>{t.name}</b>{" "}
                      <span className="muted small">
                        · {(t.images ?? []).length > 0 ? `${t.images.length} ảnh · ` : ""}sửa{" "}
                        {formatDateTime(t.updatedAt)}
                      </span>
                    </div>
                    {t.text ? <pre>{t.text}</pre> : <div className="muted">(chỉ ảnh)</div>}
                    <div className="toolbar">
                      <button type="button" onClick={() => openForm(t)}>
                        Sửa
                      </button>
                      <button type="button" className="danger" onClick={() => void deleteTemplate(t)}>
                        Xoá
                      </button>
                    </div>
                  </li>
                ),
              )}
            </ul>
          </div>
        )}
      </div>
    </div>
  );
}
