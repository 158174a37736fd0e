// The Zalo tab: a placeholder box that the account's native window covers.
// It reports its rectangle (CSS pixels of the ui view) whenever it is shown,
// resized or the window resizes, and parks the window when it goes away.
import { useEffect, useRef, useState } from "react";
import type { Account } from "./api";
import { errorText } from "./format";
import { placeView } from "./viewport";

export function usePlacement(accountId: string) {
  const box = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let shown = true;
    const place = () => {
      const r = el.getBoundingClientRect();
      placeView(accountId, { x: r.left, y: r.top, w: r.width, h: r.height }).then(
        () => {
          if (shown) setError(null);
        },
        (e) => {
          if (shown) setError(errorText(e));
        },
      );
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
  }, [accountId]);
  return { box, error };
}

export function ZaloView({ account }: { account: Account }) {
  const { box, error } = usePlacement(account.id);
  return (
    <div className="zalo-view" ref={box} data-testid="zalo-placeholder">
      <div className="zalo-note">Đang mở Zalo của "{account.name}"…</div>
      {error && <div className="notice err zalo-error">{error}</div>}
    </div>
  );
}
