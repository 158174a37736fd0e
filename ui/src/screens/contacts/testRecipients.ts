// A recipient record for tests, every field at its empty value.
import type { Recipient } from "../../lib/recipients";

export function rec(over: Partial<Recipient> & { id: string }): Recipient {
  return {
    accountId: "a1",
    kind: "friend",
    name: over.id,
    avatar: null,
    source: null,
    hidden: false,
    raw: null,
    pinned: false,
    unread: 0,
    lastMsgAt: null,
    excluded: false,
    tags: [],
    ...over,
  };
}
