// The compose tab: tick stored groups, write one post with up to ten
// pictures, then post it at once, schedule it, or try it on one group.
import { useCallback, useEffect, useRef, useState } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { clearDrafts, useDraft } from "../lib/drafts";
import { errorText, formatDateTime, PAST_START_QUESTION } from "../lib/format";
import { useEvent } from "../lib/hooks";
import { useToast } from "../lib/toast";
import { VariableChips } from "../lib/widgets";
import { NumberField } from "../lib/NumberField";
import { addImages, confirmText, GAP_BOUNDS, gapSummary, imageFileName, JITTER_BOUNDS, MAX_IMAGES } from "./compose";
import {
  type FbGroup,
  fbComposeHandOver,
  filterGroups,
  fromDateTimeInput,
  type GroupSource,
  groupSourceLabels,
  isOtherProfile,
  RECENT_POST_SECS,
  skippedBySchedule,
  toDateTimeInput,
} from "./groups";
import { GroupTags } from "./GroupTags";
import { isFacebookUrl } from "./urls";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";

export const START_LEAD_SECS = 120;

export function FbComposeView({
  account,
  onOpenFacebook,
  onQueued,
}: {
  account: Account;
  onOpenFacebook: () => void;
  onQueued: () => void;
}) {
  const toast = useToast();
  const dialogs = useDialogs();
  const accountId = account.id;
  const profileId = account.fbProfileId ?? null;
  const key = (f: string) => `fbcompose:${accountId}:${f}`;

  const handed = useRef<string[] | undefined | null>(null);
  if (handed.current === null) handed.current = fbComposeHandOver.get(accountId);
  useEffect(() => {
    fbComposeHandOver.delete(accountId);
  }, [accountId]);

  const [picked, setPicked] = useDraft<string[]>(key("picked"), () => [], handed.current ?? undefined);
  const [text, setText] = useDraft(key("text"), () => "");
  const textField = useRef<HTMLTextAreaElement>(null);
  const [images, setImages] = useDraft<string[]>(key("images"), () => []);
  const [startAt, setStartAt] = useDraft(key("startAt"), () => toDateTimeInput(Math.floor(Date.now() / 1000) + START_LEAD_SECS));
  const [gapMin, setGapMin] = useDraft(key("gapMin"), () => 45);
  const [jitterMin, setJitterMin] = useDraft(key("jitterMin"), () => 20);

  const [groups, setGroups] = useState<FbGroup[]>([]);
  const [filter, setFilter] = useState("");
  const [source, setSource] = useState<GroupSource>("all");
  const [hideOther, setHideOther] = useState(true);
  const [running, setRunning] = useState<null | "queue" | "dry">(null);

  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    try {
      const list = await Api.fbListGroups(accountId);
      loadDone();
      setGroups(Array.isArray(list) ? (list as FbGroup[]) : []);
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

  const nowMs = Date.now();
  const base = hideOther && profileId ? groups.filter((g) => !isOtherProfile(g, profileId)) : groups;
  const shown = filterGroups(base, filter, source);
  const otherCount = groups.filter((g) => isOtherProfile(g, profileId)).length;
  const pickedSet = new Set(picked);
  const ticked = groups.filter((g) => pickedSet.has(g.id));
  const willSkip = ticked.filter((g) => skippedBySchedule(g, profileId));
  const skipOther = willSkip.filter((g) => isOtherProfile(g, profileId)).length;
  const willJoin = ticked.filter((g) => !g.joined && !skippedBySchedule(g, profileId));
  const recent = ticked.filter((g) => g.lastPostedAt && nowMs / 1000 - g.lastPostedAt < RECENT_POST_SECS);
  const hasContent = text.trim() !== "" || images.length > 0;
  const searchCount = groups.filter((g) => g.source === "search").length;
  const importCount = groups.filter((g) => g.source === "import").length;
  const shownTicked = shown.filter((g) => pickedSet.has(g.id));

  const toggle = (id: string) =>
    setPicked((cur) => (cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id]));

  const openGroup = async (g: FbGroup) => {
    try {
      await Api.zaloCall(accountId, "navigate", { url: g.url });
      onOpenFacebook();
    } catch (e) {
      toast(errorText(e));
    }
  };

  const pickImages = async () => {
    try {
      const chosen = await Api.pickImages();
      setImages((cur) => addImages(cur, chosen));
    } catch (e) {
      toast(errorText(e));
    }
  };

  const submit = async (mode: "now" | "schedule") => {
    if (ticked.length === 0) return toast("Tích ít nhất một nhóm");
    if (!hasContent) return toast("Nhập nội dung hoặc chọn ảnh");
    const nowSecs = Math.floor(Date.now() / 1000);
    const start = mode === "now" ? nowSecs : fromDateTimeInput(startAt);
    if (!Number.isFinite(start)) return toast("Giờ bắt đầu không hợp lệ");
    // A start already past is said, and posting then starts at once.
    const past = mode === "schedule" && start < nowSecs;
    const message = confirmText(
      past ? "now" : mode,
      { n: ticked.length, recent: recent.length, skip: willSkip.length, join: willJoin.length },
      gapMin,
      jitterMin,
      formatDateTime(Math.max(start, nowSecs)),
    );
    const ok = await dialogs.confirm(
      past ? `${PAST_START_QUESTION}\nGiờ đã hẹn: ${formatDateTime(start)}.\n\n${message}` : message,
      { okLabel: mode === "now" ? "Đăng" : past ? "Đăng ngay" : "Lên lịch" },
    );
    if (!ok) return;
    setRunning("queue");
    try {
      const out = await Api.fbSchedulePosts(accountId, ticked.map((g) => g.id), text, images, start, gapMin, jitterMin);
      const n = Array.isArray(out) ? out.length : 0;
      toast(
        mode === "now"
          ? `Đã xếp ${n} bài, bài đầu đăng trong vài giây (tôn trọng giờ im lặng / hạn mức). Theo dõi ở tab Lịch đăng.`
          : `Đã xếp ${n} bài vào lịch. Theo dõi ở tab Lịch đăng.`,
      );
      setText("");
      setImages([]);
      setPicked([]);
      clearDrafts(`fbcompose:${accountId}:`);
      onQueued();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setRunning(null);
    }
  };

  const dryRun = async () => {
    if (ticked.length !== 1) return toast("Thử khô cần đúng một nhóm được tích");
    if (!hasContent) return toast("Nhập nội dung hoặc chọn ảnh");
    setRunning("dry");
    try {
      const out = (await Api.fbCreatePost(accountId, ticked[0].id, text, images, true)) as { error?: string | null } | null;
      toast(out?.error || "Thử khô xong: điền được vào ô soạn bài rồi đóng lại, không đăng.");
    } catch (e) {
      toast(errorText(e));
    } finally {
      setRunning(null);
    }
  };

  const sources: Array<[GroupSource, string]> = [
    ["all", "Tất cả"],
    ["joined", groupSourceLabels.joined],
  ];
  if (searchCount > 0) sources.push(["search", groupSourceLabels.search]);
  if (importCount > 0) sources.push(["import", groupSourceLabels.import]);
  const blocked = ticked.length === 0 || !hasContent || running !== null;

  return (
    <div className="split fb-compose">
      <section className="list-column">
        <input
          className="search"
          placeholder="🔍 Lọc theo tên nhóm…"
          spellCheck={false}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <div className="toolbar">
          <div className="segmented">
            {sources.map(([s, label]) => (
              <button key={s} type="button" className={source === s ? "active" : undefined} onClick={() => setSource(s)}>
                {label}
              </button>
            ))}
          </div>
          <button
            type="button"
            disabled={shown.length === 0 || shownTicked.length === shown.length}
            onClick={() => setPicked((cur) => [...new Set([...cur, ...shown.map((g) => g.id)])])}
          >
            Chọn {shown.length} đang hiện
          </button>
          <button
            type="button"
            disabled={shownTicked.length === 0}
            onClick={() => {
              const drop = new Set(shown.map((g) => g.id));
              setPicked((cur) => cur.filter((id) => !drop.has(id)));
            }}
          >
            Bỏ chọn{shownTicked.length > 0 ? ` ${shownTicked.length}` : ""}
          </button>
        </div>
        <div className="muted small" data-testid="compose-count">
          {base.length} nhóm{account.fbProfileName ? ` của "${account.fbProfileName}"` : " trong danh sách"} · đã tích{" "}
          {ticked.length}
          {willSkip.length > 0 ? ` · ${willSkip.length} sẽ bị bỏ qua` : ""}
          {otherCount > 0 && (
            <label className="inline-check">
              {" "}
              <input type="checkbox" checked={!hideOther} onChange={(e) => setHideOther(!e.target.checked)} /> hiện cả{" "}
              {otherCount} nhóm của hồ sơ khác
            </label>
          )}
        </div>
        {failure !== null && <LoadFailed error={failure} onRetry={() => void load()} />}
        <div className="contact-list" hidden={failure !== null}>
          {shown.map((g) => (
            <div
              key={g.id}
              className={pickedSet.has(g.id) ? "contact-row selected-line" : "contact-row"}
              onClick={() => toggle(g.id)}
            >
              <input type="checkbox" aria-label={`Chọn ${g.name}`} checked={pickedSet.has(g.id)} onChange={() => toggle(g.id)} onClick={(e) => e.stopPropagation()} />
              <span className="ellipsis fb-row-name" title={g.name}>
                {g.name}
              </span>
              <GroupTags group={g} nowMs={nowMs} profileId={profileId} />
              {isFacebookUrl(g.url) && (
                <button
                  type="button"
                  title="Mở trang nhóm trong tab Facebook"
                  aria-label="Mở trang nhóm"
                  onClick={(e) => {
                    e.stopPropagation();
                    void openGroup(g);
                  }}
                >
                  ↗
                </button>
              )}
            </div>
          ))}
          {groups.length > 0 && shown.length === 0 && <div className="muted empty">Không có nhóm nào khớp bộ lọc.</div>}
          {groups.length === 0 && (
            <div className="muted empty">
              Chưa có nhóm nào. Sang tab Nhóm để đọc nhóm đã tham gia, tìm theo từ khoá hoặc nhập CSV.
            </div>
          )}
        </div>
      </section>
      <section className="panel-column card fb-composer">
        <h3>
          Đăng từ "{account.name}" vào {ticked.length} nhóm
        </h3>
        {account.fbProfileName && (
          <div className="small">
            Đăng dưới tên <b>{account.fbProfileName}</b>
            {account.fbProfileKind === "page" ? " (trang)" : " (cá nhân)"}; muốn đăng dưới tên khác thì chuyển hồ sơ
            trong tab Facebook trước khi lên lịch.
          </div>
        )}
        {(recent.length > 0 || willSkip.length > 0 || willJoin.length > 0) && (
          <div className="notice" data-testid="compose-notice">
            {recent.length > 0 && <div>{recent.length} nhóm đã được đăng trong 7 ngày gần đây.</div>}
            {willSkip.length > 0 && (
              <div>
                {willSkip.length} nhóm sẽ bị bỏ qua (riêng tư chưa tham gia / không cho đăng
                {skipOther > 0 ? ` / ${skipOther} đọc dưới hồ sơ khác` : ""}).
              </div>
            )}
            {willJoin.length > 0 && (
              <div>{willJoin.length} nhóm công khai chưa tham gia: tool bấm Tham gia trước khi đăng, cần duyệt thì bỏ qua.</div>
            )}
          </div>
        )}
        <textarea
          ref={textField}
          rows={7}
          spellCheck={false}
          aria-label="Nội dung"
          placeholder={"Nội dung bài viết. Mỗi dòng là một đoạn.\nDùng {Chào|Hi} để mỗi nhóm một cách viết, {name} = tên nhóm."}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <VariableChips
          field={textField}
          value={text}
          onInsert={setText}
          spintaxTitle="Mỗi nhóm chọn ngẫu nhiên một cách viết, tránh trùng nội dung"
        />
        <div className="toolbar">
          <button type="button" disabled={images.length >= MAX_IMAGES} onClick={() => void pickImages()}>
            🖼 Thêm ảnh ({images.length}/{MAX_IMAGES})
          </button>
          {images.length > 0 && (
            <button type="button" onClick={() => setImages([])}>
              Xoá ảnh ({images.length})
            </button>
          )}
        </div>
        {images.length > 0 && (
          <div className="image-list">
            {images.map((p) => (
              <span key={p} className="tag" title={p}>
                {imageFileName(p)}{" "}
                <button type="button" className="link" aria-label={`Bỏ ảnh ${imageFileName(p)}`} onClick={() => setImages((cur) => cur.filter((x) => x !== p))}>
                  ✕
                </button>
              </span>
            ))}
          </div>
        )}
        <div className="fb-numbers">
          <label>
            Cách nhau giữa mỗi nhóm (phút)
            <NumberField name="gapMin" {...GAP_BOUNDS} value={gapMin} onChange={setGapMin} />
          </label>
          <label>
            Chờ thêm ngẫu nhiên tối đa (phút)
            <NumberField name="jitterMin" {...JITTER_BOUNDS} value={jitterMin} onChange={setJitterMin} />
          </label>
        </div>
        <label>
          Hẹn giờ bắt đầu (cho nút Lên lịch)
          <input type="datetime-local" value={startAt} onChange={(e) => setStartAt(e.target.value)} />
        </label>
        <div className="muted small" data-testid="compose-summary">
          {gapSummary(ticked.length, gapMin, jitterMin)}
        </div>
        <div className="toolbar">
          <button type="button" className="primary" disabled={blocked} onClick={() => void submit("now")}>
            {running === "queue" ? "Đang xếp…" : "Đăng ngay"}
          </button>
          <button type="button" disabled={blocked} onClick={() => void submit("schedule")}>
            Lên lịch
          </button>
          {ticked.length === 1 && (
            <button
              type="button"
              className="link"
              title="Điền vào hộp soạn bài của nhóm rồi đóng lại, không đăng"
              disabled={!hasContent || running !== null}
              onClick={() => void dryRun()}
            >
              {running === "dry" ? "Đang thử…" : "Thử khô"}
            </button>
          )}
        </div>
        <div className="muted small">
          Bài được đăng lần lượt trong webview Facebook của tài khoản, tôn trọng giờ im lặng và hạn mức bài mỗi ngày ở
          Cài đặt (mặc định 50 bài/ngày, tài khoản mới nên hạ xuống). Một nhóm không nên quá một bài mỗi tuần. Nội dung
          đang soạn được giữ khi bạn chuyển tab.
        </div>
      </section>
    </div>
  );
}
