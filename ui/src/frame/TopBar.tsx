import type { Account, EnrichProgress, LiveStatus } from "../lib/api";
import { elapsedText, statusLine } from "./logic";

export function StatusLine({ account, live }: { account: Account; live: LiveStatus | null }) {
  const s = statusLine(account, live);
  return (
    <span className={`status-line ${s.cls}`} data-testid="status-line">
      <span className={`dot ${s.cls}`} />
      {s.text}
    </span>
  );
}

export function BusyPill({
  busy,
  progress,
  clock,
}: {
  busy: { note: string; since: number };
  progress: EnrichProgress | null;
  clock: number;
}) {
  const title = progress && progress.name ? `${busy.note} · ${progress.name}` : busy.note;
  const pct = progress && progress.total > 0 ? Math.round((progress.done / progress.total) * 100) : 0;
  return (
    <span className="busy-pill" title={title} data-testid="busy-pill">
      <span className="spinner" aria-hidden="true" />
      <span className="busy-note">{busy.note}</span>
      <span className="busy-time">{elapsedText(clock, busy.since)}</span>
      {progress && (
        <>
          <span className="busy-count">
            {progress.done + 1}/{progress.total}
          </span>
          <span className="busy-bar" style={{ width: `${pct}%` }} />
        </>
      )}
    </span>
  );
}
