// Subscriptions and polls that belong to the component that started them.
import { useEffect, useRef } from "react";
import type { Unlisten } from "../transport";

export type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

// Subscribes once per subscribe function while mounted and always calls the
// latest handler. After unmount, late events are dropped and a subscription
// that was still being set up is ended as soon as its unsubscribe arrives.
export function useEvent<T>(subscribe: Subscribe<T>, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let alive = true;
    let stop: Unlisten | null = null;
    subscribe((payload) => {
      if (alive) latest.current(payload);
    }).then(
      (unlisten) => {
        if (alive) stop = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      alive = false;
      if (stop) stop();
    };
  }, [subscribe]);
}

// An event burst handled once: the first event starts a wait of ms
// milliseconds, the events during it add nothing, and fn runs when it ends.
// Always calls the latest fn; nothing runs after unmount.
export function useCoalescedEvent<T>(subscribe: Subscribe<T>, fn: () => void, ms: number): void {
  const latest = useRef(fn);
  latest.current = fn;
  const timer = useRef<number | null>(null);
  useEvent(subscribe, () => {
    if (timer.current !== null) return;
    timer.current = window.setTimeout(() => {
      timer.current = null;
      latest.current();
    }, ms);
  });
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
      timer.current = null;
    },
    [],
  );
}

// Calls fn at once and then every ms milliseconds while mounted; a new fn or
// period restarts it.
export function usePoll(fn: () => unknown, ms: number): void {
  useEffect(() => {
    fn();
    const id = window.setInterval(fn, ms);
    return () => window.clearInterval(id);
  }, [fn, ms]);
}
