// The one channel between the front end and the core: commands by name with
// one camelCase argument object, and named events pushed by the core. It sits
// on the page object the shell injects (window.__VIREOLAN_INTERNALS__); tests
// swap the whole channel with setTransport.

export type Unlisten = () => void;

export interface Transport {
  // Resolves to the command's JSON result; rejects with its error text.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // The handler gets each event's payload; resolves to the unsubscribe function.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

// What the shell's page object offers.
interface Internals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (message: { event: string; payload: unknown }) => void): Unlisten;
}

declare global {
  interface Window {
    __VIREOLAN_INTERNALS__?: Internals;
  }
}

export const NO_CORE_TEXT = "Không kết nối được với lõi ứng dụng";

function internals(): Internals | undefined {
  return typeof window === "undefined" ? undefined : window.__VIREOLAN_INTERNALS__;
}

// The shell's channel, looked up at each call so a page object that arrives
// after this module loads is still found.
export const shellTransport: Transport = {
  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const ch = internals();
    if (!ch) return Promise.reject(NO_CORE_TEXT);
    try {
      return ch.invoke(cmd, args) as Promise<T>;
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : String(e));
    }
  },
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const ch = internals();
    if (!ch) return Promise.reject(NO_CORE_TEXT);
    try {
      const stop = ch.listen(event, (message) => handler(message.payload as T));
      return Promise.resolve(stop);
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : String(e));
    }
  },
};

let current: Transport = shellTransport;

export function setTransport(t: Transport): void {
  current = t;
}

export function resetTransport(): void {
  current = shellTransport;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current.invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return current.listen<T>(event, handler);
}
