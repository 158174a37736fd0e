// The auto-reply tab of a Zalo account: the account's on/off switch, the
// recent replies with today's counts, the keyword rules with their editor, and
// the per-conversation overrides set from the Zalo page.
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { Api, type Account } from "../../lib/api";
import { useDialogs } from "../../lib/dialogs";
import { errorText, formatAgo, formatDateTime } from "../../lib/format";
import { useEvent } from "../../lib/hooks";
import { useToast } from "../../lib/toast";
import { LoadFailed, useLoadFailure } from "../../lib/LoadFailed";
import { clampNumber, NumberField } from "../../lib/NumberField";
import { Toggle, VariableChips } from "../../lib/widgets";
import {
  COOLDOWN_BOUNDS,
  cooldownRounded,
  deleteQuestion,
  formFromRule,
  hasError,
  keywordPieces,
  LOG_LIMIT,
  type LogEntry,
  MATCH_MODES,
  newForm,
  type Override,
  type Rule,
  type RuleForm,
  ruleDetails,
  ruleToSave,
  SCOPES,
  todayCounts,
  placeholderNote,
  replyPlaceholder,
  toggledRule,
} from "./logic";

export const NO_RULE_HINT = "Đã bật, nhưng chưa có luật nào. Thêm luật bên dưới.";

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function RuleEditor({
  form,
  setForm,
  onSave,
  onCancel,
}: {
  form: RuleForm;
  setForm: (f: (cur: RuleForm) => RuleForm) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const set = (patch: Partial<RuleForm>) => setForm((cur) => ({ ...cur, ...patch }));
  const replyField = useRef<HTMLTextAreaElement>(null);
  return (
    <li className="rule-item rule-form" data-testid="rule-form">
      <label className="field">
        <span>Từ khoá (mỗi dòng hoặc cách nhau bằng dấu phẩy; không phân biệt hoa thường)</span>
        <textarea
          rows={2}
          spellCheck={false}
          value={form.keywords}
          placeholder={"giá, bảng giá\nship"}
          onChange={(e) => set({ keywords: e.target.value })}
        />
      </label>
      <div className="pair">
        <label className="field">
          <span>Cách so khớp</span>
          <select value={form.matchMode} onChange={(e) => set({ matchMode: e.target.value })}>
            {MATCH_MODES.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>Áp dụng cho</span>
          <select value={form.scope} onChange={(e) => set({ scope: e.target.value })}>
            {SCOPES.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="field">
        <span>Nội dung trả lời</span>
        <textarea
          ref={replyField}
          rows={4}
          spellCheck={false}
          value={form.reply}
          placeholder="{Chào|Hi} {name}, shop gửi bảng giá…"
          onChange={(e) => set({ reply: e.target.value })}
        />
      </label>
      <VariableChips
        spintaxTitle="Mỗi lần chọn ngẫu nhiên một cách viết"
        field={replyField}
        value={form.reply}
        onInsert={(reply) => set({ reply })}
      />
      <label className="field">
        <span>Không trả lời lại cùng một người trong (phút, 0 = lần nào cũng trả lời)</span>
        <NumberField
          name="cooldown"
          {...COOLDOWN_BOUNDS}
          value={clampNumber(form.cooldown, COOLDOWN_BOUNDS)}
          onChange={(n) => set({ cooldown: String(n) })}
        />
        {cooldownRounded(form) && (
          <span className="muted small">Đang lưu {form.storedSecs} giây; để nguyên thì giữ như cũ.</span>
        )}
      </label>
      <div className="button-row">
        <button type="button" className="primary" onClick={onSave}>
          Lưu luật
        </button>
        <button type="button" onClick={onCancel}>
          Huỷ
        </button>
      </div>
    </li>
  );
}

export function AutoReplyView({ account }: { account: Account }) {
  const toast = useToast();
  const dialogs = useDialogs();
  const accountId = account.id;

  const [enabled, setEnabled] = useState(false);
  const [rules, setRules] = useState<Rule[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [overrides, setOverrides] = useState<Override[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setForm] = useState<RuleForm>(newForm);

  const rulesRef = useRef(rules);
  rulesRef.current = rules;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Only the newest load is applied; each answer is used on its own and one
  // failure is shown once.
  const seq = useRef(0);
  const logLoad = useLoadFailure();
  const rulesLoad = useLoadFailure();
  const load = useCallback(async () => {
    const mine = ++seq.current;
    const [s, r, l, o] = await Promise.allSettled([
      Api.accountSettings(accountId),
      Api.listAutoReplies(accountId),
      Api.autoReplyLog(accountId, LOG_LIMIT),
      Api.listThreadAutoReply(accountId),
    ]);
    if (!alive.current || mine !== seq.current) return;
    if (s.status === "fulfilled") setEnabled(!!(s.value as { autoReplyEnabled?: boolean } | null)?.autoReplyEnabled);
    if (o.status === "fulfilled") setOverrides(list<Override>(o.value));
    if (r.status === "fulfilled") {
      setRules(list<Rule>(r.value));
      rulesLoad.loadDone();
    } else rulesLoad.loadFailed(r.reason);
    if (l.status === "fulfilled") {
      setLog(list<LogEntry>(l.value));
      logLoad.loadDone();
    } else logLoad.loadFailed(l.reason);
    const failed = [s, r, l, o].find((x) => x.status === "rejected") as PromiseRejectedResult | undefined;
    if (failed) toast(errorText(failed.reason));
  }, [accountId, toast, logLoad.loadDone, logLoad.loadFailed, rulesLoad.loadDone, rulesLoad.loadFailed]);

  useEffect(() => {
    void load();
  }, [load]);
  useEvent(Api.onAutoReply, () => void load());
  useEvent(Api.onThreadAutoReply, () => void load());

  // The other fields come fresh from the core, so a pause set meanwhile (the
  // tray, another screen) is kept. The switch shows the new state until the
  // next load, whether the save went through or not; the missing-rule hint
  // follows either way (after a failure in the same toast as the core's text,
  // since a second toast would replace the first).
  const switching = useRef(false);
  const switchAutoReply = async (on: boolean) => {
    if (switching.current) return;
    switching.current = true;
    setEnabled(on);
    let failure: string | null = null;
    try {
      const s = (await Api.accountSettings(accountId)) as Record<string, unknown>;
      await Api.saveAccountSettings(accountId, { ...s, autoReplyEnabled: on });
    } catch (e) {
      failure = errorText(e);
    } finally {
      switching.current = false;
    }
    const hint = on && !rulesRef.current.some((r) => r.enabled) ? NO_RULE_HINT : null;
    if (failure !== null) toast(hint ? `${failure} — ${hint}` : failure);
    else if (hint) toast(hint);
  };

  const openNew = () => {
    setEditing("new");
    setForm(newForm());
  };
  const openRule = (rule: Rule) => {
    setEditing(rule.id);
    setForm(formFromRule(rule));
  };

  const saveForm = async () => {
    if (editing === null) return;
    const out = ruleToSave(accountId, editing, form, rules);
    if ("error" in out) {
      toast(out.error);
      return;
    }
    try {
      await Api.saveAutoReply(out.record);
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (out.heldOff) toast(`Đã lưu, luật để tắt. ${placeholderNote(out.heldOff)}`);
    if (!alive.current) return;
    setEditing(null);
    await load();
  };

  const flipRule = async (rule: Rule) => {
    try {
      await Api.saveAutoReply(toggledRule(accountId, rule));
    } catch (e) {
      toast(errorText(e));
    }
    await load();
  };

  const deleteRule = async (rule: Rule) => {
    const ok = await dialogs.confirm(deleteQuestion(rule), { okLabel: "Xoá", danger: true });
    if (!ok) return;
    try {
      await Api.deleteAutoReply(rule.id);
    } catch (e) {
      toast(errorText(e));
    }
    await load();
  };

  const clearOverride = async (o: Override) => {
    try {
      await Api.clearThreadAutoReply(accountId, o.targetId);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const { replied, failed } = todayCounts(log);
  const rulesOn = rules.filter((r) => r.enabled).length;
  const gaps = new Map(rules.map((r) => [r.id, replyPlaceholder(r.reply)]));
  const editor = (
    <RuleEditor form={form} setForm={setForm} onSave={() => void saveForm()} onCancel={() => setEditing(null)} />
  );

  return (
    <div className="split autoreply-view">
      <section className="list-column">
        <div className="toolbar">
          <h3 className="autoreply-title">Trả lời tự động</h3>
          <Toggle
            checked={enabled}
            onChange={(on) => void switchAutoReply(on)}
            label={enabled ? "Đang bật" : "Đang tắt"}
            title="Bật/tắt trả lời tự động cho tài khoản này"
          />
          <span className="grow" />
          <button type="button" title="Đọc lại nhật ký" onClick={() => void load()}>
            ⟳ Làm mới
          </button>
        </div>
        <h4 className="autoreply-sub">Đã trả lời gần đây</h4>
        <div className="muted" data-testid="autoreply-summary">
          Hôm nay đã trả lời {replied} tin
          {failed > 0 && <span className="err">, {failed} lỗi</span>}
          {` · ${rulesOn}/${rules.length} luật đang bật · `}
          {enabled ? "tool đọc tin chưa đọc mỗi 5 giây khi cửa sổ Zalo đang mở" : "bật công tắc để bắt đầu trả lời"}
        </div>
        <div className="table-wrap">
          {logLoad.failure !== null ? (
            <LoadFailed error={logLoad.failure} onRetry={() => void load()} />
          ) : log.length === 0 ? (
            <div className="empty muted">
              Chưa trả lời ai. Khi có tin nhắn đến khớp từ khoá, dòng trả lời sẽ hiện ở đây kèm tin gốc và nội dung đã
              gửi.
            </div>
          ) : (
            <table className="jobs-table autoreply-log">
              <colgroup>
                <col className="col-ago" />
                <col className="col-who" />
                <col />
                <col />
              </colgroup>
              <thead>
                <tr>
                  <th>Lúc</th>
                  <th>Ai</th>
                  <th>Tin đến</th>
                  <th>Đã trả lời</th>
                </tr>
              </thead>
              <tbody>
                {log.map((e) => {
                  const bad = hasError(e);
                  return (
                    <tr key={e.id} className={bad ? "log-row err" : "log-row"} data-id={e.id}>
                      <td className="nowrap" title={formatDateTime(e.at)}>
                        {formatAgo(e.at)}
                      </td>
                      <td>
                        <div className="ellipsis" title={e.targetName}>
                          {e.targetName}
                        </div>
                      </td>
                      <td className="wrap" title={e.incoming}>
                        {e.incoming}
                      </td>
                      {bad ? (
                        <td className="wrap err" title={e.error ?? ""}>
                          Lỗi: {e.error}
                        </td>
                      ) : (
                        <td className="wrap" title={e.reply}>
                          {e.reply}
                        </td>
                      )}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      </section>

      <section className="panel-column">
        <div className="card-head">
          <h3>Luật trả lời ({rules.length})</h3>
          <button type="button" className="primary" disabled={editing === "new"} onClick={openNew}>
            + Thêm luật
          </button>
        </div>
        {overrides.length > 0 && (
          <div className="override-box" data-testid="overrides">
            <h4 className="autoreply-sub">Cài riêng theo hội thoại ({overrides.length})</h4>
            <div className="muted small">
              Đặt từ tab Zalo (nút "🤖 Tự trả lời" trên hội thoại). "Bật" trả lời mọi tin đến của hội thoại đó, kể cả
              khi công tắc chung tắt; "Tắt" bỏ qua mọi luật.
            </div>
            <ul className="override-list">
              {overrides.map((o) => (
                <li key={o.targetId} className="override-row">
                  <span className="ellipsis grow" title={o.targetName || o.targetId}>
                    {o.targetName || o.targetId}
                  </span>
                  {o.mode === "off" ? (
                    <span className="err small">Tắt</span>
                  ) : (
                    <span className="ok small ellipsis" title={o.label}>
                      Bật · {o.label}
                    </span>
                  )}
                  <button type="button" title="Trở về theo luật chung" onClick={() => void clearOverride(o)}>
                    Bỏ
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
        <div className="muted small">
          Tin mới khớp từ khoá thì trả lời ngay, luật đứng trên được ưu tiên. Có dùng biến và spintax. Tin của chính mình
          và tin đã đọc không tính. Chỗ nào có [điền …] trong luật mẫu thì sửa cho đúng shop của bạn.
        </div>
        {rulesLoad.failure !== null && <LoadFailed error={rulesLoad.failure} onRetry={() => void load()} />}
        {rulesLoad.failure === null && rules.length === 0 && editing === null && (
          <div className="muted">Chưa có luật nào.</div>
        )}
        <ul className="rule-list" hidden={rulesLoad.failure !== null && editing === null}>
          {/* a rule deleted elsewhere while open stays editable */}
          {(editing === "new" || (editing !== null && !rules.some((r) => r.id === editing))) && editor}
          {rules.map((r) =>
            editing === r.id ? (
              <Fragment key={r.id}>{editor}</Fragment>
            ) : (
              <li key={r.id} className={r.enabled ? "rule-item" : "rule-item faded"} data-id={r.id}>
                <div>
                  <strong>{keywordPieces(r.keywords).join(" · ")}</strong>{" "}
                  <span className="muted small">{ruleDetails(r)}</span>
                </div>
                <pre>{r.reply}</pre>
                {gaps.get(r.id) && (
                  <div className="warn small" data-testid="rule-gap">
                    ⚠ {placeholderNote(gaps.get(r.id)!)}
                  </div>
                )}
                <div className="button-row">
                  <button
                    type="button"
                    disabled={!r.enabled && !!gaps.get(r.id)}
                    title={!r.enabled && gaps.get(r.id) ? placeholderNote(gaps.get(r.id)!) : undefined}
                    onClick={() => void flipRule(r)}
                  >
                    {r.enabled ? "Tắt" : "Bật"}
                  </button>
                  <button type="button" onClick={() => openRule(r)}>
                    Sửa
                  </button>
                  <button type="button" className="danger" onClick={() => void deleteRule(r)}>
                    Xoá
                  </button>
                </div>
              </li>
            ),
          )}
        </ul>
      </section>
    </div>
  );
}
