// The send screen: recipients on the left, the message and its schedule on the
// right; the whole form is queued as one batch through add_jobs.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { clearDrafts, useDraft } from "../lib/drafts";
import { errorText } from "../lib/format";
import {
  ContactRow,
  EXCLUDED_TAG,
  filterContacts,
  importedRecipients,
  kindSegments,
  recipientSummary,
  sendHandOver,
  type Recipient,
} from "../lib/recipients";
import { storageGet, storageSet } from "../lib/storage";
import { useToast } from "../lib/toast";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";
import { NumberField } from "../lib/NumberField";
import { VariableChips } from "../lib/widgets";
import {
  expandGroups,
  fileName,
  hasBraceGroup,
  isRecurring,
  type Member,
  MODES,
  NUMBER_BOUNDS,
  pastStartQuestion,
  planBatch,
  pressKey,
  roundStarts,
  scheduleText,
  selectedRecipients,
  successText,
  targetOf,
  WEEKDAY_LABELS,
  WEEKDAY_ORDER,
} from "./logic";

export interface Template {
  id: string;
  accountId: string;
  name: string;
  text: string;
  images: string[];
  splitImages: boolean;
  createdAt: number;
  updatedAt: number;
}

const viCompare = new Intl.Collator("vi").compare;

const BUSY_TEXT = "Đang tạo lệnh…";

export function SendView({ account, onQueued }: { account: Account; onQueued: () => void }) {
  const toast = useToast();
  const dialogs = useDialogs();
  const accountId = account.id;
  const key = (field: string) => `send:${accountId}:${field}`;

  // The contacts screen's hand-over replaces the selection draft, once.
  const handed = useRef<string[] | undefined | null>(null);
  if (handed.current === null) handed.current = sendHandOver.take(accountId);

  const [selected, setSelected] = useDraft<string[]>(key("selected"), () => [], handed.current);
  const [text, setText] = useDraft(key("text"), () => "");
  const textField = useRef<HTMLTextAreaElement>(null);
  const [when, setWhen] = useDraft(key("when"), () => "");
  const [gap, setGap] = useDraft(key("gap"), () => 8);
  const [mode, setMode] = useDraft<string>(key("mode"), () => "once");
  const [repeat, setRepeat] = useDraft(key("repeat"), () => 2);
  const [repeatEvery, setRepeatEvery] = useDraft(key("repeatEvery"), () => 60);
  const [startDate, setStartDate] = useDraft(key("startDate"), () => "");
  const [endDate, setEndDate] = useDraft(key("endDate"), () => "");
  const [sendTime, setSendTime] = useDraft(key("sendTime"), () => "08:00");
  const [weekdays, setWeekdays] = useDraft<number[]>(key("weekdays"), () => [1, 3, 5]);
  const [monthDay, setMonthDay] = useDraft(key("monthDay"), () => 1);
  const [images, setImages] = useDraft<string[]>(key("images"), () => []);
  const [batchName, setBatchName] = useDraft(key("batchName"), () => "");
  const [templateId, setTemplateId] = useDraft(key("templateId"), () => "");
  const [perMember, setPerMember] = useDraft(key("perMember"), () => false);

  const [contacts, setContacts] = useState<Recipient[]>([]);
  const [imported, setImported] = useState<Recipient[]>([]);
  const [search, setSearch] = useState("");
  const [kind, setKind] = useState("all");
  const [tag, setTag] = useState("");
  const [sort, setSort] = useState<"recent" | "name">("recent");
  const [templates, setTemplates] = useState<Template[]>([]);
  const [preview, setPreview] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  // From a press of a send button until its answer: the buttons stay
  // disabled, and the ref turns away a second click of the same moment.
  const [creating, setCreating] = useState(false);
  const pressing = useRef(false);
  const [split, setSplitState] = useState(() => storageGet("splitImages") === "1");
  const setSplit = (on: boolean) => {
    setSplitState(on);
    storageSet("splitImages", on ? "1" : "0");
  };

  const { failure, loadFailed, loadDone } = useLoadFailure();
  const [contactsTry, setContactsTry] = useState(0);
  useEffect(() => {
    let alive = true;
    Api.listContacts(accountId).then(
      (list) => {
        if (!alive) return;
        setContacts(Array.isArray(list) ? (list as Recipient[]) : []);
        loadDone();
      },
      (e) => {
        if (!alive) return;
        toast(errorText(e));
        loadFailed(e);
      },
    );
    setImported(importedRecipients.load(accountId));
    return () => {
      alive = false;
    };
  }, [accountId, toast, contactsTry, loadFailed, loadDone]);

  const loadTemplates = useCallback(async () => {
    try {
      const list = await Api.listTemplates(accountId);
      setTemplates(Array.isArray(list) ? (list as Template[]) : []);
    } catch {
      // the choice simply stays empty
    }
  }, [accountId]);
  useEffect(() => void loadTemplates(), [loadTemplates]);

  const all = useMemo(() => [...contacts, ...imported], [contacts, imported]);
  const shown = useMemo(() => filterContacts(all, { filter: search, kind, tag, sort }), [all, search, kind, tag, sort]);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const picked = useMemo(() => selectedRecipients(all, selectedSet), [all, selectedSet]);
  const excludedPicked = picked.filter((r) => r.excluded).length;
  const shownPicked = shown.filter((r) => selectedSet.has(r.id)).length;
  const hasGroup = picked.some((r) => r.kind === "group");

  const labels = useMemo(() => {
    const set = new Set<string>();
    for (const c of contacts) for (const t of c.tags ?? []) set.add(t);
    return [...set].sort(viCompare);
  }, [contacts]);
  const excludedCount = contacts.filter((c) => c.excluded).length;

  const schedule = { mode, startDate, endDate, sendTime, weekdays, monthDay };
  const rounds = useMemo(
    () => (isRecurring(mode) ? roundStarts({ mode, startDate, endDate, sendTime, weekdays, monthDay }) : null),
    [mode, startDate, endDate, sendTime, weekdays, monthDay],
  );

  const noContent = text.trim() === "" && images.length === 0;
  const cannotSend = noContent || picked.length === 0;
  const cannotRecur =
    cannotSend ||
    !startDate ||
    !endDate ||
    !sendTime ||
    !rounds ||
    rounds.length === 0 ||
    (mode === "weekdays" && weekdays.length === 0);

  const toggle = (id: string) =>
    setSelected((cur) => (cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id]));
  const selectShown = () =>
    setSelected((cur) => {
      const have = new Set(cur);
      return [...cur, ...shown.map((r) => r.id).filter((id) => !have.has(id))];
    });
  const unselectShown = () => {
    const drop = new Set(shown.map((r) => r.id));
    setSelected((cur) => cur.filter((id) => !drop.has(id)));
  };

  const chosen = templates.find((t) => t.id === templateId) ?? null;
  const chooseTemplate = (id: string) => {
    setTemplateId(id);
    const t = templates.find((x) => x.id === id);
    if (!t) return;
    setText(t.text);
    setImages(t.images ?? []);
    setPreview(null);
    if ((t.images ?? []).length > 0) setSplit(!!t.splitImages);
  };

  const saveTemplate = async () => {
    const name = await dialogs.prompt("Tên mẫu tin", chosen?.name ?? "", { okLabel: "Lưu mẫu" });
    if (name === null) return;
    const update = chosen !== null && chosen.name === name.trim();
    try {
      const saved = (await Api.saveTemplate({
        accountId,
        id: update ? chosen!.id : null,
        name,
        text,
        images,
        splitImages: split,
      })) as Template;
      await loadTemplates();
      if (saved && saved.id) setTemplateId(saved.id);
      const savedName = saved?.name ?? name;
      toast(update ? `Đã cập nhật mẫu "${savedName}"` : `Đã lưu mẫu "${savedName}"`);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const deleteTemplate = async () => {
    if (!chosen) return;
    const ok = await dialogs.confirm(`Xoá mẫu "${chosen.name}"?`, { okLabel: "Xoá", danger: true });
    if (!ok) return;
    try {
      await Api.deleteTemplate(chosen.id);
      setTemplateId("");
      await loadTemplates();
    } catch (e) {
      toast(errorText(e));
    }
  };

  const showPreview = async () => {
    try {
      const out = await Api.renderPreview(text, picked[0]?.name ?? "Nguyễn Văn A");
      setPreview(String(out ?? ""));
    } catch (e) {
      toast(errorText(e));
    }
  };

  const addImages = async () => {
    try {
      const paths = await Api.pickImages();
      setImages((cur) => {
        const out = [...cur];
        for (const p of paths) if (!out.includes(p)) out.push(p);
        return out;
      });
    } catch (e) {
      toast(errorText(e));
    }
  };

  // The values of the moment of the click go out even if the tab is left
  // while groups are being read; the drafts cleared afterwards are this
  // account's only.
  const create = async (now: boolean) => {
    if (pressing.current) return;
    pressing.current = true;
    setCreating(true);
    try {
      await createBatch(now, pressKey());
    } finally {
      pressing.current = false;
      setCreating(false);
    }
  };

  const createBatch = async (now: boolean, requestKey: string) => {
    const form = {
      ...schedule,
      text,
      when,
      gap,
      repeat,
      repeatEvery,
      images,
      batchName,
      split,
    };
    const check = planBatch(accountId, [], form, now);
    if ("error" in check) {
      toast(check.error);
      return;
    }
    const past = pastStartQuestion(check.args, Date.now() / 1000);
    if (past !== null && !(await dialogs.confirm(past, { okLabel: "Gửi ngay" }))) return;
    let targets = picked.filter((r) => !r.excluded).map(targetOf);
    const groups = picked.filter((r) => r.kind === "group");
    if (perMember && groups.length > 0) {
      const stem = { text: "" };
      const stop = await Api.onMembersProgress(accountId, (p) => {
        if (p) setProgress(`${stem.text}: ${p.done}${p.total ? `/${p.total}` : ""}`);
      }).catch(() => null);
      try {
        targets = await expandGroups(
          targets,
          groups,
          async (g) => {
            stem.text = `Đang đọc thành viên "${g.name}"`;
            setProgress(stem.text);
            return (await Api.listGroupMembers(accountId, g.id, g.name)) as Member[];
          },
          (name) => toast(`Nhóm "${name}": không đọc được thành viên nào (cộng đồng ẩn danh sách?)`),
        );
      } catch (e) {
        toast(errorText(e));
        return;
      } finally {
        if (stop) stop();
        setProgress(null);
      }
      if (targets.length === 0) {
        toast("Không có người nhận nào sau khi tách nhóm thành thành viên");
        return;
      }
    }
    const plan = planBatch(accountId, targets, form, now);
    if ("error" in plan) {
      toast(plan.error);
      return;
    }
    const a = plan.args;
    let jobs: unknown;
    try {
      jobs = await Api.addJobs(
        a.accountId,
        a.targets,
        a.text,
        a.runAt,
        a.gapSecs,
        a.images,
        a.repeat,
        a.repeatEverySecs,
        a.roundStarts,
        a.splitImages,
        a.batchName,
        requestKey,
      );
    } catch (e) {
      toast(errorText(e));
      return;
    }
    toast(successText(mode, Array.isArray(jobs) ? jobs.length : 0, plan.rounds, excludedPicked));
    setText("");
    setImages([]);
    setBatchName("");
    setTemplateId("");
    setPreview(null);
    setSelected([]);
    clearDrafts(`send:${accountId}:`);
    onQueued();
  };

  const emptyText =
    all.length === 0
      ? "Chưa có người nhận. Sang tab Danh bạ để đồng bộ từ Zalo hoặc thêm từ file."
      : "Không có bạn bè hoặc nhóm nào khớp bộ lọc.";

  return (
    <div className="split send-view">
      <section className="list-column">
        <div className="toolbar">
          <input
            className="grow"
            value={search}
            placeholder="🔍 Tìm theo tên…"
            onChange={(e) => setSearch(e.target.value)}
          />
          <select title="Thứ tự danh sách" value={sort} onChange={(e) => setSort(e.target.value as "recent" | "name")}>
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
            title="Chọn thêm mọi dòng đang hiện theo bộ lọc"
            disabled={shown.length === 0 || shownPicked === shown.length}
            onClick={selectShown}
          >
            Chọn {shown.length} đang hiện
          </button>
          <button type="button" disabled={shownPicked === 0} onClick={unselectShown}>
            Bỏ chọn{shownPicked > 0 ? ` ${shownPicked}` : ""}
          </button>
        </div>
        <div className="muted small" data-testid="send-summary">
          {all.length} người nhận trong danh bạ · đã chọn {recipientSummary(picked)}
          {excludedPicked > 0 ? ` · ${excludedPicked} loại trừ sẽ bị bỏ qua` : ""}
        </div>
        <div className="contact-list">
          {failure !== null ? (
            <LoadFailed error={failure} onRetry={() => setContactsTry((n) => n + 1)} />
          ) : shown.length === 0 ? (
            <div className="muted empty">{emptyText}</div>
          ) : (
            shown.map((c) => (
              <ContactRow key={`${c.kind}:${c.id}`} c={c} selected={selectedSet.has(c.id)} onToggle={() => toggle(c.id)} />
            ))
          )}
        </div>
      </section>

      <section className="form-column card">
        <h3>
          Gửi từ "{account.name}" tới {recipientSummary(picked)}
        </h3>
        <div className="toolbar">
          <select
            className="grow"
            title="Chọn mẫu tin đã lưu"
            value={templateId}
            onChange={(e) => chooseTemplate(e.target.value)}
          >
            <option value="">— Mẫu tin đã lưu —</option>
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            title="Lưu nội dung và ảnh hiện tại thành mẫu"
            disabled={noContent}
            onClick={() => void saveTemplate()}
          >
            Lưu mẫu
          </button>
          {chosen && (
            <button type="button" className="danger" onClick={() => void deleteTemplate()}>
              Xoá mẫu
            </button>
          )}
        </div>
        <textarea
          ref={textField}
          rows={6}
          spellCheck={false}
          aria-label="Nội dung tin nhắn"
          value={text}
          placeholder={"Nội dung tin nhắn… (có thể để trống nếu chỉ gửi ảnh)\nVD: {Chào|Hi} {name}, hôm nay {weekday} shop có hàng mới"}
          onChange={(e) => {
            setText(e.target.value);
            setPreview(null);
          }}
        />
        <VariableChips
          spintaxTitle="Mỗi tin chọn ngẫu nhiên một cách viết, tránh gửi hàng loạt nội dung giống hệt nhau"
          field={textField}
          value={text}
          onInsert={(next) => {
            setText(next);
            setPreview(null);
          }}
        >
          {hasBraceGroup(text) && (
            <button type="button" className="link" onClick={() => void showPreview()}>
              Xem trước
            </button>
          )}
        </VariableChips>
        {preview !== null && (
          <div className="preview">
            <div className="muted small">Ví dụ tin sẽ gửi (mỗi người nhận một bản riêng):</div>
            <pre>{preview}</pre>
          </div>
        )}
        <div className="toolbar">
          <button type="button" onClick={() => void addImages()}>
            🖼 Thêm ảnh
          </button>
          {images.length > 0 && (
            <button type="button" onClick={() => setImages([])}>
              Xoá ảnh ({images.length})
            </button>
          )}
        </div>
        {images.length > 0 && (
          <>
            <ul className="image-list">
              {images.map((p) => (
                <li key={p} title={p}>
                  {fileName(p)}
                  <button
                    type="button"
                    className="link"
                    aria-label={`Bỏ ${fileName(p)}`}
                    onClick={() => setImages((cur) => cur.filter((x) => x !== p))}
                  >
                    ✕
                  </button>
                </li>
              ))}
            </ul>
            <label className="check">
              <input type="checkbox" checked={split} onChange={(e) => setSplit(e.target.checked)} />
              Gửi ảnh và chữ thành 2 tin riêng (ảnh trước, chữ sau)
            </label>
          </>
        )}
        {hasGroup && (
          <label
            className="check"
            title="Mở nhóm, mở hồ sơ từng thành viên rồi nhắn riêng. Cộng đồng ẩn danh sách thành viên thì chỉ được vài người."
          >
            <input type="checkbox" checked={perMember} onChange={(e) => setPerMember(e.target.checked)} />
            Gửi riêng cho từng thành viên của nhóm đã chọn (không gửi vào nhóm)
          </label>
        )}
        {progress !== null && <div className="notice">{progress}…</div>}
        <label className="field">
          Tên chiến dịch (để trống = tự đặt theo nội dung)
          <input
            value={batchName}
            spellCheck={false}
            placeholder="VD: Khuyến mãi 20/10"
            onChange={(e) => setBatchName(e.target.value)}
          />
        </label>
        <label className="field">
          Cách nhau giữa mỗi người nhận (giây)
          <NumberField name="gapSecs" {...NUMBER_BOUNDS.gap} value={gap} onChange={setGap} />
          <span className="muted small">Trong một lượt, gửi lần lượt từng người, mỗi người cách nhau chừng này giây.</span>
        </label>
        <label className="field">
          Lặp lại
          <select value={mode} onChange={(e) => setMode(e.target.value)}>
            {MODES.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        {mode === "count" && (
          <>
            <label className="field">
              Số lần lặp lại (gửi lại toàn bộ danh sách)
              <NumberField name="repeat" {...NUMBER_BOUNDS.repeat} value={repeat} onChange={setRepeat} />
            </label>
            <label className="field">
              Cách nhau giữa mỗi lần lặp (phút)
              <NumberField
                name="repeatEvery"
                {...NUMBER_BOUNDS.repeatEvery}
                value={repeatEvery}
                onChange={setRepeatEvery}
              />
              <span className="muted small">Gửi xong một lượt thì chờ chừng này phút rồi gửi lượt tiếp theo.</span>
            </label>
          </>
        )}
        {isRecurring(mode) ? (
          <>
            {mode === "weekdays" && (
              <div className="field">
                Gửi vào các thứ
                <div className="toolbar">
                  {WEEKDAY_ORDER.map((d) => (
                    <label key={d} className="check">
                      <input
                        type="checkbox"
                        checked={weekdays.includes(d)}
                        onChange={(e) =>
                          setWeekdays((cur) => (e.target.checked ? [...cur, d] : cur.filter((x) => x !== d)))
                        }
                      />
                      {WEEKDAY_LABELS[d]}
                    </label>
                  ))}
                </div>
              </div>
            )}
            {mode === "monthly" && (
              <label className="field">
                Ngày trong tháng (1–31)
                <NumberField name="monthDay" {...NUMBER_BOUNDS.monthDay} value={monthDay} onChange={setMonthDay} />
              </label>
            )}
            <label className="field">
              Giờ gửi
              <input type="time" value={sendTime} onChange={(e) => setSendTime(e.target.value)} />
            </label>
            <div className="pair">
              <label className="field">
                Ngày bắt đầu
                <input type="date" value={startDate} onChange={(e) => setStartDate(e.target.value)} />
              </label>
              <label className="field">
                Ngày kết thúc
                <input type="date" value={endDate} onChange={(e) => setEndDate(e.target.value)} />
              </label>
            </div>
            <div className="muted small" data-testid="schedule-text">
              {scheduleText(schedule, rounds, picked.length)}
            </div>
          </>
        ) : (
          <label className="field">
            Hẹn giờ bắt đầu (cho nút Lên lịch)
            <input type="datetime-local" value={when} onChange={(e) => setWhen(e.target.value)} />
          </label>
        )}
        <div className="toolbar">
          {isRecurring(mode) ? (
            <button
              type="button"
              className="primary"
              data-testid="send-recurring"
              disabled={cannotRecur || creating}
              onClick={() => void create(false)}
            >
              {creating ? BUSY_TEXT : "Lên lịch lặp"}
            </button>
          ) : (
            <>
              <button
                type="button"
                className="primary"
                data-testid="send-now"
                disabled={cannotSend || creating}
                onClick={() => void create(true)}
              >
                {creating ? BUSY_TEXT : "Gửi ngay"}
              </button>
              <button
                type="button"
                data-testid="send-schedule"
                disabled={cannotSend || !when || creating}
                onClick={() => void create(false)}
              >
                {creating ? BUSY_TEXT : "Lên lịch"}
              </button>
            </>
          )}
        </div>
        <div className="muted small">
          Tin được gửi tuần tự qua cửa sổ Zalo của tài khoản. Không thao tác trong cửa sổ đó khi đang gửi.
        </div>
      </section>
    </div>
  );
}
