// Placement of the native account window over the page. The core keeps one
// rectangle at a time, so every set_zalo_viewport call goes through one chain
// and reaches the core in the order it was made; while an in-page dialog is
// open every account window is parked (the native view would cover it).
import { Api, type Rect } from "./api";

let tail: Promise<unknown> = Promise.resolve();
const rects = new Map<string, Rect>();
let dialogOpen = false;
const watchers = new Set<(covered: boolean) => void>();

function queue(accountId: string, rect: Rect | null): Promise<unknown> {
  const run = tail.then(() => Api.setZaloViewport(accountId, rect));
  tail = run.catch(() => undefined);
  return run;
}

function announce(): void {
  const c = isCovered();
  for (const w of watchers) w(c);
}

// Whether an account window lies over the page right now.
export function isCovered(): boolean {
  return !dialogOpen && rects.size > 0;
}

// Tells fn whenever isCovered() may have changed; returns the unsubscribe.
export function watchCovered(fn: (covered: boolean) => void): () => void {
  watchers.add(fn);
  return () => {
    watchers.delete(fn);
  };
}

export function placeView(accountId: string, rect: Rect | null): Promise<unknown> {
  if (rect) rects.set(accountId, rect);
  else rects.delete(accountId);
  announce();
  return queue(accountId, dialogOpen ? null : rect);
}

export function setDialogOpen(open: boolean): void {
  if (open === dialogOpen) return;
  dialogOpen = open;
  for (const [id, rect] of rects) void queue(id, open ? null : rect).catch(() => undefined);
  announce();
}

// Back to the start state (tests).
export function resetViewportRegistry(): void {
  tail = Promise.resolve();
  rects.clear();
  dialogOpen = false;
  announce();
}
