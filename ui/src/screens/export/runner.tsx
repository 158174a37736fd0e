// The export runner: exports its targets one after the other into the chosen
// folder, with progress and cancel, and lists each target's result. A run is
// not tied to its view: leaving the panel only drops the view, the run goes
// on and its summary toast still comes.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Api } from "../../lib/api";
import { errorText } from "../../lib/format";
import { useEvent, type Subscribe } from "../../lib/hooks";
import { storageGet, storageSet } from "../../lib/storage";
import { useToast } from "../../lib/toast";
import type { Unlisten } from "../../transport";

export interface Target {
  id: string;
  name: string;
}

export type ResultEntry<R> = { target: Target; result: R } | { target: Target; error: string };

// The last results of each panel per account, for the page's lifetime, so a
// panel opened again (or an export the page's thread bar started) shows them.
type Listener = () => void;
const lastResults = new Map<string, ResultEntry<unknown>[]>();
const resultListeners = new Set<Listener>();

export function resultsKey(panel: string, accountId: string): string {
  return `${panel}:${accountId}`;
}
export function getResults<R>(key: string): ResultEntry<R>[] {
  return (lastResults.get(key) ?? []) as ResultEntry<R>[];
}
export function setResults<R>(key: string, list: ResultEntry<R>[]): void {
  lastResults.set(key, list as ResultEntry<unknown>[]);
  for (const l of [...resultListeners]) l();
}
export function resetExportResults(): void {
  lastResults.clear();
}

export interface RunnerConfig<T extends Target, R, P> {
  resultsKey: string;
  subscribe: Subscribe<P>;
  startingProgress: P;
  exportOne: (target: T, folder: string) => Promise<R>;
  cancelBackend: () => Promise<unknown>;
  summary: (done: number, total: number, cancelled: boolean) => string;
}

export interface Runner<T extends Target, R, P> {
  outDir: string;
  pickDir: () => Promise<void>;
  busy: boolean;
  current: T | null;
  // when the current target's export began (ms)
  startedAt: number | null;
  progress: P | null;
  results: ResultEntry<R>[];
  start: (targets: T[]) => Promise<void>;
  cancel: () => void;
}

export function useExportRunner<T extends Target, R, P>(config: RunnerConfig<T, R, P>): Runner<T, R, P> {
  const toast = useToast();
  const [outDir, setOutDir] = useState(() => storageGet("export_dir") ?? "");
  const [busy, setBusy] = useState(false);
  const [current, setCurrent] = useState<T | null>(null);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [progress, setProgress] = useState<P | null>(null);
  const [results, setResultsState] = useState<ResultEntry<R>[]>(() => getResults<R>(config.resultsKey));
  const cancelled = useRef(false);
  const running = useRef(false);
  const cfg = useRef(config);
  cfg.current = config;

  // Results written elsewhere (the page-initiated export) show here too.
  useEffect(() => {
    const l = () => {
      if (!running.current) setResultsState(getResults<R>(cfg.current.resultsKey));
    };
    resultListeners.add(l);
    return () => {
      resultListeners.delete(l);
    };
  }, []);

  useEvent(config.subscribe, (p: P) => {
    if (running.current) setProgress(p);
  });

  const pickDir = useCallback(async () => {
    try {
      const dir = await Api.pickFolder();
      if (!dir) return;
      setOutDir(dir);
      storageSet("export_dir", dir);
    } catch (e) {
      toast(errorText(e));
    }
  }, [toast]);

  const start = useCallback(
    async (targets: T[]) => {
      const c = cfg.current;
      if (!outDir) {
        toast("Chọn thư mục lưu");
        return;
      }
      if (running.current) return;
      running.current = true;
      cancelled.current = false;
      setBusy(true);
      const list: ResultEntry<R>[] = [];
      setResultsState([]);
      let done = 0;
      for (const t of targets) {
        if (cancelled.current) break;
        setCurrent(t);
        setStartedAt(Date.now());
        setProgress(c.startingProgress);
        try {
          const result = await c.exportOne(t, outDir);
          list.push({ target: { id: t.id, name: t.name }, result });
          done++;
        } catch (e) {
          list.push({ target: { id: t.id, name: t.name }, error: errorText(e) });
        }
        setResultsState([...list]);
        setResults(c.resultsKey, [...list]);
      }
      running.current = false;
      setBusy(false);
      setCurrent(null);
      setStartedAt(null);
      setProgress(null);
      toast(c.summary(done, targets.length, cancelled.current));
    },
    [outDir, toast],
  );

  const cancel = useCallback(() => {
    cancelled.current = true;
    cfg.current.cancelBackend().catch(() => {});
  }, []);

  return { outDir, pickDir, busy, current, startedAt, progress, results, start, cancel };
}

// "1:05", "1:02:03"
export function elapsedText(ms: number): string {
  const secs = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = String(secs % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [since]);
  return (
    <div className="muted small" data-testid="export-elapsed">
      Đã chạy {elapsedText(now - since)}
    </div>
  );
}

export function Bar({ done, total }: { done: number; total: number }) {
  if (!(total > 0)) return null;
  const pct = Math.min(100, Math.round((done / total) * 100));
  return <progress className="bar" max={100} value={pct} />;
}

export interface ExportRunnerProps<T extends Target, R, P> {
  runner: Runner<T, R, P>;
  targets: T[];
  title: string;
  unit: string;
  description: ReactNode;
  options?: ReactNode;
  note?: ReactNode;
  startLabel: (count: number) => string;
  phaseText: (progress: P) => string;
  progressTotal: (progress: P) => [number, number];
  renderResult: (result: R) => ReactNode;
  openPath: (result: R) => string;
  openLabel: string;
}

export function ExportRunner<T extends Target, R, P>(props: ExportRunnerProps<T, R, P>) {
  const { runner, targets } = props;
  const toast = useToast();
  const open = (fn: (p: string) => Promise<void>, path: string) => fn(path).catch((e) => toast(errorText(e)));
  const heading =
    targets.length === 1
      ? `${props.title} "${targets[0].name}"`
      : targets.length > 1
        ? `${props.title} (${targets.length} ${props.unit}, lần lượt)`
        : props.title;
  const [pd, pt] = runner.progress !== null ? props.progressTotal(runner.progress) : [0, 0];
  return (
    <div className="export-panel">
      <h3>{heading}</h3>
      <div className="muted small">{props.description}</div>
      <label className="field-label">
        Thư mục lưu
        <span className="folder-row">
          <input
            readOnly
            value={runner.outDir}
            placeholder="Chưa chọn…"
            title={runner.outDir}
            onClick={() => void runner.pickDir()}
          />
          <button type="button" onClick={() => void runner.pickDir()}>
            Chọn…
          </button>
        </span>
      </label>
      {props.options}
      <div className="button-row">
        <button
          type="button"
          className="primary"
          disabled={runner.busy || targets.length === 0 || !runner.outDir}
          onClick={() => void runner.start(targets)}
        >
          {runner.busy ? "Đang xuất…" : props.startLabel(targets.length)}
        </button>
        {runner.busy && (
          <button type="button" onClick={runner.cancel}>
            Huỷ
          </button>
        )}
      </div>
      {props.note}
      {runner.progress !== null && (
        <div className="export-progress small" data-testid="export-progress">
          {targets.length > 1 && runner.current ? `${runner.current.name}: ` : ""}
          {props.phaseText(runner.progress)}
          <Bar done={pd} total={pt} />
        </div>
      )}
      {runner.progress !== null && runner.startedAt !== null && <Elapsed since={runner.startedAt} />}
      {runner.results.map((r, i) =>
        "error" in r ? (
          <div key={i} className="notice err export-result">
            {r.target.name}: {r.error}
          </div>
        ) : (
          <div key={i} className="export-result">
            <div>
              <b>{r.target.name}</b>
              {props.renderResult(r.result)}
            </div>
            <div className="muted small ellipsis" title={props.openPath(r.result)}>
              {props.openPath(r.result)}
            </div>
            <div className="button-row">
              <button type="button" className="primary" onClick={() => void open(Api.openFile, props.openPath(r.result))}>
                {props.openLabel}
              </button>
              <button type="button" onClick={() => void open(Api.revealInDir, props.openPath(r.result))}>
                Mở thư mục
              </button>
            </div>
          </div>
        ),
      )}
    </div>
  );
}

export type { Unlisten };
