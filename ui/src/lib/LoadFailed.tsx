// A list whose load failed shows that failure in its own place, with a way to
// try again, so an empty screen never passes for a screen without data.
import { useCallback, useState } from "react";
import { errorText } from "./format";

export function LoadFailed({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <div className="notice err load-failed" role="alert">
      <span>Không tải được danh sách: {error}</span>{" "}
      <button type="button" onClick={onRetry}>
        Thử lại
      </button>
    </div>
  );
}

// The last load's failure text (null once a load succeeds).
export function useLoadFailure() {
  const [failure, setFailure] = useState<string | null>(null);
  const loadFailed = useCallback((e: unknown) => setFailure(errorText(e)), []);
  const loadDone = useCallback(() => setFailure(null), []);
  return { failure, loadFailed, loadDone };
}
