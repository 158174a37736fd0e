// A group search outlives the groups tab: it keeps running in the core while
// the user is elsewhere, and its results (or failure) wait here per account
// until the tab is opened again.
export interface FoundGroup {
  fbId: string;
  name: string;
  url: string;
  privacy?: string | null;
  members?: string | null;
  joined?: boolean | null;
}

export interface SearchMemory {
  keyword: string;
  results: FoundGroup[] | null;
  picked: string[];
  pending: Promise<unknown> | null;
  error: string | null;
}

export const groupSearchMemory = new Map<string, SearchMemory>();

export function searchMemory(accountId: string): SearchMemory {
  return groupSearchMemory.get(accountId) ?? { keyword: "", results: null, picked: [], pending: null, error: null };
}

export function rememberSearch(accountId: string, patch: Partial<SearchMemory>): void {
  groupSearchMemory.set(accountId, { ...searchMemory(accountId), ...patch });
}

// Not private (privacy unknown counts as public) and not stored yet.
export function preselect(results: FoundGroup[], storedFbIds: Set<string>): string[] {
  return results.filter((r) => r.privacy !== "private" && !storedFbIds.has(r.fbId)).map((r) => r.fbId);
}
