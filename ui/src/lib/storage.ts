// The ui view's local storage, every key under "vireolan:". Reads give null
// when the key is absent or storage fails; writing null removes the key;
// write failures are ignored.
const PREFIX = "vireolan:";

export function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(PREFIX + key);
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(PREFIX + key);
    else window.localStorage.setItem(PREFIX + key, value);
  } catch {
    // full or unavailable: the value is simply not kept
  }
}

export function storageGetJson<T>(key: string, fallback: T): T {
  const raw = storageGet(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}
