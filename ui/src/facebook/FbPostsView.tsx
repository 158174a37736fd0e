// The post schedule: the account's posts grouped into campaigns, the posting
// state, pause and resume, and the actions on posts.
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { errorText, formatDateTime } from "../lib/format";
import { useCoalescedEvent, usePoll } from "../lib/hooks";
import { useRunWithToast, useToast } from "../lib/toast";
import { isTemplateText } from "../jobs/logic";
import {
  type Campaign,
  campaignKey,
  campaignState,
  errorClipboardText,
  type FbPost,
  fbPostCampaigns,
  type FbSchedulerInfo,
  isPostDone,
  isPostFailed,
  isPostRequeueable,
  postResultText,
  postStatusLabel,
  postStatusStyle,
  postTime,
} from "./posts";
import { isFacebookUrl } from "./urls";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";

export const POSTS_POLL_MS = 10_000;
export const POSTS_CHANGED_COALESCE_MS = 250;
export const POSTS_LIMIT = 2000;

function CampaignBar({ c }: { c: Campaign }) {
  const whole = Math.max(1, c.total);
  const done = (c.done / whole) * 100;
  const failed = (c.failed / whole) * 100;
  const rest = ((c.skipped + c.cancelled) / whole) * 100;
  return (
    <div className="batch-bar" title={`${c.done + c.failed + c.skipped + c.cancelled}/${c.total}`}>
      <svg viewBox="0 0 100 6" preserveAspectRatio="none" aria-hidden="true">
        <rect className="seg-done" x={0} y={0} width={done} height={6} />
        <rect className="seg-failed" x={done} y={0} width={failed} height={6} />
        <rect className="seg-cancelled" x={done + failed} y={0} width={rest} height={6} />
      </svg>
    </div>
  );
}

// A stored address: a link into the account window when it is a Facebook
// page, else plain text.
function PageLink({ url, label, open }: { url: string | null; label: string; open: (url: string) => void }) {
  if (isFacebookUrl(url))
    return (
      <button type="button" className="link" onClick={() => open(url)}>
        {label}
      </button>
    );
  return <span className="muted">{url}</span>;
}

export function FbPostsView({ account, onOpenFacebook }: { account: Account; onOpenFacebook: () => void }) {
  const toast = useToast();
  const run = useRunWithToast();
  const dialogs = useDialogs();
  const accountId = account.id;

  const [posts, setPosts] = useState<FbPost[]>([]);
  const [info, setInfo] = useState<FbSchedulerInfo | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());

  const sent = useRef(0);
  const applied = useRef(0);
  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    const seq = ++sent.current;
    let answers: [unknown, unknown];
    try {
      answers = await Promise.all([Api.fbListPosts(accountId, POSTS_LIMIT), Api.fbSchedulerInfo(accountId)]);
    } catch (e) {
      if (seq > applied.current) {
        toast(errorText(e));
        loadFailed(e);
      }
      return;
    }
    if (seq <= applied.current) return;
    applied.current = seq;
    loadDone();
    const list = (Array.isArray(answers[0]) ? answers[0] : []) as FbPost[];
    setPosts(list);
    setInfo(answers[1] as FbSchedulerInfo);
    const ids = new Set(list.map((p) => p.id));
    setTicked((cur) => {
      const next = new Set([...cur].filter((id) => ids.has(id)));
      return next.size === cur.size ? cur : next;
    });
    const keys = new Set(list.map(campaignKey));
    setSelected((cur) => (cur !== null && keys.size > 0 && !keys.has(cur) ? null : cur));
  }, [accountId, toast, loadFailed, loadDone]);

  usePoll(load, POSTS_POLL_MS);
  useCoalescedEvent(Api.onFbPostsChanged, () => void load(), POSTS_CHANGED_COALESCE_MS);

  const campaigns = fbPostCampaigns(posts);
  const selectedCampaign = campaigns.find((c) => c.id === selected) ?? null;
  const shown = selectedCampaign ? posts.filter((p) => campaignKey(p) === selectedCampaign.id) : posts;
  const paused = info?.paused ?? false;

  const headBox = useRef<HTMLInputElement>(null);
  const allTicked = shown.length > 0 && shown.every((p) => ticked.has(p.id));
  const someTicked = shown.some((p) => ticked.has(p.id));
  useEffect(() => {
    if (headBox.current) headBox.current.indeterminate = someTicked && !allTicked;
  }, [someTicked, allTicked]);

  const openPage = (url: string) =>
    run(async () => {
      await Api.zaloCall(accountId, "navigate", { url });
      onOpenFacebook();
    });

  const postNow = (list: FbPost[]) =>
    run(async () => {
      const usable = list.filter(isPostRequeueable);
      if (usable.length === 0) {
        toast("Không có bài nào chạy được (bài đang đăng hoặc đã đăng thì bỏ qua)");
        return;
      }
      const k = usable.filter((p) => p.status === "skipped").length;
      if (k > 0) {
        const ok = await dialogs.confirm(
          `${k} bài đã bị bỏ qua vì nhóm không cho đăng; thử lại vẫn có thể bị bỏ qua. Tiếp tục?`,
          { okLabel: "Thử lại" },
        );
        if (!ok) return;
      }
      let n = 0;
      for (const p of usable) n += Number(await Api.fbPostNow(p.id)) || 0;
      toast(
        paused
          ? `Đã đưa ${n} bài lên đầu hàng, nhưng lịch đang tạm dừng — bấm "Tiếp tục đăng" để đăng`
          : `Đã đưa ${n} bài lên đầu hàng, vòng lặp sẽ đăng trong vài giây (tôn trọng giờ im lặng / hạn mức)`,
      );
    });

  const cancel = (list: FbPost[], phrase: string) =>
    run(async () => {
      const queued = list.filter((p) => p.status === "queued");
      if (queued.length === 0) {
        toast("Không có bài chờ nào trong số đó");
        return;
      }
      const ok = await dialogs.confirm(`Huỷ ${queued.length} bài chờ ${phrase}?`, { okLabel: "Huỷ bài", danger: true });
      if (!ok) return;
      for (const p of queued) await Api.fbCancelPost(p.id);
      toast(`Đã huỷ ${queued.length} bài`);
    });

  const remove = (list: FbPost[], phrase: string) =>
    run(async () => {
      const doomed = list.filter((p) => p.status !== "posting");
      if (doomed.length === 0) {
        toast("Không có bài nào xoá được");
        return;
      }
      const ok = await dialogs.confirm(
        `Xoá ${doomed.length} bài ${phrase} khỏi lịch sử? Bài đã lên Facebook không bị xoá; bài đang chờ sẽ không được đăng nữa.`,
        { okLabel: "Xoá", danger: true },
      );
      if (!ok) return;
      try {
        for (const p of doomed) await Api.fbDeletePost(p.id);
      } finally {
        // The core sends no event for deletions: reload once, whether the
        // loop finished or stopped at a failure, so the table shows what is left.
        const gone = new Set(doomed.map((p) => p.id));
        setTicked((cur) => new Set([...cur].filter((id) => !gone.has(id))));
        void load();
      }
      toast(`Đã xoá ${doomed.length} bài`);
    });

  const togglePause = () =>
    run(async () => {
      const s = (await Api.accountSettings(accountId)) as Record<string, unknown>;
      await Api.saveAccountSettings(accountId, { ...s, schedulerPaused: !paused });
      await load();
    });

  const copyError = async (p: FbPost) => {
    try {
      await Api.copyText(errorClipboardText(p));
      toast("Đã sao chép lỗi");
    } catch {
      toast("Không sao chép được");
    }
  };

  const flip = (set: (f: (cur: Set<string>) => Set<string>) => void, id: string) =>
    set((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const tickedShown = shown.filter((p) => ticked.has(p.id));
  const requeueTicked = tickedShown.filter(isPostRequeueable);
  const queuedTicked = tickedShown.filter((p) => p.status === "queued");
  const doneShown = shown.filter(isPostDone);
  const failedShown = shown.filter(isPostFailed);
  const waiting = shown.filter((p) => p.status === "queued" || p.status === "posting").length;

  const notices: string[] = [];
  if (info) {
    if (info.paused) notices.push(`⏸ Lịch đăng của "${account.name}" đang tạm dừng, bài chưa đăng sẽ chờ.`);
    if (info.quietNow)
      notices.push("🌙 Đang trong khung giờ im lặng, bài sẽ đăng khi hết giờ. Đổi ở tab Cài đặt → Giờ đăng an toàn.");
    if (info.capped) notices.push(`🚦 Đã đăng đủ ${info.dailyCap} bài hôm nay, phần còn lại chờ sang ngày mai.`);
    if (info.busy)
      notices.push(
        "⏳ Cửa sổ Facebook của tài khoản đang được dùng (đăng bài / đọc nhóm / tìm nhóm); việc khác xếp hàng chờ tới lượt.",
      );
  }
  const campaignNameOf = (batchId: string) => campaigns.find((c) => c.id === batchId)?.name ?? batchId;

  return (
    <div className={campaigns.length > 0 ? "jobs-view with-batches" : "jobs-view"}>
      {campaigns.length > 0 && (
        <aside className="batch-column">
          <div className="batch-head">
            <strong>Chiến dịch ({campaigns.length})</strong>
            {info && info.dailyCap > 0 && (
              <span className="muted small">
                Hôm nay: {info.postedToday}/{info.dailyCap}
              </span>
            )}
          </div>
          <button
            type="button"
            className={selected === null ? "batch-entry all active" : "batch-entry all"}
            onClick={() => setSelected(null)}
          >
            Tất cả bài <span className="muted">{posts.length}</span>
          </button>
          {campaigns.map((c) => {
            const st = campaignState(c);
            const isSel = c.id === selected;
            const finished = c.done + c.failed + c.skipped + c.cancelled;
            const select = () => setSelected(isSel ? null : c.id);
            const own = posts.filter((p) => campaignKey(p) === c.id);
            const phrase = `của chiến dịch "${c.name}"`;
            return (
              <div
                key={c.id}
                role="button"
                tabIndex={0}
                data-testid={`campaign-${c.id}`}
                className={isSel ? "batch-entry active" : "batch-entry"}
                onClick={select}
                onKeyDown={(e) => {
                  if (e.key === "Enter") select();
                }}
              >
                <div className="batch-title">
                  <span className="ellipsis" title={c.name}>
                    {c.name}
                  </span>
                  <span className={`small ${st.cls}`}>{st.label}</span>
                </div>
                <CampaignBar c={c} />
                <div className="small muted">
                  {c.done}/{c.total} đã đăng
                  {c.failed > 0 && <span className="err"> · {c.failed} lỗi</span>}
                  {c.skipped > 0 && ` · ${c.skipped} bỏ qua`}
                  {c.queued > 0 && ` · ${c.queued} chờ`}
                  {c.cancelled > 0 && ` · ${c.cancelled} huỷ`}
                  {` · ${Math.round((100 * finished) / Math.max(1, c.total))}% · ${formatDateTime(c.createdAt)}`}
                </div>
                {isSel && (
                  <div className="batch-actions" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
                    {c.failed + c.skipped > 0 && (
                      <button type="button" onClick={() => void postNow(own.filter(isPostFailed))}>
                        Thử lại {c.failed + c.skipped} lỗi / bỏ qua
                      </button>
                    )}
                    {c.queued > 0 && (
                      <button type="button" onClick={() => void cancel(own, phrase)}>
                        Huỷ {c.queued} chờ
                      </button>
                    )}
                    <button type="button" className="danger" disabled={c.posting > 0} onClick={() => void remove(own, phrase)}>
                      Xoá
                    </button>
                  </div>
                )}
              </div>
            );
          })}
        </aside>
      )}
      <section className="jobs-part">
        {notices.length > 0 && (
          <div className="notice">
            {notices.map((n) => (
              <div key={n}>{n}</div>
            ))}
          </div>
        )}
        <div className="toolbar">
          <button type="button" className={paused ? "primary" : undefined} onClick={() => void togglePause()}>
            {paused ? "▶ Tiếp tục đăng" : "⏸ Tạm dừng đăng"}
          </button>
          <button type="button" onClick={() => void load()}>
            Làm mới
          </button>
          <button type="button" disabled={requeueTicked.length === 0} onClick={() => void postNow(requeueTicked)}>
            ▶ Đăng ngay đã chọn ({requeueTicked.length})
          </button>
          <button type="button" disabled={queuedTicked.length === 0} onClick={() => void cancel(queuedTicked, "đã chọn")}>
            Huỷ chờ đã chọn ({queuedTicked.length})
          </button>
          <span className="separator" />
          <button type="button" className="danger" disabled={tickedShown.length === 0} onClick={() => void remove(tickedShown, "đã chọn")}>
            Xoá đã chọn ({tickedShown.length})
          </button>
          <button
            type="button"
            className="danger"
            disabled={doneShown.length === 0}
            onClick={() => void remove(doneShown, `đã đăng (${doneShown.length})`)}
          >
            Xoá đã đăng
          </button>
          <button
            type="button"
            className="danger"
            disabled={failedShown.length === 0}
            onClick={() => void remove(failedShown, `lỗi / bỏ qua (${failedShown.length})`)}
          >
            Xoá lỗi
          </button>
          <button
            type="button"
            className="danger"
            disabled={shown.length === 0}
            onClick={() => void remove(shown, selectedCampaign ? "của chiến dịch này" : "trong toàn bộ lịch")}
          >
            Xoá tất cả
          </button>
        </div>
        <div className="muted small" data-testid="posts-summary">
          {selectedCampaign ? `Chiến dịch "${selectedCampaign.name}": ` : ""}
          {waiting} chờ · {doneShown.length} đã đăng · {failedShown.length} lỗi / bỏ qua
          {ticked.size > 0 ? ` · đã chọn ${ticked.size}` : ""}
          {info ? ` · hôm nay ${info.postedToday}${info.dailyCap > 0 ? `/${info.dailyCap}` : ""} bài` : ""}
          {info && !info.paused && !info.quietNow && !info.capped && info.queued > 0 && info.nextRunAt
            ? ` · bài tiếp theo lúc ${formatDateTime(info.nextRunAt)}`
            : ""}
        </div>
        {failure !== null && <LoadFailed error={failure} onRetry={() => void load()} />}
        <div className="table-wrap" hidden={failure !== null}>
          <table className="jobs-table">
            <thead>
              <tr>
                <th className="col-check">
                  <input
                    ref={headBox}
                    type="checkbox"
                    title="Chọn tất cả"
                    checked={allTicked}
                    onChange={(e) => setTicked(e.target.checked ? new Set(shown.map((p) => p.id)) : new Set())}
                  />
                </th>
                <th className="col-time">Thời gian</th>
                <th className="col-target">Nhóm</th>
                <th>Nội dung</th>
                <th className="col-status">Trạng thái</th>
                <th className="col-result">Kết quả</th>
                <th className="col-actions" />
              </tr>
            </thead>
            <tbody>
              {shown.length === 0 && (
                <tr>
                  <td colSpan={7} className="muted empty">
                    Chưa có bài nào. Vào tab Đăng bài, tích nhóm, soạn bài rồi Đăng ngay hoặc Lên lịch.
                  </td>
                </tr>
              )}
              {shown.map((p) => (
                <Fragment key={p.id}>
                  <tr
                    className={`job-row${ticked.has(p.id) ? " selected-line" : ""}`}
                    onClick={() => flip(setExpanded, p.id)}
                  >
                    <td onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={`Chọn ${p.groupName}`}
                        checked={ticked.has(p.id)}
                        onChange={() => flip(setTicked, p.id)}
                      />
                    </td>
                    <td className="nowrap">{formatDateTime(postTime(p))}</td>
                    <td title={p.groupUrl}>{p.groupName}</td>
                    <td className="job-text">
                      {p.images.length > 0 && <span className="tag">🖼{p.images.length}</span>}
                      {p.text ? p.text : p.images.length > 0 ? <span className="muted">(chỉ ảnh)</span> : null}
                    </td>
                    <td className={postStatusStyle(p.status)}>
                      {postStatusLabel(p.status)}
                      {p.attempts > 0 ? ` · thử lại ${p.attempts}` : ""}
                    </td>
                    <td className="job-result" title={p.error ?? undefined}>
                      {postResultText(p)}
                    </td>
                    <td className="nowrap" onClick={(e) => e.stopPropagation()}>
                      {p.postUrl && isFacebookUrl(p.postUrl) && (
                        <button type="button" onClick={() => void openPage(p.postUrl as string)}>
                          Xem bài
                        </button>
                      )}
                      {isPostRequeueable(p) && (
                        <button type="button" onClick={() => void postNow([p])}>
                          {p.status === "queued" ? "Đăng ngay" : "Thử lại"}
                        </button>
                      )}
                      {p.status === "queued" && (
                        <button type="button" onClick={() => void cancel([p], "này")}>
                          Huỷ
                        </button>
                      )}
                      {p.status !== "queued" && p.status !== "posting" && (
                        <button type="button" className="danger" onClick={() => void remove([p], "này")}>
                          Xoá
                        </button>
                      )}
                    </td>
                  </tr>
                  {expanded.has(p.id) && (
                    <tr className="job-detail">
                      <td colSpan={7}>
                        <div>
                          <b>Nhóm:</b> {p.groupName} <PageLink url={p.groupUrl} label="mở nhóm" open={(u) => void openPage(u)} />
                          {p.batchId && (
                            <>
                              {" · "}
                              <b>Chiến dịch:</b> {campaignNameOf(p.batchId)}
                            </>
                          )}
                        </div>
                        {p.profileName && (
                          <div>
                            <b>Đăng dưới tên:</b> {p.profileName}
                          </div>
                        )}
                        <div>
                          <b>Lên lịch:</b> {formatDateTime(p.runAt || p.createdAt)} · <b>Trạng thái:</b>{" "}
                          {postStatusLabel(p.status)}
                          {isPostDone(p) && p.postedAt ? ` · đăng lúc ${formatDateTime(p.postedAt)}` : ""}
                          {p.attempts > 0 ? ` · đã thử lại ${p.attempts} lần` : ""}
                        </div>
                        <div>
                          <b>Nội dung {isTemplateText(p.text) ? "mẫu" : "đầy đủ"}</b>
                          {p.text ? <pre>{p.text}</pre> : <div className="muted">(không có chữ)</div>}
                        </div>
                        {p.images.length > 0 && (
                          <div>
                            <b>Ảnh ({p.images.length})</b>
                            <pre>{p.images.join("\n")}</pre>
                          </div>
                        )}
                        {p.postUrl && (
                          <div>
                            <b>Link bài:</b>{" "}
                            {isFacebookUrl(p.postUrl) ? (
                              <button type="button" className="link" onClick={() => void openPage(p.postUrl as string)}>
                                {p.postUrl}
                              </button>
                            ) : (
                              <span>{p.postUrl}</span>
                            )}
                          </div>
                        )}
                        {p.error && (
                          <div>
                            <b>Kết quả đầy đủ</b>{" "}
                            <button type="button" className="link" onClick={() => void copyError(p)}>
                              sao chép
                            </button>
                            <pre className={p.status === "failed" ? "err" : undefined}>{p.error}</pre>
                          </div>
                        )}
                      </td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        </div>
        <div className="muted small">
          Bấm vào một chiến dịch để chỉ xem bài của nó. Bấm vào một dòng để xem đầy đủ nội dung và kết quả. Bài được đăng
          lần lượt trong cửa sổ Facebook của tài khoản; khi tool đang thao tác, trang Facebook hiện lớp phủ và không nhận
          bấm.
        </div>
      </section>
    </div>
  );
}
