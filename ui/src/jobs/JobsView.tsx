// The jobs screen: the account's batches with their progress, its jobs, and
// the actions on them. Everything shown comes from the last load.
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { Api, type Account } from "../lib/api";
import { useDialogs } from "../lib/dialogs";
import { errorText, formatDateTime } from "../lib/format";
import { useCoalescedEvent, usePoll } from "../lib/hooks";
import { LoadFailed, useLoadFailure } from "../lib/LoadFailed";
import { useRunWithToast, useToast } from "../lib/toast";
import {
  BATCH_JOBS_LIMIT,
  BATCHES_LIMIT,
  batchPercent,
  batchState,
  countText,
  isRunnable,
  isTemplateText,
  type Batch,
  type Job,
  JOBS_LIMIT,
  jobResultText,
  resultFields,
  runNowText,
  type SchedulerInfo,
  technicalText,
} from "./logic";

// The page's answer as labelled fields; the stored text itself behind a toggle.
function JobResult({ result }: { result: string }) {
  const fields = resultFields(result);
  return (
    <>
      {fields && (
        <dl className="result-fields" data-testid="result-fields">
          {fields.map(([label, value], i) => (
            <div key={i}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      <details className="technical">
        <summary>Chi tiết kỹ thuật</summary>
        <pre>{technicalText(result)}</pre>
      </details>
    </>
  );
}

// Bursts of jobs-changed (a batch being created, a round going out) make one load.
export const JOBS_CHANGED_COALESCE_MS = 250;
export const JOBS_POLL_MS = 10_000;

function BatchBar({ b }: { b: Batch }) {
  const whole = Math.max(1, b.total);
  const done = (b.done / whole) * 100;
  const failed = (b.failed / whole) * 100;
  const cancelled = (b.cancelled / whole) * 100;
  const finished = b.done + b.failed + b.cancelled;
  return (
    <div className="batch-bar" title={`${finished}/${b.total}`}>
      <svg viewBox="0 0 100 6" preserveAspectRatio="none" aria-hidden="true">
        <rect className="seg-done" x={0} y={0} width={done} height={6} />
        <rect className="seg-failed" x={done} y={0} width={failed} height={6} />
        <rect className="seg-cancelled" x={done + failed} y={0} width={cancelled} height={6} />
      </svg>
    </div>
  );
}

interface Retried {
  retried: number;
  maybeSent: number;
}

export function JobsView({ account }: { account: Account }) {
  const toast = useToast();
  const run = useRunWithToast();
  const dialogs = useDialogs();
  const accountId = account.id;

  const [jobs, setJobs] = useState<Job[]>([]);
  const [batches, setBatches] = useState<Batch[]>([]);
  const [info, setInfo] = useState<SchedulerInfo | null>(null);
  const [batchId, setBatchId] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());

  const batchRef = useRef(batchId);
  batchRef.current = batchId;

  // Loads overlap (poll, event, buttons); answers are applied only when they
  // belong to a load newer than the last one applied, so a slow old answer
  // (for another batch, say) never replaces a newer one.
  const sent = useRef(0);
  const applied = useRef(0);
  const { failure, loadFailed, loadDone } = useLoadFailure();
  const load = useCallback(async () => {
    const seq = ++sent.current;
    const bid = batchRef.current;
    let answers: [unknown, unknown, unknown];
    try {
      answers = await Promise.all([
        bid ? Api.listJobs(accountId, BATCH_JOBS_LIMIT, bid) : Api.listJobs(accountId, JOBS_LIMIT, null),
        Api.listBatches(accountId, BATCHES_LIMIT),
        Api.schedulerInfo(accountId),
      ]);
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
    const list = (Array.isArray(answers[0]) ? answers[0] : []) as Job[];
    const bl = (Array.isArray(answers[1]) ? answers[1] : []) as Batch[];
    setJobs(list);
    setBatches(bl);
    setInfo(answers[2] as SchedulerInfo);
    const ids = new Set(list.map((j) => j.id));
    setTicked((cur) => {
      const next = new Set([...cur].filter((id) => ids.has(id)));
      return next.size === cur.size ? cur : next;
    });
    if (bid && bl.length > 0 && !bl.some((b) => b.id === bid)) setBatchId((cur) => (cur === bid ? null : cur));
  }, [accountId, toast, loadFailed, loadDone]);

  // A change of the selected batch restarts the period and loads at once.
  const poll = useCallback(() => void load(), [load, batchId]);
  usePoll(poll, JOBS_POLL_MS);

  useCoalescedEvent(Api.onJobsChanged, () => void load(), JOBS_CHANGED_COALESCE_MS);

  const paused = info?.paused ?? false;
  const done = jobs.filter((j) => j.status === "done").length;
  const pending = jobs.filter((j) => j.status === "pending").length;
  const failed = jobs.filter((j) => j.status === "failed").length;
  const runnableTicked = jobs.filter((j) => ticked.has(j.id) && isRunnable(j)).map((j) => j.id);
  const allTicked = jobs.length > 0 && jobs.every((j) => ticked.has(j.id));
  const someTicked = jobs.some((j) => ticked.has(j.id));
  const selectedBatch = batches.find((b) => b.id === batchId) ?? null;
  const limit = batchId ? BATCH_JOBS_LIMIT : JOBS_LIMIT;
  const counted = (n: number) => countText(n, jobs.length, limit);

  const headBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (headBox.current) headBox.current.indeterminate = someTicked && !allTicked;
  }, [someTicked, allTicked]);

  const togglePause = () =>
    run(async () => {
      const s = (await Api.accountSettings(accountId)) as Record<string, unknown>;
      await Api.saveAccountSettings(accountId, { ...s, schedulerPaused: !paused });
      await load();
    });

  // The danger question for `n` jobs that may have gone out already.
  const confirmMayBeOut = (n: number) =>
    dialogs.confirm(`${n} tin có thể đã gửi — gửi lại?`, { okLabel: "Gửi lại", danger: true });

  const runNow = (ids: string[]) =>
    run(async () => {
      const doneCount = jobs.filter((j) => ids.includes(j.id) && j.status === "done").length;
      if (doneCount > 0) {
        const ok = await dialogs.confirm(
          `Gửi lại ${doneCount} tin đã gửi? Người nhận sẽ nhận thêm một lần nữa.`,
          { okLabel: "Gửi lại" },
        );
        if (!ok) return;
      }
      // A failed job whose send was pressed may already be out, as in the batch retry.
      const mayBeOut = jobs.filter((j) => ids.includes(j.id) && j.status === "failed" && j.pressedAt != null).length;
      if (mayBeOut > 0 && !(await confirmMayBeOut(mayBeOut))) return;
      const n = Number(await Api.runJobsNow(ids));
      toast(runNowText(n, info));
    });

  const deleteTicked = () =>
    run(async () => {
      const ids = jobs.filter((j) => ticked.has(j.id)).map((j) => j.id);
      if (ids.length === 0) {
        toast("Chưa chọn lệnh nào");
        return;
      }
      const ok = await dialogs.confirm(`Xoá ${ids.length} lệnh đã chọn? (Lệnh đang chạy sẽ được giữ lại.)`, {
        okLabel: "Xoá",
        danger: true,
      });
      if (!ok) return;
      const n = await Api.deleteJobs(ids);
      setTicked(new Set());
      toast(`Đã xoá ${n} lệnh`);
    });

  const clearStatus = (status: "done" | "pending") =>
    run(async () => {
      const label = status === "done" ? `đã gửi (${counted(done)})` : `chưa gửi (${counted(pending)})`;
      const ok = await dialogs.confirm(`Xoá tất cả lệnh ${label}?`, { okLabel: "Xoá", danger: true });
      if (!ok) return;
      const n = await Api.clearJobs(status, accountId);
      toast(`Đã xoá ${n} lệnh`);
    });

  const clearAll = () =>
    run(async () => {
      const ok = await dialogs.confirm("Xoá TẤT CẢ lệnh trong lịch gửi? (Lệnh đang chạy sẽ được giữ lại.)", {
        okLabel: "Xoá tất cả",
        danger: true,
      });
      if (!ok) return;
      const n = await Api.clearJobs(null, accountId);
      setTicked(new Set());
      toast(`Đã xoá ${n} lệnh`);
    });

  // Jobs whose send was pressed may be out already: the batch retry leaves
  // them, and they go again only when the user says so for that count.
  const retryBatch = (b: Batch) =>
    run(async () => {
      const out = (await Api.retryBatch(b.id)) as Retried;
      const queued = (n: number) =>
        paused ? `Đã đưa ${n} lệnh lỗi vào hàng chờ, bộ lập lịch đang tạm dừng` : `Đang gửi lại ${n} lệnh lỗi`;
      const left = out.maybeSent;
      toast(left > 0 ? `${queued(out.retried)}; giữ lại ${left} tin có thể đã gửi` : queued(out.retried));
      if (left === 0) return;
      if (!(await confirmMayBeOut(left))) return;
      const again = (await Api.retryBatch(b.id, true)) as Retried;
      toast(queued(again.retried));
    });

  const cancelBatch = (b: Batch) =>
    run(async () => {
      const ok = await dialogs.confirm(`Huỷ ${b.pending} lệnh chưa gửi của chiến dịch "${b.name}"?`, {
        okLabel: "Huỷ lệnh",
        danger: true,
      });
      if (!ok) return;
      const n = await Api.cancelBatch(b.id);
      toast(`Đã huỷ ${n} lệnh`);
    });

  const renameBatch = (b: Batch) =>
    run(async () => {
      const name = await dialogs.prompt("Tên chiến dịch", b.name, { okLabel: "Đổi tên" });
      if (name === null || name.trim() === "" || name.trim() === b.name) return;
      await Api.renameBatch(b.id, name.trim());
    });

  const deleteBatch = (b: Batch) =>
    run(async () => {
      const ok = await dialogs.confirm(`Xoá chiến dịch "${b.name}" và toàn bộ ${b.total} lệnh của nó?`, {
        okLabel: "Xoá",
        danger: true,
      });
      if (!ok) return;
      await Api.deleteBatch(b.id);
      setBatchId((cur) => (cur === b.id ? null : cur));
    });

  const quiet = (p: Promise<unknown>) => void p.catch(() => {});

  const toggleTick = (id: string) =>
    setTicked((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const toggleExpand = (id: string) =>
    setExpanded((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const batchName = (id: string) => batches.find((b) => b.id === id)?.name ?? id;

  const notices: string[] = [];
  if (info) {
    if (info.paused) notices.push(`⏸ Lịch gửi của "${account.name}" đang tạm dừng, tin chưa gửi sẽ chờ.`);
    if (info.quietNow)
      notices.push(
        `🌙 Đang trong khung giờ im lặng (${info.quietFrom}–${info.quietTo}), tin sẽ gửi khi hết giờ. Đổi ở tab Cài đặt.`,
      );
    if (info.capped) notices.push(`🚦 Đã gửi đủ ${info.dailyCap} tin hôm nay, phần còn lại chờ sang ngày mai.`);
  }

  return (
    <div className={batches.length > 0 ? "jobs-view with-batches" : "jobs-view"}>
      {batches.length > 0 && (
        <aside className="batch-column">
          <div className="batch-head">
            <strong>Chiến dịch ({batches.length})</strong>
            {info && info.dailyCap > 0 && (
              <span className="muted small">
                Hôm nay: {info.sentToday}/{info.dailyCap}
              </span>
            )}
          </div>
          <button
            type="button"
            className={batchId === null ? "batch-entry all active" : "batch-entry all"}
            onClick={() => setBatchId(null)}
          >
            Tất cả lệnh <span className="muted">{jobs.length}</span>
          </button>
          {batches.map((b) => {
            const st = batchState(b);
            const isSel = b.id === batchId;
            return (
              <div
                key={b.id}
                role="button"
                tabIndex={0}
                data-testid={`batch-${b.id}`}
                className={isSel ? "batch-entry active" : "batch-entry"}
                onClick={() => setBatchId(isSel ? null : b.id)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") setBatchId(isSel ? null : b.id);
                }}
              >
                <div className="batch-title">
                  <span className="ellipsis" title={b.name}>
                    {b.name}
                  </span>
                  <span className={`small ${st.cls}`}>{st.label}</span>
                </div>
                <BatchBar b={b} />
                <div className="small muted">
                  {b.done}/{b.total} đã gửi
                  {b.failed > 0 && <span className="err"> · {b.failed} lỗi</span>}
                  {b.pending > 0 && ` · ${b.pending} chờ`}
                  {b.cancelled > 0 && ` · ${b.cancelled} huỷ`}
                  {` · ${batchPercent(b)}%`}
                </div>
                {isSel && (
                  <div className="batch-actions" onClick={(e) => e.stopPropagation()}>
                    {b.failed > 0 && (
                      <button type="button" onClick={() => void retryBatch(b)}>
                        Gửi lại {b.failed} lỗi
                      </button>
                    )}
                    {b.pending > 0 && (
                      <button type="button" onClick={() => void cancelBatch(b)}>
                        Huỷ {b.pending} chờ
                      </button>
                    )}
                    <button type="button" onClick={() => void renameBatch(b)}>
                      Đổi tên
                    </button>
                    <button
                      type="button"
                      className="danger"
                      disabled={b.running > 0}
                      onClick={() => void deleteBatch(b)}
                    >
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
            {paused ? "▶ Tiếp tục gửi" : "⏸ Tạm dừng gửi"}
          </button>
          <button type="button" onClick={() => void load()}>
            Làm mới
          </button>
          <button type="button" disabled={runnableTicked.length === 0} onClick={() => void runNow(runnableTicked)}>
            ▶ Chạy ngay đã chọn ({runnableTicked.length})
          </button>
          <span className="separator" />
          <button type="button" className="danger" disabled={ticked.size === 0} onClick={() => void deleteTicked()}>
            Xoá đã chọn ({ticked.size})
          </button>
          <button type="button" className="danger" disabled={done === 0} onClick={() => void clearStatus("done")}>
            Xoá lịch đã gửi
          </button>
          <button
            type="button"
            className="danger"
            disabled={pending === 0}
            onClick={() => void clearStatus("pending")}
          >
            Xoá lịch chưa gửi
          </button>
          <button type="button" className="danger" disabled={jobs.length === 0} onClick={() => void clearAll()}>
            Xoá tất cả
          </button>
        </div>
        <div className="muted small" data-testid="jobs-summary">
          {selectedBatch ? `Chiến dịch "${selectedBatch.name}": ` : ""}
          {pending} chờ · {done} xong · {failed} lỗi
          {ticked.size > 0 ? ` · đã chọn ${ticked.size}` : ""}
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
                    onChange={(e) => setTicked(e.target.checked ? new Set(jobs.map((j) => j.id)) : new Set())}
                  />
                </th>
                <th className="col-time">Thời gian</th>
                <th className="col-target">Người nhận</th>
                <th>Nội dung</th>
                <th className="col-status">Trạng thái</th>
                <th className="col-result">Kết quả</th>
                <th className="col-actions" />
              </tr>
            </thead>
            <tbody>
              {jobs.length === 0 && (
                <tr>
                  <td colSpan={7} className="muted empty">
                    Chưa có lệnh gửi nào. Vào tab Bạn bè hoặc Nhóm, chọn người nhận, soạn tin rồi Gửi ngay hoặc Lên
                    lịch.
                  </td>
                </tr>
              )}
              {jobs.map((j) => (
                <Fragment key={j.id}>
                  <tr
                    className={`job-row st-${j.status}${ticked.has(j.id) ? " selected-line" : ""}`}
                    onClick={() => toggleExpand(j.id)}
                  >
                    <td onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={`Chọn ${j.targetName}`}
                        checked={ticked.has(j.id)}
                        onChange={() => toggleTick(j.id)}
                      />
                    </td>
                    <td className="nowrap">{formatDateTime(j.runAt)}</td>
                    <td>
                      {j.targetName}
                      {j.viaGroupName && <div className="muted small">qua nhóm {j.viaGroupName}</div>}
                      {j.phone && <div className="small">📱 {j.phone}</div>}
                    </td>
                    <td className="job-text">
                      {j.images.length > 0 && <span className="tag">🖼{j.images.length}</span>}
                      {j.text ? j.text : j.images.length > 0 ? <span className="muted">(chỉ ảnh)</span> : null}
                    </td>
                    <td>{j.status}</td>
                    <td className="job-result">{jobResultText(j)}</td>
                    <td className="nowrap" onClick={(e) => e.stopPropagation()}>
                      {isRunnable(j) && (
                        <button type="button" onClick={() => void runNow([j.id])}>
                          {j.status === "failed" ? "Chạy lại" : j.status === "done" ? "Gửi lại" : "Chạy ngay"}
                        </button>
                      )}
                      {j.status === "pending" && (
                        <button type="button" onClick={() => quiet(Api.cancelJob(j.id))}>
                          Huỷ
                        </button>
                      )}
                      {j.status !== "pending" && j.status !== "running" && (
                        <button type="button" className="danger" onClick={() => quiet(Api.deleteJob(j.id))}>
                          Xoá
                        </button>
                      )}
                    </td>
                  </tr>
                  {expanded.has(j.id) && (
                    <tr className="job-detail">
                      <td colSpan={7}>
                        <div>
                          <b>Người nhận:</b> {j.targetName} <span className="muted">({j.targetId})</span>
                          {j.batchId && (
                            <>
                              {" · "}
                              <b>Chiến dịch:</b> {batchName(j.batchId)}
                            </>
                          )}
                        </div>
                        <div>
                          <b>Thời gian:</b> {formatDateTime(j.runAt)} · <b>Trạng thái:</b> {j.status}
                          {j.status === "done" && j.sentAt ? ` · gửi lúc ${formatDateTime(j.sentAt)}` : ""}
                        </div>
                        <div>
                          <b>Nội dung {isTemplateText(j.text) ? "mẫu" : "đầy đủ"}</b>
                          {j.text ? <pre>{j.text}</pre> : <div className="muted">(không có chữ)</div>}
                        </div>
                        {j.sentText && (
                          <div>
                            <b>Nội dung đã gửi thực tế</b>
                            <pre>{j.sentText}</pre>
                          </div>
                        )}
                        {j.images.length > 0 && (
                          <div>
                            <b>Ảnh ({j.images.length})</b>
                            {j.splitImages ? " · gửi riêng trước phần chữ" : ""}
                            <pre>{j.images.join("\n")}</pre>
                          </div>
                        )}
                        {(j.error || j.result) && (
                          <div>
                            <b>Kết quả đầy đủ</b>
                            {j.error ? <pre className="err">{j.error}</pre> : <JobResult result={j.result!} />}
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
          Bấm vào một chiến dịch để chỉ xem lệnh của nó. Bấm vào một dòng để xem đầy đủ nội dung và kết quả.
        </div>
      </section>
    </div>
  );
}
